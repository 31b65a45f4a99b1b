// auth.json, the file of OAuth logins that the broker shares with other
// programs: its three entry forms, reading and writing it, its locks and
// its temporaries. The names and forms are fixed: the other programs rely
// on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/error/error.hpp"
#include "base/fs/file_lock.hpp"
#include "base/time/clock.hpp"
#include "mcp/src/protocol/credentials.hpp"

namespace velmar::mcp::auth {

// A token entry of the older form (written by other programs).
struct TokenStore {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // as its writer recorded it; never interpreted
  std::string token_endpoint;
  std::string provider;
};

// An authorization-code login waiting for its redirect URL to be pasted
// (written by other programs).
struct PendingPasteLogin {
  std::string verifier;
  std::string state;
  std::string token_url;
  std::string provider_name;
  std::optional<std::string> resource;
  std::uint64_t created_at = 0;  // Unix seconds
};

using StoredOAuthCredentials = protocol::StoredOAuthCredentials;
using AuthEntry = std::variant<TokenStore, PendingPasteLogin, StoredOAuthCredentials>;
using AuthMap = std::map<std::string, AuthEntry>;

// The key a whole file of the older single-entry form is read under.
inline constexpr const char* kLegacyKey = "dever";
inline constexpr std::size_t kMaxAuthFileBytes = 8 << 20;
// Pending logins older than this are dropped by the next save.
inline constexpr std::uint64_t kPendingLoginSeconds = 900;

// {home}/.velmar/agent/auth.json.
std::filesystem::path auth_path(const std::filesystem::path& home);

// The JSON forms of an entry; reading tries the three forms in the order of
// AuthEntry. Throws base::Error.
boost::json::object entry_to_json(const AuthEntry& entry);
AuthEntry entry_from_json(const boost::json::value& v);

// Parses the file's text. Throws base::Error "Invalid auth.json: ..." or
// "Invalid auth.json (legacy format): ...".
AuthMap parse_auth_data(std::string_view text);

// The file could not be read, or read as something else than auth.json.
class AuthReadError : public base::Error {
 public:
  enum class Kind { Missing, Unreadable, Corrupt };
  AuthReadError(Kind kind, std::string message) : base::Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Reads and parses the file (UTF-8, at most 8 MiB). Moves nothing: only
// writers holding the global lock quarantine. Throws AuthReadError. Blocking.
AuthMap read_auth_file(const std::filesystem::path& path);

// Moves a corrupt file aside as "auth.json.corrupt-{unix seconds}" (never
// over an existing file) and logs it; a failed move is ignored. Blocking.
void quarantine_corrupt_auth(const std::filesystem::path& path, const std::string& error,
                             const base::time::Clock& clock);

// The process-wide counter of temporary names "auth.json.tmp.{pid}.{n}".
extern std::atomic<std::uint64_t> TMP_COUNTER;

// Writes the map in the pretty form through a temporary of that name
// (exclusive, mode 0600, synced, renamed, directory synced), creating a
// missing directory private. Throws base::Error. Blocking.
void write_auth_file(const std::filesystem::path& path, const AuthMap& map);

// Drops pending logins more than 900 s old at `now` (Unix seconds).
void gc_stale_pending(AuthMap& map, std::uint64_t now);

// "auth.json.{name}.lock" beside `path`. Throws base::Error for a name that
// holds "/" or NUL.
std::filesystem::path lock_path_for(const std::filesystem::path& path, std::string_view name);
// Creates the lock file (mode 0600) if missing, and the directory of
// auth.json if that is missing, without taking the lock. Throws base::Error.
// Blocking.
void open_lock_file(const std::filesystem::path& lock_path);

using AuthFileLock = base::fs::FileLock;

// The lock that orders every read-modify-write of the file among processes,
// waited for on a timer of the calling task. Throws base::Error "timed out
// waiting for the auth.json lock", or the opening error.
boost::asio::awaitable<AuthFileLock> lock_global(const std::filesystem::path& path, std::chrono::milliseconds wait);

}  // namespace velmar::mcp::auth
