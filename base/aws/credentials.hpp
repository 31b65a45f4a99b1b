// The credential chain and the region chain.
//
// Sources, in order: a caller's static keys (when a configuration section
// has them), the environment, the shared files' profile (static keys,
// role_arn with source_profile, credential_process), web identity
// (AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN), container credentials, and
// instance metadata (IMDSv2). A source that is not configured is skipped; a
// configured one that fails ends the search with its error, so callers can
// tell "no credentials anywhere" (NoCredentialsError) from "the source
// failed" (CredentialsError). Temporary credentials are cached and fetched
// again five minutes before they expire.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/aws/config.hpp"
#include "base/aws/sigv4.hpp"
#include "base/error/error.hpp"

namespace velmar::base::http {
class Client;
}

namespace velmar::base::aws {

// No source of credentials is configured. Its causes name the sources tried.
class NoCredentialsError : public Error {
 public:
  explicit NoCredentialsError(std::vector<std::string> tried)
      : Error("No AWS credentials found", std::move(tried)) {}
};

// A configured source failed; the message says which and why.
class CredentialsError : public Error {
 public:
  using Error::Error;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Current credentials; throws NoCredentialsError or CredentialsError.
  virtual boost::asio::awaitable<Credentials> credentials() = 0;
};

// Keys that never change (a configuration section's static keys).
std::shared_ptr<CredentialsProvider> static_provider(Credentials credentials);

// Which source the chain uses, decided without any network call.
enum class SourceKind { Environment, Profile, WebIdentity, Container, InstanceMetadata, None };
struct SourcePlan {
  SourceKind kind = SourceKind::None;
  std::string detail;  // the profile name, the container URL, ...
  std::vector<std::string> skipped;  // why each earlier source did not apply
};
std::string_view source_name(SourceKind kind);
SourcePlan plan_credentials(const EnvLookup& env, const SharedConfig& shared);

struct ChainOptions {
  EnvLookup env = process_env();
  // Time limit for one credential_process run.
  std::chrono::seconds process_timeout{30};
};

// The standard chain. It reads the environment and the shared files when it
// is built and again whenever its cached credentials need renewing.
std::shared_ptr<CredentialsProvider> default_chain(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<http::Client> http, ChainOptions options = {});

// The region: `configured`, AWS_REGION, AWS_DEFAULT_REGION, the profile's
// region, then instance metadata (unless disabled). Throws NoRegionError
// naming every source tried when none gives one.
boost::asio::awaitable<std::string> resolve_region(std::optional<std::string> configured,
                                                   std::shared_ptr<http::Client> http, EnvLookup env);

// Credential expiry refresh margin.
inline constexpr std::chrono::minutes kRefreshMargin{5};

namespace detail {
// Parses the JSON credential documents of the container endpoint, instance
// metadata and credential_process (AccessKeyId, SecretAccessKey, Token or
// SessionToken, Expiration). Throws CredentialsError naming `source`.
Credentials parse_credentials_json(std::string_view body, std::string_view source);
// RFC 3339 / ISO 8601 UTC time ("2024-01-02T03:04:05Z", fractions allowed).
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);
}  // namespace detail

}  // namespace velmar::base::aws
