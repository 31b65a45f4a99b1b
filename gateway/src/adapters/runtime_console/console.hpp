// The runtime console: its settings file console.json, how it is opened at
// start-up (the file, the legacy runtime password, the deployment key), the
// setup window and the phase, console passwords (Argon2id), the browser
// sessions in memory, and the public URL.
//
// Thread-safe. `config` is a reader-writer lock and `sessions` a plain
// mutex; each is held only to copy or change what it guards, never across a
// wait and never together. Argon2 work runs on the blocking pool, except
// while the console is opened at start-up. `init_permit` is the one writer
// of console.json: setup, the password change and the public-URL change
// hold it from their read of the configuration until the new one is
// installed, so overlapping updates cannot undo each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/semaphore.hpp"
#include "base/async/watch.hpp"
#include "base/http/client.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/runtime_credentials/pairing.hpp"

namespace velmar::gateway::adapters::runtime_console {

using base::http::Header;
using base::time::SystemTime;

enum class InitializedBy { Console, LegacyPassword, Deployment };
std::string_view to_text(InitializedBy by) noexcept;

enum class Phase { Setup, Locked, Login };
std::string_view to_text(Phase phase) noexcept;

// console.json.
struct ConsoleFile {
  std::uint32_t version = 1;
  std::string password_hash;
  std::optional<SystemTime> initialized_at;
  std::optional<SystemTime> password_changed_at;
  std::optional<std::string> public_url;
  bool operator==(const ConsoleFile&) const = default;
};

// The file's bytes: keys in the order above (absent ones left out), two-space
// indentation, no line end after the closing brace.
std::string write_console_file(const ConsoleFile& file);
// Unknown keys are ignored; a repeated key, a missing `version` or
// `passwordHash` or a value of the wrong type throws base::Error.
ConsoleFile read_console_file(std::string_view text);

struct Config {
  ConsoleFile file;
  InitializedBy initialized_by = InitializedBy::Console;
  bool operator==(const Config&) const = default;
};

inline constexpr std::chrono::seconds kDefaultSetupWindow{1800};
inline constexpr std::size_t kMinPasswordChars = 12;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::chrono::seconds kSessionIdleLimit{43200};
inline constexpr std::chrono::seconds kSessionAgeLimit{604800};
inline constexpr std::size_t kMaxSessions = 64;

// VELMAR_RUNTIME_SETUP_WINDOW_SECS: trimmed, an unsigned decimal with an
// optional "+" (capped at 100 years); otherwise 1800 s.
std::chrono::seconds setup_window(std::optional<std::string_view> value) noexcept;

// Argon2id, m=19456 KiB, t=2, p=1, a 16-byte random salt, a 32-byte hash, in
// PHC string form. On the calling thread; throws base::Error with the
// library's message.
std::string hash_password(std::string_view password);
// Verifies against the type and parameters the PHC string records; false
// for a string that is not an Argon2 hash. On the calling thread.
bool verify_password(std::string_view password, std::string_view phc) noexcept;
// 32 random bytes in unpadded URL-safe base64 (43 characters).
std::string generated_password();
// Why a new password is refused: "password_too_long" over 1024 bytes,
// "password_too_short" under 12 Unicode scalar values, "password_blank" when
// it is all white space; nullopt when it will do.
std::optional<std::string_view> new_password_refusal(std::string_view password) noexcept;
// The variable when set, valid text and not blank, as set (untrimmed).
std::optional<std::string> env_label(std::string_view name);

// Runs one job off the request threads and resumes when it has ended; the
// job's exception is rethrown.
using BlockingRunner = std::function<boost::asio::awaitable<void>(std::function<void()> job)>;
// base::async::run_blocking.
BlockingRunner default_blocking_runner();

// hash_password on the runner (empty: the blocking pool); throws
// base::Error when it or the job failed.
boost::asio::awaitable<std::string> hash_blocking(std::string password);
boost::asio::awaitable<std::string> hash_blocking(std::string password, BlockingRunner runner);
// verify_password on the runner; throws when the job failed (a password
// that could not be checked is not a wrong one).
boost::asio::awaitable<bool> verify_blocking(std::string password, std::string phc);
boost::asio::awaitable<bool> verify_blocking(std::string password, std::string phc, BlockingRunner runner);

// The operator's public "/acp" address in its one form ("ws" or "wss", the
// authority in lower case, a path of allowed characters, "/acp" when none),
// or nullopt when the text is not acceptable.
std::optional<std::string> normalize_public_url(std::string_view text);

// How console.json reaches the disk (tests make these fail or pause).
struct ConsoleFiles {
  // Replaces the file whole through a private temporary file.
  std::function<void(const std::filesystem::path& target, std::string_view bytes)> replace;
  // Creates the file without ever replacing one: false when it exists.
  std::function<bool(const std::filesystem::path& target, std::string_view bytes)> create;
};
// The private-file writers of the runtime state directory.
ConsoleFiles default_console_files();

// Test seams; every member has the program's value by default.
struct ConsoleOptions {
  const base::time::Clock* clock = &base::time::real_clock();
  ConsoleFiles files;      // members left empty: default_console_files
  BlockingRunner blocking;  // empty: default_blocking_runner
};

// A live session as a lookup answers it.
struct SessionInfo {
  std::string id;  // SHA-256 of the token, 64 hex digits
  std::string csrf_token;
  bool operator==(const SessionInfo&) const = default;
};

// Why setup refused; `status` is the HTTP status of the answer.
enum class SetupFailure { AlreadyInitialized, Locked, InvalidToken, Failed };
int status_of(SetupFailure failure) noexcept;

class RuntimeConsole final {
 public:
  // Reads `dir`/console.json (after removing the stale temporaries killed
  // writers left of it); when it does not exist, imports the legacy
  // password or takes the deployment password. Throws base::Error.
  static std::shared_ptr<RuntimeConsole> open(const std::filesystem::path& dir,
                                              const std::optional<std::filesystem::path>& legacy_key_file,
                                              const std::optional<std::string>& deployment_password,
                                              std::chrono::seconds setup_window, ConsoleOptions options = {});

  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::filesystem::path file_path() const { return dir_ / "console.json"; }
  std::chrono::seconds setup_window() const noexcept { return setup_window_; }

  // Replaces console.json with the record (blocking file I/O; `config` is
  // not changed). Throws base::Error; the old file then stays.
  void write(const ConsoleFile& file) const;
  // The same on the blocking runner.
  boost::asio::awaitable<void> write_async(ConsoleFile file) const;

  std::optional<Config> config() const;
  void install(Config config);
  Phase phase() const;
  // Now plus what is left of the setup window (now once it has passed).
  SystemTime setup_window_ends_at() const;
  // The one-time setup token while the console has no password.
  std::optional<std::string> setup_token() const;

  // Sets the first password: needs the setup token, an open window and no
  // password yet; creates console.json by a hard link so that an existing
  // one is never replaced. Answers the initialization time.
  boost::asio::awaitable<std::variant<SystemTime, SetupFailure>> initialize(std::string password,
                                                                            std::optional<std::string> setup_token);

  // Sessions. create_session answers (session token, CSRF token).
  std::pair<std::string, std::string> create_session();
  // The first live session the cookies name, marked used; dead ones named
  // on the way are removed.
  std::optional<SessionInfo> session(const std::vector<Header>& headers);
  bool session_alive(std::string_view id) const;
  void end_presented_sessions(const std::vector<Header>& headers);
  void end_other_sessions(std::string_view keep_id);
  base::async::WatchReceiver<std::uint64_t> subscribe_sessions_changed();

  // Login and password change share it: 60 s, 5 per client, slowed past
  // 30 in all.
  runtime_credentials::RateLimiter& limiter() noexcept { return limiter_; }
  // The console file's writer lock (one permit).
  base::async::Semaphore& init_permit() noexcept { return init_permit_; }
  const BlockingRunner& blocking() const noexcept { return options_.blocking; }
  const base::time::Clock& clock() const noexcept { return *options_.clock; }

  // (URL, source): the console setting, else VELMAR_RUNTIME_PUBLIC_URL, else
  // one built from the request; the source is "console", "environment" or
  // "request".
  std::pair<std::optional<std::string>, std::string_view> public_url(const std::vector<Header>& headers) const;

  RuntimeConsole(const RuntimeConsole&) = delete;
  RuntimeConsole& operator=(const RuntimeConsole&) = delete;

 private:
  struct Tag {};

 public:
  RuntimeConsole(Tag, std::filesystem::path dir, std::chrono::seconds setup_window, std::optional<Config> config,
                 ConsoleOptions options);

 private:
  struct Session {
    std::string csrf_token;
    base::time::SteadyTime created;
    base::time::SteadyTime last_used;
  };
  bool live(const Session& s, base::time::SteadyTime now) const noexcept;
  void raise_sessions_changed();

  const std::filesystem::path dir_;
  const std::chrono::seconds setup_window_;
  ConsoleOptions options_;
  const base::time::SteadyTime started_;
  runtime_credentials::RateLimiter limiter_;
  base::async::Semaphore init_permit_{1};

  mutable std::shared_mutex config_mu_;
  std::optional<Config> config_;
  std::optional<std::string> setup_token_;

  mutable std::mutex sessions_mu_;
  std::map<std::string, Session, std::less<>> sessions_;

  std::mutex raise_mu_;
  std::uint64_t sessions_counter_ = 0;
  base::async::Watch<std::uint64_t> sessions_changed_{0};
};

// Only with the console enabled: the console of the state directory under
// `home` (the setup window from the environment), logging the setup token
// while there is no password; nullptr when it is off or cannot be opened
// (logged at ERROR).
std::shared_ptr<RuntimeConsole> from_env(const std::filesystem::path& home,
                                         const std::optional<std::string>& deployment_key);

}  // namespace velmar::gateway::adapters::runtime_console
