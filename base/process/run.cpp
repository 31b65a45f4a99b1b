#include "base/process/run.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace velmar::base::process {

namespace asio = boost::asio;
using boost::asio::experimental::awaitable_operators::operator||;
using boost::asio::experimental::awaitable_operators::operator&&;
using Descriptor = asio::posix::stream_descriptor;

namespace {

struct Capture {
  std::optional<Descriptor> pipe;
  std::size_t cap;
  std::string& text;
  bool& truncated;
  Child* kill_on_overflow = nullptr;
};

// Reads until end of file, an error or cancellation; keeps what was read.
asio::awaitable<void> drain_one(Capture& c) {
  if (!c.pipe) co_return;
  char buf[16 << 10];
  for (;;) {
    auto [ec, n] = co_await c.pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    std::size_t room = c.cap - std::min(c.cap, c.text.size());
    c.text.append(buf, std::min(n, room));
    if (n > room) {
      c.truncated = true;
      if (c.kill_on_overflow) c.kill_on_overflow->signal_group(SIGKILL);
    }
    if (ec) co_return;
  }
}

asio::awaitable<void> drain(Capture& out, Capture& err) { co_await (drain_one(out) && drain_one(err)); }

asio::awaitable<RunResult> run_on_strand(Command cmd, RunOptions options) {
  using clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  cmd.in = Stdio::Null;
  const auto started = clock::now();
  Child child = Child::spawn(ex, cmd);

  RunResult result;
  Capture out{child.take_stdout(), options.max_stdout, result.out, result.out_truncated,
              options.kill_on_stdout_overflow ? &child : nullptr};
  Capture err{child.take_stderr(), options.max_stderr, result.err, result.err_truncated};

  asio::steady_timer deadline(ex);
  if (options.timeout && *options.timeout < clock::time_point::max() - started)
    deadline.expires_at(started + *options.timeout);
  else
    deadline.expires_at(clock::time_point::max());

  bool expired = false;
  auto first = co_await (child.wait() || drain(out, err) || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 0) {
    result.status = std::get<0>(first);
    // Collect what is still in the pipes, without waiting on descendants.
    asio::steady_timer linger(ex, std::min(deadline.expiry(), clock::now() + options.drain_after_exit));
    co_await (drain(out, err) || linger.async_wait(asio::use_awaitable));
  } else if (first.index() == 1) {
    auto second = co_await (child.wait() || deadline.async_wait(asio::use_awaitable));
    if (second.index() == 0)
      result.status = std::get<0>(second);
    else
      expired = true;
  } else {
    expired = true;
  }

  if (expired) {
    out.pipe.reset();
    err.pipe.reset();
    child.signal_group(SIGKILL);
    asio::steady_timer wait_kill(ex, options.kill_wait);
    auto killed = co_await (child.wait() || wait_kill.async_wait(asio::use_awaitable));
    if (killed.index() != 0) throw Error(fmt::format("process {} did not exit after SIGKILL", child.pid()));
    result.status = std::get<0>(killed);
    result.timed_out = true;
  }
  co_return result;
}

}  // namespace

asio::awaitable<RunResult> run_with_timeout(Command cmd, RunOptions options) {
  // One strand: the pipes, the pidfd and the timers are never touched from
  // two threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_on_strand(std::move(cmd), options), asio::use_awaitable);
}

}  // namespace velmar::base::process
