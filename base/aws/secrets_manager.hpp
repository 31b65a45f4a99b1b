// AWS Secrets Manager: GetSecretValue by secret id (no version or stage).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/aws/config.hpp"
#include "base/aws/credentials.hpp"
#include "base/aws/service.hpp"
#include "base/log/redact.hpp"

namespace velmar::base::aws {

struct SecretValue {
  std::string arn;
  std::string name;
  std::optional<log::Secret> secret_string;  // absent for a binary-only secret
  bool has_binary = false;
};

class SecretsManagerClient final {
 public:
  // `timeouts` bound each attempt (tests shorten them).
  SecretsManagerClient(std::shared_ptr<http::Client> http, std::shared_ptr<CredentialsProvider> credentials,
                       std::string region, Endpoint endpoint, CallTimeouts timeouts = {});
  boost::asio::awaitable<SecretValue> get_secret_value(std::string secret_id);

 private:
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<CredentialsProvider> credentials_;
  std::string region_;
  Endpoint endpoint_;
  CallTimeouts timeouts_;
};

}  // namespace velmar::base::aws
