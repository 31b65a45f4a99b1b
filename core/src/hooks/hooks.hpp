// Life-cycle hooks: the operator's program run once during start-up
// (`pre_boot`) and once at the end of shutdown (`pre_shutdown`). The program
// is a file path, inline text or a download pinned by its SHA-256; it runs
// directly (no shell) in a process group of its own, with standard input from
// /dev/null, the broker's output streams and a reduced environment.
//
//   hooks::validate_hook("pre_boot", hook);          // throws HookError
//   co_await hooks::run_hook("pre_boot", hook);      // throws only with on_failure = abort
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "core/src/config/config.hpp"

namespace velmar::core::hooks {

using config::HookConfig;
using config::OnFailure;

inline constexpr std::size_t kMaxScriptBytes = 1048576;
inline constexpr std::chrono::milliseconds kDownloadTimeout{30'000};
// Starting a program file that another thread still holds open for writing
// fails with ETXTBSY for a moment; retried this often, this far apart.
inline constexpr int kBusyRetries = 20;
inline constexpr std::chrono::milliseconds kBusyRetryDelay{50};

class HookError : public base::Error {
 public:
  using base::Error::Error;
};

// Test seams; a deployed broker uses the defaults.
struct HookOptions {
  std::string ca_file;  // extra trust anchor for `url` downloads (a loopback CA)
  std::chrono::milliseconds download_timeout = kDownloadTimeout;
};

// The record's shape: exactly one source, `sha256` with `url`, an absolute
// `script`. Throws HookError with the operator-facing text.
void validate_hook(std::string_view name, const HookConfig& hook);

// Obtains the program, runs it under `timeout_seconds`, removes a temporary
// program file, and applies `on_failure`. Throws the failure's own error only
// when `on_failure` is abort. Coroutines take their arguments by value.
boost::asio::awaitable<void> run_hook(std::string name, HookConfig hook);
boost::asio::awaitable<void> run_hook(std::string name, HookConfig hook, HookOptions options);

// Logs the failure of hook `name`; with Warn the error is dropped (nullopt),
// with Abort it is handed back for the caller to throw.
std::optional<base::Error> handle_failure(std::string_view name, OnFailure on_failure, const base::Error& error);

// A new file "velmar-hook-{name}-XXXXXX.sh" of mode 0700 in the temporary
// directory (TMPDIR honoured) holding `text`; the caller removes it.
std::filesystem::path write_temp_script(std::string_view name, std::string_view text);

// GETs `url` (30 s, at most 1 MiB, the declared length checked before the
// body) and checks the body's SHA-256 against `sha256` (any letter case).
boost::asio::awaitable<std::string> fetch_and_verify(std::string url, std::string sha256, HookOptions options);

// Runs the program file and waits for it; 0 means no time limit. At the
// limit the whole process group is killed.
boost::asio::awaitable<void> execute(std::filesystem::path program, std::uint64_t timeout_seconds);

// A limit in whole seconds as a steady-clock duration; nullopt for 0 or for a
// limit too large to represent (both wait without a limit).
std::optional<std::chrono::steady_clock::duration> limit_from_seconds(std::uint64_t seconds) noexcept;

}  // namespace velmar::core::hooks
