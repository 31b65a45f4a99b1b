#include "core/src/hooks/hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/log/redact.hpp"
#include "base/process/run.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "core/src/hooks/environment.hpp"

namespace velmar::core::hooks {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

constexpr std::string_view kTarget = "velmar_core::hooks";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string random_alnum(std::size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  auto bytes = base::crypto::random_bytes(n);
  // 248 is the largest multiple of 62 below 256: no bias.
  while (out.size() < n) {
    for (auto b : bytes) {
      if (b < 248 && out.size() < n) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
    bytes = base::crypto::random_bytes(n);
  }
  return out;
}

// Removes the temporary program file when the run ends, however it ends.
struct TempFile {
  std::filesystem::path path;
  ~TempFile() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

asio::awaitable<void> sleep_ms(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

std::optional<std::chrono::steady_clock::duration> limit_from_seconds(std::uint64_t seconds) noexcept {
  using D = std::chrono::steady_clock::duration;
  if (seconds == 0) return std::nullopt;
  constexpr auto max_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count()) / 2;
  if (seconds > max_seconds) return std::nullopt;
  return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

void validate_hook(std::string_view name, const HookConfig& hook) {
  const int count = int(hook.script.has_value()) + int(hook.inline_script.has_value()) + int(hook.url.has_value());
  if (count == 0) throw HookError(fmt::format("hooks.{}: exactly one of script, inline, or url must be set", name));
  if (count > 1)
    throw HookError(fmt::format("hooks.{}: only one of script, inline, or url may be set (found {})", name, count));
  if (hook.url && !hook.sha256) throw HookError(fmt::format("hooks.{}: sha256 is required when using url", name));
  if (hook.script && !std::filesystem::path(*hook.script).is_absolute())
    throw HookError(fmt::format("hooks.{}: script path must be absolute, got: {}", name, *hook.script));
}

std::optional<base::Error> handle_failure(std::string_view name, OnFailure on_failure, const base::Error& error) {
  if (on_failure == OnFailure::Warn) {
    VLOG_WARN(kTarget, "hook failed (on_failure=warn), continuing", log::kv("hook", name),
              log::kv("error", error.one_line()));
    return std::nullopt;
  }
  VLOG_ERROR(kTarget, "hook failed (on_failure=abort)", log::kv("hook", name), log::kv("error", error.one_line()));
  return error;
}

std::filesystem::path write_temp_script(std::string_view name, std::string_view text) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) throw base::os_error("cannot find the temporary directory", ec);
  for (int attempt = 0;; ++attempt) {
    const auto path = dir / fmt::format("velmar-hook-{}-{}.sh", name, random_alnum(6));
    // O_EXCL: never reuse (or follow a link planted at) an existing name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 16) continue;
      throw base::os_error(fmt::format("cannot create temporary script {}", path.string()), errno);
    }
    // The mode asked for is subject to the umask; the owner must be able to run it.
    if (::fchmod(fd, 0700) != 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw base::os_error(fmt::format("cannot set the mode of temporary script {}", path.string()), e);
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw base::os_error(fmt::format("cannot write temporary script {}", path.string()), e);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
      const int e = errno;
      ::unlink(path.c_str());
      throw HookError(fmt::format("failed to persist temp script: {}: {}", path.string(), std::strerror(e)));
    }
    return path;
  }
}

asio::awaitable<std::string> fetch_and_verify(std::string url, std::string sha256, HookOptions options) {
  // A presigned address carries credentials in its query: only the redacted
  // form is ever shown.
  VLOG_INFO(kTarget, "fetching hook script from URL", log::kv("url", log::redact_url(url)));
  base::http::Client::Options client_options;
  client_options.ca_file = options.ca_file;
  base::http::Client client(co_await asio::this_coro::executor, client_options);
  base::http::Request request;
  request.url = url;
  request.timeout = options.download_timeout;
  request.max_redirects = 10;
  auto response = co_await client.open(std::move(request));
  const int status = response->status();
  if (status < 200 || status > 299)
    throw HookError(fmt::format("hook url returned HTTP {} {}", status, base::http::reason_phrase(status)));
  if (auto declared = response->header("Content-Length")) {
    std::uint64_t length = 0;
    bool ok = !declared->empty();
    for (char c : *declared) {
      if (c < '0' || c > '9' || length > std::numeric_limits<std::uint64_t>::max() / 10) {
        ok = false;
        break;
      }
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok && length > kMaxScriptBytes)
      throw HookError(fmt::format("hook script too large: {} bytes (max {})", length, kMaxScriptBytes));
  }
  // Keep at most the limit; count the rest so the error can say how long the
  // body was, without holding it.
  std::string body;
  std::uint64_t total = 0;
  while (auto chunk = co_await response->next_chunk()) {
    total += chunk->size();
    if (body.size() < kMaxScriptBytes + 1) body.append(*chunk, 0, std::min(chunk->size(), kMaxScriptBytes + 1 - body.size()));
  }
  if (total > kMaxScriptBytes)
    throw HookError(fmt::format("hook script too large: {} bytes (max {})", total, kMaxScriptBytes));
  const std::string digest = base::crypto::sha256_hex(body);
  if (digest != ascii_lower(sha256))
    throw HookError(fmt::format("hook sha256 mismatch: expected {}, got {}", sha256, digest));
  if (auto bad = base::text::utf8_error(body)) throw HookError(fmt::format("hook script is not valid UTF-8: {}", bad->describe()));
  co_return body;
}

asio::awaitable<void> execute(std::filesystem::path program, std::uint64_t timeout_seconds) {
  base::process::Command cmd;
  cmd.program = program.string();
  cmd.env = operator_environment(/*hook_names=*/true);
  cmd.in = base::process::Stdio::Null;
  cmd.out = base::process::Stdio::Inherit;
  cmd.err = base::process::Stdio::Inherit;
  base::process::RunOptions options;
  options.timeout = limit_from_seconds(timeout_seconds);

  base::process::RunResult result;
  for (int attempt = 0;; ++attempt) {
    try {
      result = co_await base::process::run_with_timeout(cmd, options);
      break;
    } catch (const base::process::SpawnError& e) {
      if (e.code() == ETXTBSY && attempt < kBusyRetries) {
        // Retried below, outside the handler: a coroutine cannot suspend in one.
      } else if (e.code() == EACCES) {
        throw HookError(fmt::format(
            "failed to start hook program {}: {} (if its directory is mounted noexec, point TMPDIR at a "
            "directory that allows execution)",
            cmd.program, e.message()));
      } else {
        throw HookError(fmt::format("failed to start hook program {}: {}", cmd.program, e.message()));
      }
    } catch (const base::Error& e) {
      throw HookError(fmt::format("hook process error: {}", e.one_line()));
    }
    co_await sleep_ms(kBusyRetryDelay);
  }
  if (result.timed_out) throw HookError(fmt::format("hook timed out after {}s", timeout_seconds));
  if (!result.status.success()) throw HookError(fmt::format("hook exited with {}", result.status.to_string()));
}

// Forwards without a coroutine frame of its own; the defaults are a named
// value, never a temporary inside the await (g++ 12 destroys those twice).
asio::awaitable<void> run_hook(std::string name, HookConfig hook) {
  HookOptions defaults;
  return run_hook(std::move(name), std::move(hook), std::move(defaults));
}

asio::awaitable<void> run_hook(std::string name, HookConfig hook, HookOptions options) {
  VLOG_INFO(kTarget, "running hook", log::kv("hook", name));
  std::optional<base::Error> failure;
  try {
    TempFile temp;
    std::filesystem::path program;
    if (hook.script) {
      std::error_code ec;
      const auto st = std::filesystem::status(*hook.script, ec);
      if (ec || !std::filesystem::exists(st))
        throw HookError(fmt::format("hooks.{}: script not found: {}", name, *hook.script));
      program = *hook.script;
    } else if (hook.inline_script) {
      temp.path = write_temp_script(name, *hook.inline_script);
      program = temp.path;
    } else if (hook.url) {
      std::string url = *hook.url;
      std::string sha256 = hook.sha256.value_or("");
      const std::string text = co_await fetch_and_verify(std::move(url), std::move(sha256), options);
      temp.path = write_temp_script(name, text);
      program = temp.path;
    } else {
      throw HookError(fmt::format("hooks.{}: no script source configured", name));
    }
    co_await execute(program, hook.timeout_seconds);
  } catch (const std::exception& e) {
    failure = base::error_from(e);
  }
  if (failure) {
    if (auto kept = handle_failure(name, hook.on_failure, *failure)) throw *kept;
    co_return;
  }
  VLOG_INFO(kTarget, "hook completed successfully", log::kv("hook", name));
}

}  // namespace velmar::core::hooks
