/*
 * Obtains temporary credentials from AWS STS by posting a form and reading the XML answer. The two
 * public calls differ in their form fields and in whether a credentials source signs the request;
 * both pass through call, which sends the form with the shared retry rules and hands the body to
 * parse_sts_credentials.
 */
#include "base/aws/sts.hpp"

#include <fmt/format.h>

#include "base/aws/sigv4.hpp"
#include "base/text/uri.hpp"

namespace velmar::base::aws {

StsClient::StsClient(std::shared_ptr<http::Client> http, std::string region, Endpoint endpoint)
    : http_(std::move(http)), region_(std::move(region)), endpoint_(std::move(endpoint)) {}

boost::asio::awaitable<Credentials> StsClient::assume_role_with_web_identity(std::string role_arn,
                                                                             std::string session_name,
                                                                             log::Secret web_identity_token) {
  // The values are percent-encoded so that an "&" or "=" inside one cannot begin another form
  // field.
  auto form = fmt::format("Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn={}&RoleSessionName={}&WebIdentityToken={}",
                          text::uri_encode(role_arn, false), text::uri_encode(session_name, false),
                          text::uri_encode(web_identity_token.expose(), false));
  // The null source makes detail::send leave the request unsigned.
  co_return co_await call(nullptr, "STS AssumeRoleWithWebIdentity", std::move(form));
}

// The source is held by reference across the suspension, so it must outlive the returned
// awaitable.
boost::asio::awaitable<Credentials> StsClient::assume_role(CredentialsProvider& source, std::string role_arn,
                                                           std::string session_name,
                                                           std::optional<std::string> external_id) {
  auto form = fmt::format("Action=AssumeRole&Version=2011-06-15&RoleArn={}&RoleSessionName={}",
                          text::uri_encode(role_arn, false), text::uri_encode(session_name, false));
  // An absent id leaves the field out, while an empty string still sends "ExternalId=".
  if (external_id) form += "&ExternalId=" + text::uri_encode(*external_id, false);
  co_return co_await call(&source, "STS AssumeRole", std::move(form));
}

boost::asio::awaitable<Credentials> StsClient::call(CredentialsProvider* source, std::string operation,
                                                    std::string form) {
  detail::Call c;
  // Copied, not moved, because the name is needed again after the await as the source of the
  // credentials.
  c.operation = operation;
  c.service = Service::Sts;
  c.region = region_;
  c.request.method = "POST";
  c.request.url = endpoint_.url + "/";
  c.request.headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}};
  c.request.body = std::move(form);
  c.request.connect_timeout = std::chrono::seconds(3);
  c.request.timeout = std::chrono::seconds(30);
  // Answers outside 2xx end here as a ServiceError, so the parser sees successful bodies only.
  auto resp = co_await detail::send(*http_, source, std::move(c));
  co_return detail::parse_sts_credentials(resp.body, operation);
}

namespace detail {

// The source text serves twice: as the prefix of error messages and as the source field of the
// result.
Credentials parse_sts_credentials(std::string_view xml, std::string_view source) {
  // Searching inside this element keeps equally named tags elsewhere in the answer from being
  // picked up.
  auto block = xml_text(xml, "Credentials");
  if (!block) throw CredentialsError(fmt::format("{}: the answer holds no credentials", source));
  auto key = xml_text(*block, "AccessKeyId");
  auto secret = xml_text(*block, "SecretAccessKey");
  auto token = xml_text(*block, "SessionToken");
  auto expiration = xml_text(*block, "Expiration");
  if (!key || !secret || key->empty() || secret->empty())
    throw CredentialsError(fmt::format("{}: the answer's credentials are incomplete", source));
  // A missing session token becomes an empty one, and a missing expiration leaves the field unset.
  Credentials c{*key, log::Secret(*secret), log::Secret(token.value_or("")), std::nullopt, std::string(source)};
  if (expiration) c.expiration = parse_iso8601(*expiration);
  return c;
}

}  // namespace detail
}  // namespace velmar::base::aws
