// AWS STS: the two role calls the credential chain needs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/aws/config.hpp"
#include "base/aws/credentials.hpp"
#include "base/aws/service.hpp"

namespace velmar::base::aws {

class StsClient final {
 public:
  StsClient(std::shared_ptr<http::Client> http, std::string region, Endpoint endpoint);

  // Unsigned: the web identity token is the proof.
  boost::asio::awaitable<Credentials> assume_role_with_web_identity(std::string role_arn, std::string session_name,
                                                                    log::Secret web_identity_token);
  // Signed with the source credentials.
  boost::asio::awaitable<Credentials> assume_role(CredentialsProvider& source, std::string role_arn,
                                                  std::string session_name, std::optional<std::string> external_id);

 private:
  boost::asio::awaitable<Credentials> call(CredentialsProvider* source, std::string operation, std::string form);

  std::shared_ptr<http::Client> http_;
  std::string region_;
  Endpoint endpoint_;
};

namespace detail {
// The <Credentials> element of an STS answer.
Credentials parse_sts_credentials(std::string_view xml, std::string_view source);
}  // namespace detail

}  // namespace velmar::base::aws
