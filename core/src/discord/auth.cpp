// /auth: runs the operator's sign-in command on this host, relays what it
// prints (a login URL and device code) to the user in a private message, and
// reports how the sign-in ended. One run at a time in the whole process.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/async/watch.hpp"
#include "base/log/log.hpp"
#include "base/process/child.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "core/src/discord/commands.hpp"
#include "core/src/discord/handler.hpp"
#include "core/src/discord/ids.hpp"
#include "core/src/discord/text.hpp"

extern char** environ;

namespace velmar::core::discord {

// True from a run's admission until that run has ended.
std::atomic<bool> AUTH_IN_PROGRESS{false};

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace process = base::process;
using asio::experimental::awaitable_operators::operator||;
using base::log::kv;

constexpr std::string_view kPrefix = "🔐 **Agent Authentication**\n\n";
constexpr std::string_view kSuffix = "\n\nFollow the instructions above. Waiting for authorization...";

// The lines both streams printed, in arrival order, and a signal raised by
// each line holding a URL.
struct Output {
  std::mutex mu;
  std::vector<std::string> lines;
  base::async::Watch<std::uint64_t> url{0};
  std::uint64_t urls = 0;

  void add(std::string line) {
    const bool has_url = line.find("http://") != std::string::npos || line.find("https://") != std::string::npos;
    std::uint64_t n = 0;
    {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
      if (has_url) n = ++urls;
    }
    if (has_url) url.send(n);
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Invalid UTF-8 becomes U+FFFD, so a stray byte costs one character, not the rest of the output.
std::string repaired(std::string_view raw) {
  if (base::text::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  for (std::size_t pos = 0; pos < raw.size();) base::text::append_utf8(out, base::text::next_code_point(raw, pos));
  return out;
}

Task<void> read_lines(asio::posix::stream_descriptor stream, std::shared_ptr<Output> out) {
  std::string pending;
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    pending.append(buf.data(), n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out->add(repaired(line));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) out->add(repaired(pending));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> own_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv_text(*e);
    const auto eq = kv_text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(kv_text.substr(0, eq)), std::string(kv_text.substr(eq + 1)));
  }
  return env;
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The first `n` Unicode scalar values of `text`.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) base::text::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

class SignIn {
 public:
  SignIn(std::shared_ptr<Replier> replier, HandlerTimings t) : replier_(std::move(replier)), t_(t) {}

  Task<void> run(std::string command, std::uint64_t user_id) {
    VLOG_INFO(kLogTarget, "/auth: starting auth command", kv("user_id", user_id));
    auto ex = co_await asio::this_coro::executor;
    process::Command cmd;
    cmd.program = "sh";
    cmd.args = {"-c", std::move(command)};
    cmd.env = own_environment();
    cmd.in = process::Stdio::Null;
    cmd.out = process::Stdio::Pipe;
    cmd.err = process::Stdio::Pipe;
    std::optional<std::string> spawn_error;
    try {
      child_.emplace(process::Child::spawn(ex, cmd));
    } catch (const base::Error& e) {
      spawn_error = e.message();
    }
    if (spawn_error) {
      VLOG_ERROR(kLogTarget, "/auth: failed to spawn auth command", kv("error", *spawn_error));
      co_await send("❌ Failed to start auth command: " + *spawn_error);
      co_return;
    }
    readers_.emplace(ex);
    auto url = output_->url.subscribe();
    readers_->spawn(read_lines(std::move(*child_->take_stdout()), output_), "discord /auth stdout");
    readers_->spawn(read_lines(std::move(*child_->take_stderr()), output_), "discord /auth stderr");

    // The first of: a URL line, the command's exit, the end of the window.
    std::variant<bool, process::ExitStatus, std::monostate> seen;
    std::optional<std::string> wait_error;
    try {
      seen = co_await (url.changed() || child_->wait() || sleep_for(t_.auth_url_window));
    } catch (const base::Error& e) {
      wait_error = e.message();
      seen = process::ExitStatus{};
    } catch (const std::system_error& e) {
      wait_error = e.what();
      seen = process::ExitStatus{};
    }
    if (seen.index() == 1) {
      VLOG_WARN(kLogTarget, "/auth: auth command exited before a URL was detected");
      co_await exited_early(std::get<1>(seen), wait_error);
    } else {
      if (seen.index() == 0) {
        VLOG_INFO(kLogTarget, "/auth: URL detected in output");
        co_await sleep_for(t_.auth_url_grace);
      } else {
        VLOG_WARN(kLogTarget, "/auth: 30s URL-collection window expired without detecting URL");
      }
      co_await still_running();
    }
    co_await finish();
  }

 private:
  Task<void> send(std::string text) {
    json::object data{{"content", std::move(text)}};
    try {
      co_await replier_->followup(std::move(data));
    } catch (const base::Error&) {
      // A lost follow-up is not retried; the run goes on.
    }
  }

  Task<void> kill_and_observe() {
    child_->signal_group(SIGKILL);
    try {
      co_await base::async::with_timeout(child_->wait(), t_.auth_reader_bound);
    } catch (const base::Error&) {
    }
  }

  // The readers end when the last holder of each pipe closes it; a process
  // left in the background may never do that, so the wait is bounded.
  Task<void> wait_readers() {
    try {
      co_await base::async::with_timeout(readers_->join(), t_.auth_reader_bound);
    } catch (const base::Error&) {
    }
  }

  Task<void> still_running() {
    const auto lines = output_->copy();
    if (lines.empty()) {
      VLOG_WARN(kLogTarget, "/auth: no output captured, killing child process");
      co_await kill_and_observe();
      co_await wait_readers();
      co_await send(
          "⚠️ Auth command produced no output within 30 seconds. Verify `VELMAR_AGENT_AUTH_COMMAND` is set and prints "
          "a login URL to stdout/stderr.");
      co_return;
    }
    const std::string body = ensure_url_separation(strip_ansi_codes(joined(lines)));
    std::string content(kPrefix);
    content += truncate_to_utf16_budget(body, kPrefix, kSuffix, 2000);
    content += kSuffix;
    co_await send(std::move(content));

    std::optional<process::ExitStatus> status;
    std::optional<std::string> error;
    bool timed_out = false;
    try {
      status = co_await base::async::with_timeout(child_->wait(), t_.auth_wait);
    } catch (const base::async::TimeoutError&) {
      timed_out = true;
    } catch (const base::Error& e) {
      error = e.message();
    } catch (const std::system_error& e) {
      error = e.what();
    }
    if (timed_out) {
      VLOG_WARN(kLogTarget, "/auth: timed out waiting for authorization");
      co_await kill_and_observe();
      co_await send("⏰ Authentication timed out. Run `/auth` again to retry.");
    } else if (error) {
      VLOG_ERROR(kLogTarget, "/auth: error waiting for auth process", kv("error", *error));
      co_await send("❌ Auth process error: " + *error);
    } else if (status->success()) {
      VLOG_INFO(kLogTarget, "/auth: authentication successful");
      co_await send("✅ Authentication successful!");
    } else {
      VLOG_WARN(kLogTarget, "/auth: authentication failed", kv("status", status->to_string()));
      co_await send("❌ Authentication failed (exit code: " + status->to_string() + ").");
    }
    co_await wait_readers();
  }

  Task<void> exited_early(process::ExitStatus status, std::optional<std::string> wait_error) {
    co_await wait_readers();
    const std::string text = strip_ansi_codes(joined(output_->copy()));
    std::string excerpt;
    if (!base::text::trim(text).empty()) excerpt = "\n```\n" + first_chars(text, 500) + "\n```";
    if (wait_error) {
      co_await send("❌ Error waiting for auth command: " + *wait_error);
    } else if (!status.success()) {
      co_await send("❌ Auth command exited early (" + status.to_string() + ") before producing a login URL." + excerpt);
    } else {
      co_await send("⚠️ Auth command exited (status 0) before a login URL was detected. Run `/auth` again to retry." +
                    excerpt);
    }
  }

  // Whatever of the command's group is left goes, the pipes close, and the
  // shell is reaped (by the Child's destructor).
  Task<void> finish() {
    if (child_ && child_->try_wait() && !process::detail::live_group_members(child_->pid(), child_->pid()).empty()) {
      child_->signal_group(SIGKILL);
    }
    if (readers_) {
      readers_->abort();
      try {
        co_await base::async::with_timeout(readers_->join(), t_.auth_reader_bound);
      } catch (const base::Error&) {
      }
    }
    child_.reset();
  }

  std::shared_ptr<Replier> replier_;
  HandlerTimings t_;
  std::shared_ptr<Output> output_ = std::make_shared<Output>();
  std::optional<process::Child> child_;
  std::optional<base::async::TaskSet> readers_;
};

json::object private_answer(std::string_view text) { return json::object{{"content", text}}; }

}  // namespace

Task<void> Handler::handle_auth_command(const Interaction& it, std::shared_ptr<Replier> replier) {
  const auto& s = in_.settings;
  const auto user = it.invoker();
  auto refuse = [&replier](std::string_view text) -> Task<void> {
    auto data = private_answer(text);
    try {
      co_await replier->answer(std::move(data));
    } catch (const base::Error&) {
    }
  };
  if (user.bot) {
    co_await refuse("🤖 Bots cannot use `/auth`.");
    co_return;
  }
  // Signing the agent in is an operator's act: only listed users, even on an open bot.
  if (s.allowed_users.count(user.id) == 0) {
    const std::string_view text = s.allow_all_users ? "🚫 Only users listed in `allowed_users` may use `/auth`."
                                                    : "🚫 You are not allowed to use this bot.";
    co_await refuse(text);
    co_return;
  }
  if (it.guild_id) {
    co_await refuse("🔒 `/auth` is only available in DMs for security. Please DM me and run `/auth` there.");
    co_return;
  }
  if (AUTH_IN_PROGRESS.exchange(true)) {
    co_await refuse("⚠️ Authentication already in progress. Please wait for it to complete.");
    co_return;
  }
  const auto command = base::text::env_var("VELMAR_AGENT_AUTH_COMMAND");
  if (!command || command->empty()) {
    AUTH_IN_PROGRESS.store(false, std::memory_order_release);
    co_await refuse("⚠️ No auth command configured (`VELMAR_AGENT_AUTH_COMMAND` not set).");
    co_return;
  }
  std::optional<std::string> defer_error;
  try {
    co_await replier->defer();
  } catch (const base::Error& e) {
    defer_error = e.message();
  }
  if (defer_error) {
    AUTH_IN_PROGRESS.store(false, std::memory_order_release);
    VLOG_ERROR(kLogTarget, "failed to defer /auth response", kv("error", *defer_error));
    co_return;
  }
  auto run = [](std::shared_ptr<Replier> r, HandlerTimings t, std::string cmd, std::uint64_t uid) -> Task<void> {
    // Cleared however the run ends, a dropped task included.
    struct Clear {
      ~Clear() { AUTH_IN_PROGRESS.store(false, std::memory_order_release); }
    } clear;
    SignIn sign_in(std::move(r), t);
    co_await sign_in.run(std::move(cmd), uid);
  };
  auto ex = co_await asio::this_coro::executor;
  auto task = run(std::move(replier), in_.timings, *command, user.id);
  base::async::spawn(ex, std::move(task), "discord /auth");
}

}  // namespace velmar::core::discord
