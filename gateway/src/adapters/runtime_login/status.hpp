// Whether the agent is signed in to its provider: the operator's status
// command, else the credential files, else unknown.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/time/clock.hpp"
#include "gateway/src/adapters/runtime_login/command.hpp"

namespace velmar::base::process {
class Child;
}

namespace velmar::gateway::adapters::runtime_login {

// What the check reads from the endpoint's settings.
struct StatusSettings {
  std::optional<LoginCommand> auth_command;  // VELMAR_RUNTIME_AUTH_COMMAND
  std::optional<std::string> auth_file;      // VELMAR_RUNTIME_AUTH_FILE
};

inline constexpr std::chrono::seconds kStatusLimit{12};

// The status of a started child whose output is a pipe: its output to the
// end but at most 64 bytes, then its exit; a JSON boolean (white space
// around it allowed) printed by a command that exited with 0, else nullopt.
// Does not kill the child.
boost::asio::awaitable<std::optional<bool>> read_status(base::process::Child& child);

// The status command (standard input and error on the null device, a
// process group of its own, at most `limit`; its group gets SIGKILL when the
// check ends, however it ends), else auth_files_present of the file list,
// else nullopt.
boost::asio::awaitable<std::optional<bool>> authenticated(StatusSettings settings);
boost::asio::awaitable<std::optional<bool>> authenticated(StatusSettings settings, std::chrono::milliseconds limit);

// The credential file list ("path" or "path#/json/pointer" entries, split
// at ":", trimmed, empty ones skipped): true as soon as an entry shows a
// usable credential. A pointer entry needs a non-empty string there; a
// plain path a regular non-empty file that is not JSON, has no text
// "expiresAt", or one that does not parse or lies after `now`.
bool auth_files_present(std::string_view list);
bool auth_files_present(std::string_view list, base::time::SystemTime now);

// The "expiresAt" text (unparsed) of the first plain entry whose file is
// JSON with one; nullopt when a pointer entry with a non-empty string comes
// first (such a credential carries no expiry) or no entry has one.
std::optional<std::string> credential_expires_at(std::string_view list);

// The whole file parsed as JSON; nullopt when it cannot be read or parsed.
std::optional<boost::json::value> read_auth_json(const std::string& path);

}  // namespace velmar::gateway::adapters::runtime_login
