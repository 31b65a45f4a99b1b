// Secret references: values of the form ${secrets.NAME} in the configuration
// text, filled from AWS Secrets Manager (aws-sm://<id>#<json-key>) or from a
// local program's standard output (exec://<path> [arg] [rest]). Start-up
// resolves every name of [secrets] refs, substitutes the text and parses it a
// second time.
//
// Secret values are `log::Secret` from the moment they are read: they never
// reach a log line or an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/log/redact.hpp"
#include "core/src/config/config.hpp"

namespace velmar::base::aws {
class SecretsManagerClient;
}

namespace velmar::core::secrets {

using SecretMap = std::map<std::string, base::log::Secret>;

inline constexpr std::size_t kMaxExecOutput = 1048576;    // bytes of standard output
inline constexpr std::size_t kMaxExecStderr = 64 * 1024;  // bytes of standard error kept
inline constexpr std::size_t kLoggedStderr = 512;         // bytes of it that are logged

class SecretError : public base::Error {
 public:
  using base::Error::Error;
};

// Fetches every secret named in `config.refs`, one after another. Throws the
// first failure (SecretError). A Secrets Manager client is built only when
// some address is aws-sm://.
boost::asio::awaitable<SecretMap> resolve(config::SecretsConfig config);

boost::asio::awaitable<base::log::Secret> resolve_aws_sm(std::string name, std::string address,
                                                         std::shared_ptr<base::aws::SecretsManagerClient> client);
boost::asio::awaitable<base::log::Secret> resolve_exec(std::string name, std::string address,
                                                       std::uint64_t timeout_seconds);

// "aws-sm://<secret-id>#<json-key>" split at its last "#"; nullopt unless both
// halves are non-empty.
std::optional<std::pair<std::string, std::string>> parse_aws_sm_uri(std::string_view address);

struct ExecCommand {
  std::string script;
  std::vector<std::string> args;
  friend bool operator==(const ExecCommand&, const ExecCommand&) = default;
};
// The text after "exec://" split at single spaces into at most three pieces:
// the program, then up to two arguments (the third keeps any further
// spaces); empty pieces are not arguments.
ExecCommand split_exec_uri(std::string_view rest);

// Replaces, left to right and never inside an inserted value, each
// ${secrets.NAME} whose NAME is in `secrets` by the value escaped for a
// double-quoted TOML string. Unknown names stay as written.
std::string substitute(std::string_view text, const SecretMap& secrets);

// `substitute`, then the second parse; a parse error never shows a value.
config::Config parse_with_secrets(std::string_view text, std::string_view label, const SecretMap& secrets);

// Registers with the logging layer every resolved value in `secrets` and
// every credential `config` holds (platform tokens and keys, `stt.api_key`,
// the filestore key), so that none of them is ever written. A value still
// holding an unresolved ${secrets.NAME} is not a credential yet.
void register_for_redaction(const config::Config& config, const SecretMap& secrets);

// What of an exec program's standard error may be logged: decoded lossily,
// runs of 20 or more Base64 or hex characters replaced by "[redacted]", then
// at most the first 512 bytes, cut on a character boundary.
std::string stderr_for_log(std::string_view captured);

}  // namespace velmar::core::secrets
