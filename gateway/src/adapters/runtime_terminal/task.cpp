#include <signal.h>

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/runtime_terminal/log_detail.hpp"
#include "gateway/src/adapters/runtime_terminal/terminal_detail.hpp"

namespace velmar::gateway::adapters::runtime_terminal::detail {

namespace asio = boost::asio;
namespace json = boost::json;
using base::log::kv;

namespace {

std::uint16_t clamped_side(const json::object* params, std::string_view key, std::uint16_t fallback) {
  const auto n = detail::json_unsigned(params ? params->if_contains(key) : nullptr);
  if (!n) return fallback;
  return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(*n, 2, 500));
}

// What one wait woke up for; several at once when they were ready together.
struct Woke {
  bool readable = false;
  bool input_closed = false;
  std::optional<Input> input;
  std::optional<base::process::ExitStatus> exited;
  bool drained = false;
};

void take_input(Woke& w, std::exception_ptr& e, std::optional<Input>& got) {
  if (e) return;  // cancelled: it took nothing
  if (got) {
    w.input = std::move(*got);
  } else {
    w.input_closed = true;
  }
}

// The exit watch turned readable: the shell has exited.
void take_exit(Woke& w, const boost::system::error_code& ec, base::process::Child& child) {
  if (!ec) w.exited = child.try_wait();
}

// Waits for the first of: the master readable (when `read`), the next input,
// the shell's exit on `exit` (while it runs) or the drain limit (once it
// has exited). Every result that came is kept, not only the first.
asio::awaitable<Woke> wait_once(Running& t, asio::posix::stream_descriptor& exit, bool read, bool shell_running,
                                std::chrono::steady_clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  auto& master = t.pty.terminal;
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  constexpr auto kReadable = asio::posix::stream_descriptor::wait_read;
  asio::steady_timer timer(ex, until);
  Woke w;
  if (read && shell_running) {
    auto readable = master.async_wait(kReadable, asio::deferred);
    auto input = asio::co_spawn(ex, t.input->receive(), asio::deferred);
    auto exited = exit.async_wait(kReadable, asio::deferred);
    auto group = make_parallel_group(std::move(readable), std::move(input), std::move(exited));
    auto [order, rerr, ie, got, ee] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    w.readable = !rerr;
    take_input(w, ie, got);
    take_exit(w, ee, t.pty.child);
  } else if (read) {
    auto readable = master.async_wait(kReadable, asio::deferred);
    auto input = asio::co_spawn(ex, t.input->receive(), asio::deferred);
    auto limit = timer.async_wait(asio::deferred);
    auto group = make_parallel_group(std::move(readable), std::move(input), std::move(limit));
    auto [order, rerr, ie, got, terr] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    w.readable = !rerr;
    take_input(w, ie, got);
    w.drained = !terr;
  } else if (shell_running) {
    auto input = asio::co_spawn(ex, t.input->receive(), asio::deferred);
    auto exited = exit.async_wait(kReadable, asio::deferred);
    auto group = make_parallel_group(std::move(input), std::move(exited));
    auto [order, ie, got, ee] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    take_input(w, ie, got);
    take_exit(w, ee, t.pty.child);
  } else {
    auto input = asio::co_spawn(ex, t.input->receive(), asio::deferred);
    auto limit = timer.async_wait(asio::deferred);
    auto group = make_parallel_group(std::move(input), std::move(limit));
    auto [order, ie, got, terr] = co_await group.async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    take_input(w, ie, got);
    w.drained = !terr;
  }
  co_return w;
}

// The loop's state: what has been sent and acknowledged, and the shell.
struct Progress {
  std::uint64_t sequence = 0;
  std::uint64_t acked = 0;
  std::optional<base::process::ExitStatus> exited;
  std::chrono::steady_clock::time_point drain_until{};
};

// SIGKILL to the group, the session and the shell; the session kill waits
// for the processes to go (at most 1 s), so it runs on the blocking pool.
asio::awaitable<void> kill_session(base::process::Child& child) {
  auto kill = [&child] {
    (void)child.signal_group(SIGKILL);
    (void)child.signal_session(SIGKILL);
    (void)child.signal(SIGKILL);
  };
  co_await base::async::run_blocking(std::move(kill));
}

// One message: false when it ends the terminal.
asio::awaitable<bool> handle_input(Running& t, Progress& p, Input in) {
  const auto* params = in.params.if_object();
  switch (in.kind) {
    case Input::Kind::Ack: {
      const auto s = detail::json_unsigned(params ? params->if_contains("sequence") : nullptr);
      if (s && p.acked < *s && *s <= p.sequence) p.acked = *s;
      co_return true;
    }
    case Input::Kind::Resize:
      try {
        resize(t.pty.terminal, in.params);
      } catch (const std::exception& e) {
        VLOG_DEBUG(kTarget, "runtime terminal resize failed", kv("terminal", t.id), kv("error", std::string(e.what())));
        co_return false;
      }
      co_return true;
    case Input::Kind::Data:
      break;
  }
  const auto* data = params ? params->if_contains("data") : nullptr;
  if (!data || !data->is_string()) co_return true;
  std::exception_ptr failure;
  try {
    co_await write_input(t.pty.terminal, std::string_view(data->get_string()), t.core->timings.write);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    VLOG_DEBUG(kTarget, "runtime terminal input could not be written", kv("terminal", t.id),
               kv("error", base::error_from(failure).one_line()));
    co_return false;
  }
  co_return true;
}

// Reads what the master holds without waiting: false at the end of the
// terminal's output (end of file, EIO) or when the client has gone.
enum class Read { Frame, Nothing, End };
Read read_now(Running& t, Progress& p, std::array<char, kReadBytes>& buf) {
  boost::system::error_code ec;
  const std::size_t n = t.pty.terminal.read_some(asio::buffer(buf), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Read::Nothing;
  if (ec || n == 0) return Read::End;
  ++p.sequence;
  const auto frame = data_frame(p.sequence, std::string_view(buf.data(), n));
  return t.sink->push(frame_notification(t.id, frame)) ? Read::Frame : Read::End;
}

// The loop of the task: false from a step ends it.
asio::awaitable<void> serve(Running& t, Progress& p) {
  std::array<char, kReadBytes> buf;
  auto& child = t.pty.child;
  t.pty.terminal.non_blocking(true);
  // One watch of the shell's exit for the whole loop, not one per wait.
  auto exit = child.exit_watch(co_await asio::this_coro::executor);
  for (;;) {
    if (t.input->is_closed()) co_return;
    // Without waiting: one queued message, then one read, in turn, so that
    // neither side waits behind the other.
    bool busy = false;
    if (auto in = t.input->try_receive()) {
      const bool go_on = co_await handle_input(t, p, std::move(*in));
      if (!go_on) co_return;
      busy = true;
    }
    const bool window_open = p.sequence - p.acked < kWindow;
    if (window_open) {
      const Read r = read_now(t, p, buf);
      if (r == Read::End) co_return;
      busy = busy || r == Read::Frame;
    }
    if (busy) continue;
    const auto until = p.exited ? p.drain_until : std::chrono::steady_clock::time_point::max();
    if (p.exited && std::chrono::steady_clock::now() >= until) co_return;
    Woke w = co_await wait_once(t, exit, window_open, !p.exited, until);
    if (w.exited && !p.exited) {
      // The shell is gone: what it left running in its session holds the
      // terminal open, so it goes too; its last output is still read.
      p.exited = w.exited;
      co_await kill_session(child);
      p.drain_until = std::chrono::steady_clock::now() + t.core->timings.drain;
    }
    if (w.input) {
      const bool go_on = co_await handle_input(t, p, std::move(*w.input));
      if (!go_on) co_return;
    }
    if (w.input_closed || w.drained) co_return;
  }
}

}  // namespace

base::process::WindowSize window_size(const json::value& params) {
  const auto* o = params.if_object();
  return base::process::WindowSize{clamped_side(o, "rows", 24), clamped_side(o, "cols", 80)};
}

void resize(asio::posix::stream_descriptor& master, const json::value& params) {
  base::process::set_window_size(master, window_size(params));
}

asio::awaitable<void> write_input(asio::posix::stream_descriptor& master, std::string_view bytes,
                                  std::chrono::milliseconds limit) {
  if (bytes.empty()) co_return;
  // Input usually fits the terminal's buffer at once: that write needs no
  // timer. Only what is left waits, within the limit.
  if (master.non_blocking()) {
    boost::system::error_code ec;
    const std::size_t n = master.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) throw boost::system::system_error(ec);
    if (!ec && n == 0) throw base::Error("Terminal closed");
    bytes.remove_prefix(ec ? 0 : n);
    if (bytes.empty()) co_return;
  }
  auto write = asio::async_write(master, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  const std::size_t n = co_await base::async::with_timeout(std::move(write), limit);
  if (n == 0) throw base::Error("Terminal closed");
}

asio::awaitable<void> run_terminal(Running t) {
  Progress p;
  std::exception_ptr failure;
  try {
    co_await serve(t, p);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    VLOG_DEBUG(kTarget, "runtime terminal loop failed", kv("terminal", t.id),
               kv("error", base::error_from(failure).one_line()));
  }
  // The end: the master closed, every process of the terminal killed, the
  // shell's status (its own when it exited by itself), then the queue and
  // the permit given back before the exit frame, so a client acting on
  // that frame finds the id and the permit free.
  boost::system::error_code ignored;
  t.pty.terminal.close(ignored);
  co_await kill_session(t.pty.child);
  int code = -1;
  if (!p.exited) {
    try {
      p.exited = co_await base::async::with_timeout(t.pty.child.wait(), t.core->timings.exit_status);
    } catch (const base::async::TimeoutError&) {
    }
  }
  if (p.exited && p.exited->code()) code = *p.exited->code();
  t.input->close();
  t.permit.release();
  t.core->leave(t.key);
  (void)t.sink->push(frame_notification(t.id, exit_frame(code)));
  VLOG_DEBUG(kTarget, "runtime terminal ended", kv("terminal", t.id), kv("code", code));
}

}  // namespace velmar::gateway::adapters::runtime_terminal::detail
