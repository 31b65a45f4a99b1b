/*
 * Holds the runtime console's password record, its first-time setup and its public URL, both in
 * memory and in console.json. open picks the password source at start; without one, the console
 * accepts setup with a token until a window closes. Hashing goes through a blocking runner once
 * the console is running, and so do file writes. Writers hold init_permit from reading the config
 * to install, and write the file before installing, so memory never runs ahead of the disk.
 * config_mu_ guards the config and the token for short reads and swaps only, never across a
 * co_await.
 */
#include "gateway/src/adapters/runtime_console/console.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"
#include "gateway/src/adapters/runtime_console/guards.hpp"
#include "gateway/src/adapters/runtime_console/log_detail.hpp"
#include "gateway/src/adapters/runtime_credentials/pretty_json.hpp"
#include "gateway/src/adapters/runtime_credentials/state.hpp"

namespace velmar::gateway::adapters::runtime_console {

namespace json = boost::json;
using base::log::kv;

namespace {

// The cost settings for new hashes; memory is in KiB, so 19456 is 19 MiB. They are written into
// each encoded hash and read back from it on verification, so changing them leaves stored
// passwords usable.
constexpr std::uint32_t kArgonTime = 2;
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// 100 years: a longer window could not be reported as a date-time.
constexpr std::uint64_t kMaxSetupWindowSecs = 3153600000;

// An absent or null key is nullopt; a present but malformed one throws, so a damaged file is not
// read as one without a date.
std::optional<SystemTime> read_time(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw base::Error(fmt::format("console.json: \"{}\" is not a string", key));
  const auto& s = v->get_string();
  try {
    return base::time::parse_rfc3339(std::string_view(s.data(), s.size()));
  } catch (const base::Error& e) {
    // The parser's error is replaced by one that names the key at fault.
    throw base::Error(fmt::format("console.json: \"{}\" is not a date-time", key));
  }
}

// Syncing the directory is what makes a newly linked name survive a crash. A failure is only
// logged, because by then the file is in place and readable.
void sync_dir(const std::filesystem::path& dir) {
  base::fs::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d || ::fsync(d.get()) != 0) {
    VLOG_WARN(detail::kTarget, "could not sync the runtime state directory", kv("path", dir.string()),
              kv("error", std::string(std::strerror(errno))));
  }
}

// Creates the file only if the name is free. The bytes go to a temporary file first and link gives
// it the final name, so readers never see a partial file, and link fails on an existing name where
// a rename would replace it.
bool create_file(const std::filesystem::path& target, std::string_view bytes) {
  const auto temp = runtime_credentials::write_private_temp(target, bytes);
  const int linked = ::link(temp.c_str(), target.c_str());
  // Saved before unlink, which may overwrite errno.
  const int err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    // A taken name is an expected outcome, not an error: initialize turns false into
    // AlreadyInitialized.
    if (err == EEXIST) return false;
    throw base::Error(fmt::format("cannot create {}: {}", target.string(), std::strerror(err)));
  }
  sync_dir(target.parent_path());
  return true;
}

// Only a missing file is nullopt. Any other failure throws, so an unreadable console.json is not
// mistaken for a console that was never set up.
std::optional<std::string> read_whole(const std::filesystem::path& file) {
  errno = 0;
  base::fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw base::Error(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
  }
  std::string out;
  std::array<char, 8192> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so it is simply tried again.
      if (errno == EINTR) continue;
      throw base::Error(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

// The return after the switch covers a value outside the enum. The results are string literals, so
// the views stay valid for good.
std::string_view to_text(InitializedBy by) noexcept {
  switch (by) {
    case InitializedBy::Console:
      return "console";
    case InitializedBy::LegacyPassword:
      return "legacy-password";
    case InitializedBy::Deployment:
      return "deployment";
  }
  return "console";
}

std::string_view to_text(Phase phase) noexcept {
  switch (phase) {
    case Phase::Setup:
      return "setup";
    case Phase::Locked:
      return "locked";
    case Phase::Login:
      return "login";
  }
  return "setup";
}

// These match the statuses that setup_handler gives for the same failures.
int status_of(SetupFailure failure) noexcept {
  switch (failure) {
    case SetupFailure::AlreadyInitialized:
      return 409;
    case SetupFailure::Locked:
    case SetupFailure::InvalidToken:
      return 403;
    case SetupFailure::Failed:
      return 500;
  }
  return 500;
}

// Optional fields that are not set are left out rather than written as null; read_console_file
// accepts both forms.
std::string write_console_file(const ConsoleFile& file) {
  json::object o;
  o["version"] = file.version;
  o["passwordHash"] = file.password_hash;
  if (file.initialized_at) o["initializedAt"] = base::time::format_rfc3339_fewest(*file.initialized_at);
  if (file.password_changed_at) o["passwordChangedAt"] = base::time::format_rfc3339_fewest(*file.password_changed_at);
  if (file.public_url) o["publicUrl"] = *file.public_url;
  return runtime_credentials::write_pretty_json(o);
}

// Inverse of write_console_file. It throws base::Error with a message naming console.json for
// anything it cannot use, and ignores keys it does not know.
ConsoleFile read_console_file(std::string_view text) {
  json::value v;
  try {
    v = base::json::parse_strict(text);
  } catch (const base::json::ParseError& e) {
    throw base::Error("console.json: " + e.message());
  }
  const auto* o = v.if_object();
  if (!o) throw base::Error("console.json: not a JSON object");
  ConsoleFile f;
  const auto* version = o->if_contains("version");
  if (!version) throw base::Error("console.json: \"version\" is missing");
  std::optional<std::uint64_t> n;
  // A json::value may hold an integer as signed or unsigned, so both kinds are looked at. 1 passes
  // either way; -1, 1.5 and 4294967296 (one past the 32-bit maximum) are refused.
  if (version->is_uint64()) n = version->get_uint64();
  if (version->is_int64() && version->get_int64() >= 0) n = static_cast<std::uint64_t>(version->get_int64());
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
    throw base::Error("console.json: \"version\" is not an unsigned 32-bit number");
  }
  f.version = static_cast<std::uint32_t>(*n);
  const auto* hash = o->if_contains("passwordHash");
  if (!hash) throw base::Error("console.json: \"passwordHash\" is missing");
  if (!hash->is_string()) throw base::Error("console.json: \"passwordHash\" is not a string");
  // Only the type is checked here. A string that is no known hash is accepted and then fails every
  // verify_password call.
  f.password_hash = std::string(hash->get_string());
  f.initialized_at = read_time(*o, "initializedAt");
  f.password_changed_at = read_time(*o, "passwordChangedAt");
  if (const auto* url = o->if_contains("publicUrl"); url && !url->is_null()) {
    if (!url->is_string()) throw base::Error("console.json: \"publicUrl\" is not a string");
    f.public_url = std::string(url->get_string());
  }
  return f;
}

// An unset or unparsable value gives the default. Zero is taken as given: no setup token is
// created and phase reports Locked from the start.
std::chrono::seconds setup_window(std::optional<std::string_view> value) noexcept {
  if (!value) return kDefaultSetupWindow;
  const auto n = base::text::parse_unsigned(base::text::trim(*value));
  if (!n) return kDefaultSetupWindow;
  // The cap also keeps the value well inside the signed range that the cast needs.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*n, kMaxSetupWindowSecs)));
}

// Each call draws a fresh salt, so hashing the same password twice gives two different strings.
// Compare through verify_password, not by equality.
std::string hash_password(std::string_view password) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  base::crypto::fill_random(salt);
  // The length counts the terminating zero that the library writes; the resize below removes it
  // again.
  const std::size_t len =
      argon2_encodedlen(kArgonTime, kArgonMemoryKib, kArgonLanes, kSaltBytes, kHashBytes, Argon2_id);
  std::string encoded(len, '\0');
  const int rc = argon2id_hash_encoded(kArgonTime, kArgonMemoryKib, kArgonLanes, password.data(), password.size(),
                                       salt.data(), salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) throw base::Error(argon2_error_message(rc));
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

// The variant comes from the prefix, the costs and salt from the rest of the string. An unknown
// prefix, a malformed hash and a wrong password all give false, so callers cannot tell them apart.
bool verify_password(std::string_view password, std::string_view phc) noexcept {
  argon2_type type;
  if (phc.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (phc.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (phc.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return false;
  }
  // Copying the string may throw, and an exception leaving a noexcept function would end the
  // process.
  try {
    const std::string encoded(phc);  // the library wants a terminated string
    return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
  } catch (...) {
    return false;
  }
}

// 32 random bytes are 256 bits; at 6 bits per character without padding that makes 43 characters.
std::string generated_password() {
  std::array<std::uint8_t, 32> bytes{};
  base::crypto::fill_random(bytes);
  return base::crypto::base64_encode(base::crypto::ByteView(bytes.data(), bytes.size()),
                                     base::crypto::Base64Variant::UrlSafeNoPad);
}

// Returns the error code for the client, or nullopt when the password is acceptable. The byte
// limit comes first, so the steps after it work on bounded input.
std::optional<std::string_view> new_password_refusal(std::string_view password) noexcept {
  if (password.size() > kMaxPasswordBytes) return "password_too_long";
  std::size_t chars = 0;
  // Counts code points, not bytes: "é" takes two bytes in UTF-8 but counts once. Counting stops at
  // the minimum, as more would not change the answer.
  for (std::size_t pos = 0; pos < password.size() && chars < kMinPasswordChars;) {
    base::text::next_code_point(password, pos);
    ++chars;
  }
  if (chars < kMinPasswordChars) return "password_too_short";
  // Enough spaces would pass the length test, so blank passwords are caught here.
  if (base::text::trim(password).empty()) return "password_blank";
  return std::nullopt;
}

// A blank variable counts as unset, but a value that is returned keeps its surrounding spaces.
std::optional<std::string> env_label(std::string_view name) {
  auto v = base::text::env_var(name);
  if (!v || base::text::trim(*v).empty()) return std::nullopt;
  return v;
}

BlockingRunner default_blocking_runner() {
  return [](std::function<void()> job) -> boost::asio::awaitable<void> {
    co_await base::async::run_blocking(std::move(job));
  };
}

boost::asio::awaitable<std::string> hash_blocking(std::string password) {
  return hash_blocking(std::move(password), default_blocking_runner());
}

// Runs the slow hash through the runner, so the coroutine's own thread is free meanwhile. An empty
// runner is replaced by the default one.
boost::asio::awaitable<std::string> hash_blocking(std::string password, BlockingRunner runner) {
  if (!runner) runner = default_blocking_runner();
  std::optional<std::string> out;
  // The job owns the password but writes its result into this coroutine's frame, so a runner must
  // not resume the coroutine while the job can still run.
  std::function<void()> job = [&out, p = std::move(password)] { out = hash_password(p); };
  co_await runner(std::move(job));
  // Catches a runner that came back without having run the job.
  if (!out) throw base::Error("the hashing job did not finish");
  co_return std::move(*out);
}

boost::asio::awaitable<bool> verify_blocking(std::string password, std::string phc) {
  return verify_blocking(std::move(password), std::move(phc), default_blocking_runner());
}

// Works like hash_blocking: the job owns both strings and reports through ok. false means the
// password did not verify; an exception means there is no verdict.
boost::asio::awaitable<bool> verify_blocking(std::string password, std::string phc, BlockingRunner runner) {
  if (!runner) runner = default_blocking_runner();
  std::optional<bool> ok;
  std::function<void()> job = [&ok, p = std::move(password), h = std::move(phc)] { ok = verify_password(p, h); };
  co_await runner(std::move(job));
  if (!ok) throw base::Error("the password check did not finish");
  co_return *ok;
}

// The two ways to write console.json: replace overwrites what is there, for later changes, while
// create refuses an existing file, for first-time setup.
ConsoleFiles default_console_files() {
  return ConsoleFiles{
      [](const std::filesystem::path& target, std::string_view bytes) {
        runtime_credentials::write_private_atomic(target, bytes);
      },
      [](const std::filesystem::path& target, std::string_view bytes) { return create_file(target, bytes); }};
}

// started_ and limiter_ read options_.clock while being initialized. Members are initialized in
// declaration order, so options_ must be declared before them, and the clock must not be null.
RuntimeConsole::RuntimeConsole(Tag, std::filesystem::path dir, std::chrono::seconds setup_window,
                               std::optional<Config> config, ConsoleOptions options)
    : dir_(std::move(dir)),
      setup_window_(setup_window),
      options_(std::move(options)),
      started_(options_.clock->now_steady()),
      limiter_(std::chrono::seconds(60), 5, 30, *options_.clock),
      config_(std::move(config)) {
  const auto defaults = default_console_files();
  // Each operation is filled in separately, so options may supply just one of them.
  if (!options_.files.replace) options_.files.replace = defaults.replace;
  if (!options_.files.create) options_.files.create = defaults.create;
  if (!options_.blocking) options_.blocking = default_blocking_runner();
  // A token exists only while there is no password and setup can be open at all.
  if (!config_ && setup_window_.count() > 0) setup_token_ = runtime_credentials::random_hex(16);
}

// Picks the password source in a fixed order: console.json, then the legacy key file, then the
// deployment password. With none of them the console starts without a config and waits for setup.
// Errors are thrown rather than skipped, so a broken console.json does not let a later source take
// over.
std::shared_ptr<RuntimeConsole> RuntimeConsole::open(const std::filesystem::path& dir,
                                                     const std::optional<std::filesystem::path>& legacy_key_file,
                                                     const std::optional<std::string>& deployment_password,
                                                     std::chrono::seconds setup_window, ConsoleOptions options) {
  const auto file = dir / "console.json";
  runtime_credentials::remove_stale_private_temporaries(file);
  std::optional<Config> config;
  if (const auto text = read_whole(file)) {
    config = Config{read_console_file(*text), InitializedBy::Console};
  } else if (auto legacy = legacy_key_file ? runtime_credentials::read_legacy_key(*legacy_key_file) : std::nullopt) {
    ConsoleFile record;
    // The legacy password is hashed and stored in console.json, so the next start takes the first
    // branch and no longer needs the legacy file.
    record.password_hash = hash_password(legacy->first);
    record.initialized_at = legacy->second;
    const auto bytes = write_console_file(record);
    // The constructor fills in the default operations, but it has not run yet, so an empty one is
    // handled here.
    if (options.files.replace) {
      options.files.replace(file, bytes);
    } else {
      runtime_credentials::write_private_atomic(file, bytes);
    }
    VLOG_INFO(detail::kTarget, "runtime console: the legacy runtime password is now the console password");
    config = Config{std::move(record), InitializedBy::LegacyPassword};
  } else if (deployment_password && !deployment_password->empty()) {
    ConsoleFile record;
    // Kept in memory only. As long as no console.json is written, each start hashes the deployment
    // password it is given, so a changed one takes effect.
    record.password_hash = hash_password(*deployment_password);
    config = Config{std::move(record), InitializedBy::Deployment};
  }
  return std::make_shared<RuntimeConsole>(Tag{}, dir, setup_window, std::move(config), std::move(options));
}

void RuntimeConsole::write(const ConsoleFile& file) const { options_.files.replace(file_path(), write_console_file(file)); }

// Runs the write through the blocking runner and throws if it fails. It does not touch config_;
// callers hold init_permit and call install afterwards. The job keeps a plain this, so the console
// must outlive the await.
boost::asio::awaitable<void> RuntimeConsole::write_async(ConsoleFile file) const {
  std::function<void()> job = [this, f = std::move(file)] { write(f); };
  co_await options_.blocking(std::move(job));
}

// Hands out a copy, so a caller can keep it across a co_await without holding the lock.
std::optional<Config> RuntimeConsole::config() const {
  std::shared_lock lock(config_mu_);
  return config_;
}

void RuntimeConsole::install(Config config) {
  std::unique_lock lock(config_mu_);
  config_ = std::move(config);
  // Dropped under the same lock that sets the config, so no reader sees a password and a live
  // setup token together.
  setup_token_.reset();
}

Phase RuntimeConsole::phase() const {
  {
    std::shared_lock lock(config_mu_);
    if (config_) return Phase::Login;
  }
  // Measured on the steady clock, so changing the system time neither extends nor shortens the
  // window. At exactly the window's length the phase is Locked, the same limit initialize applies.
  return options_.clock->now_steady() - started_ < setup_window_ ? Phase::Setup : Phase::Locked;
}

// Adds what is left on the steady clock to the current system time: with a 900 second window and
// 300 seconds gone, the answer is 600 seconds from now. Once the window has closed it is simply
// now.
SystemTime RuntimeConsole::setup_window_ends_at() const {
  const auto elapsed = options_.clock->now_steady() - started_;
  const auto left = setup_window_ - elapsed;
  const auto now = options_.clock->now_system();
  if (left <= decltype(left)::zero()) return now;
  return now + std::chrono::duration_cast<SystemTime::duration>(left);
}

std::optional<std::string> RuntimeConsole::setup_token() const {
  std::shared_lock lock(config_mu_);
  return setup_token_;
}

// First-time setup: check, hash, create the file, install. The permit makes a second caller wait,
// and it then finds config_ set and gets AlreadyInitialized. A failure at any step leaves the
// console without a password and the token still usable while the window is open.
boost::asio::awaitable<std::variant<SystemTime, SetupFailure>> RuntimeConsole::initialize(
    std::string password, std::optional<std::string> setup_token) {
  auto permit = co_await init_permit_.acquire();
  {
    // The lock covers the checks only and is released before hashing, since a mutex must be
    // unlocked by the thread that locked it and a coroutine may resume on another.
    std::shared_lock lock(config_mu_);
    if (config_) co_return SetupFailure::AlreadyInitialized;
    if (options_.clock->now_steady() - started_ >= setup_window_) co_return SetupFailure::Locked;
    // Both tokens must exist before they are compared. The comparison takes constant time, so its
    // duration does not show how much of a guess was right.
    const bool token_ok =
        setup_token && setup_token_ &&
        base::crypto::constant_time_equal(base::crypto::ByteView(setup_token->data(), setup_token->size()),
                                          base::crypto::ByteView(setup_token_->data(), setup_token_->size()));
    if (!token_ok) {
      // Released early so that logging does not hold up other users of the config.
      lock.unlock();
      VLOG_WARN(detail::kTarget, "runtime console: setup refused: wrong setup token");
      co_return SetupFailure::InvalidToken;
    }
  }
  const SystemTime at = options_.clock->now_system();
  ConsoleFile record;
  try {
    auto hashed = hash_blocking(std::move(password), options_.blocking);
    record.password_hash = co_await std::move(hashed);
  } catch (const std::exception&) {
    co_return SetupFailure::Failed;
  }
  record.initialized_at = at;
  std::string bytes;
  try {
    bytes = write_console_file(record);
  } catch (const std::exception&) {
    co_return SetupFailure::Failed;
  }
  bool created = false;
  std::optional<std::string> error;
  // created and bytes are captured by reference; they live in this frame, which is suspended until
  // the runner returns.
  std::function<void()> job = [this, &created, &bytes] { created = options_.files.create(file_path(), bytes); };
  try {
    co_await options_.blocking(std::move(job));
  } catch (const base::Error& e) {
    error = e.message();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) {
    VLOG_ERROR(detail::kTarget, "runtime console: could not write console.json", kv("error", *error));
    co_return SetupFailure::Failed;
  }
  // The file appeared although this console had no config, for example through another process.
  // Nothing is installed, and the existing file is left as it is.
  if (!created) co_return SetupFailure::AlreadyInitialized;
  install(Config{std::move(record), InitializedBy::Console});
  co_return at;
}

// The first source that yields a URL wins: the stored setting, then the environment, then the
// request's own host. The second value names that source and is still "request" when no URL was
// found.
std::pair<std::optional<std::string>, std::string_view> RuntimeConsole::public_url(
    const std::vector<Header>& headers) const {
  {
    std::shared_lock lock(config_mu_);
    if (config_ && config_->file.public_url) return {*config_->file.public_url, "console"};
  }
  if (const auto env = base::text::env_var("VELMAR_RUNTIME_PUBLIC_URL")) {
    // A value that does not normalize is passed over, so the request's host is used instead.
    if (auto url = normalize_public_url(*env)) return {std::move(url), "environment"};
  }
  const auto host = request_host(headers);
  if (!host) return {std::nullopt, "request"};
  // The scheme follows how the client reached the server: wss when the headers report HTTPS,
  // otherwise ws.
  return {std::string(forwarded_https(headers) ? "wss" : "ws") + "://" + *host + "/acp", "request"};
}

// Returns null both when the console is switched off and when it cannot be opened; only the second
// is logged as an error. No standard exception leaves the opening step, so a bad state file does
// not stop the caller.
std::shared_ptr<RuntimeConsole> from_env(const std::filesystem::path& home,
                                         const std::optional<std::string>& deployment_key) {
  if (!runtime_credentials::console_enabled()) return nullptr;
  const auto dir = runtime_credentials::state_dir(home);
  const auto legacy = runtime_credentials::legacy_key_file(dir);
  const auto window = setup_window(base::text::env_var("VELMAR_RUNTIME_SETUP_WINDOW_SECS"));
  try {
    auto console = RuntimeConsole::open(dir, legacy, deployment_key, window);
    // The token is present only for a console without a password and with a positive setup window,
    // so a configured one logs nothing here.
    if (const auto token = console->setup_token()) {
      // The one secret the log carries, by design: single-use, and worthless
      // once a password exists or the window has closed.
      VLOG_WARN(detail::kTarget, fmt::format("runtime console is not set up; setup token: {} (valid until {})", *token,
                                             base::time::format_rfc3339_seconds(console->setup_window_ends_at())));
    }
    return console;
  } catch (const std::exception& e) {
    VLOG_ERROR(detail::kTarget, "runtime console unavailable", kv("dir", dir.string()), kv("error", std::string(e.what())));
    return nullptr;
  }
}

}  // namespace velmar::gateway::adapters::runtime_console
