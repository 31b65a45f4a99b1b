/*
 * Posts a JSON GetSecretValue request through detail::send and copies the wanted fields of the
 * answer into a SecretValue. Signing, retries and HTTP errors are handled by detail::send, so the
 * parsing here sees successful answers.
 */
#include "base/aws/secrets_manager.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace velmar::base::aws {

SecretsManagerClient::SecretsManagerClient(std::shared_ptr<http::Client> http,
                                           std::shared_ptr<CredentialsProvider> credentials, std::string region,
                                           Endpoint endpoint, CallTimeouts timeouts)
    : http_(std::move(http)),
      credentials_(std::move(credentials)),
      region_(std::move(region)),
      endpoint_(std::move(endpoint)),
      timeouts_(timeouts) {}

boost::asio::awaitable<SecretValue> SecretsManagerClient::get_secret_value(std::string secret_id) {
  detail::Call c;
  c.operation = "Secrets Manager GetSecretValue";
  c.service = Service::SecretsManager;
  c.region = region_;
  c.request.method = "POST";
  c.request.url = endpoint_.url + "/";
  c.request.headers = {{"content-type", "application/x-amz-json-1.1"},
                       {"x-amz-target", "secretsmanager.GetSecretValue"}};
  // Serializing through Boost.JSON escapes quotes and backslashes in the id.
  c.request.body = boost::json::serialize(boost::json::object{{"SecretId", secret_id}});
  c.request.connect_timeout = timeouts_.connect;
  c.request.timeout = timeouts_.total;
  auto resp = co_await detail::send(*http_, credentials_.get(), std::move(c));

  boost::system::error_code ec;
  auto v = boost::json::parse(resp.body, ec);
  // The message leaves out the body, which may contain the secret.
  if (ec || !v.is_object()) throw Error("Secrets Manager GetSecretValue failed: the answer is not a JSON object");
  const auto& o = v.as_object();
  SecretValue out;
  // A field that is absent or not a string keeps its default and raises no error, so callers must
  // check secret_string before using it.
  if (auto* a = o.if_contains("ARN"); a && a->is_string()) out.arn = a->as_string();
  if (auto* n = o.if_contains("Name"); n && n->is_string()) out.name = n->as_string();
  if (auto* s = o.if_contains("SecretString"); s && s->is_string()) out.secret_string = log::Secret(std::string(s->as_string()));
  // Records that a binary value exists; its content is not decoded or returned.
  if (auto* b = o.if_contains("SecretBinary"); b && !b->is_null()) out.has_binary = true;
  co_return out;
}

}  // namespace velmar::base::aws
