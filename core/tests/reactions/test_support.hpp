// Shared by the reaction tests: running coroutines on the runtime's workers
// (so that tasks they spawn keep running between test steps), waiting on a
// ManualClock's sleepers, an agent at the end of two pipes and a relaying
// adapter.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/time/clock.hpp"
#include "core/src/acp/connection.hpp"
#include "core/tests/chat/recording_adapter.hpp"
#include "test/support/eventually.hpp"
#include "base/json/write.hpp"

namespace velmar::core::reactions::testing {

template <class T>
T on_workers(base::async::Runtime& rt, boost::asio::awaitable<T> body) {
  auto ex = rt.executor();
  return rt.block_on(boost::asio::co_spawn(ex, std::move(body), boost::asio::use_awaitable));
}

using ::velmar::test::eventually;

// Waits until exactly `n` sleepers wait on the clock.
inline bool sleepers(const base::time::ManualClock& clock, std::size_t n) {
  return eventually([&] { return clock.pending() == n; });
}

// ---- an agent on the other end of two pipes, and an adapter that relays ----


// A connection whose agent is the test itself: what the broker writes to the
// agent is read back with read_line, what the agent says is written with say.
class PipeAgent {
 public:
  explicit PipeAgent(const boost::asio::any_io_executor& ex) {
    ::signal(SIGPIPE, SIG_IGN);  // a closed agent input must give EPIPE, not end the test
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    stdin_r_ = in[0];
    stdout_w_ = out[1];
    conn = acp::AcpConnection::over_streams(ex, boost::asio::posix::stream_descriptor(ex, in[1]),
                                           boost::asio::posix::stream_descriptor(ex, out[0]), std::nullopt);
  }
  ~PipeAgent() {
    conn.reset();
    close_input();
    close_output();
  }
  PipeAgent(const PipeAgent&) = delete;
  PipeAgent& operator=(const PipeAgent&) = delete;

  // The next line the broker wrote, without its "\n"; nullopt after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stdin_r_ < 0) return std::nullopt;
      pollfd p{stdin_r_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(stdin_r_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Everything written so far, as raw bytes (waits `settle` first).
  std::string pending_bytes(std::chrono::milliseconds settle) {
    if (auto l = read_line(settle)) return *l + "\n" + buf_;
    return buf_;
  }
  // One line from the agent to the broker.
  void say(std::string_view line) {
    std::string l(line);
    l += '\n';
    if (::write(stdout_w_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
  }
  // The agent stops reading: writes to it fail.
  void close_input() {
    if (stdin_r_ >= 0) ::close(std::exchange(stdin_r_, -1));
  }
  // The agent's output ends.
  void close_output() {
    if (stdout_w_ >= 0) ::close(std::exchange(stdout_w_, -1));
  }

  std::shared_ptr<acp::AcpConnection> conn;

 private:
  int stdin_r_ = -1, stdout_w_ = -1;
  std::string buf_;
};

// Records permission requests and forwarded updates; answers permissions with
// `answer` (which may throw) or, when unset, by the interface's default.
class RelayAdapter : public chat::testing::RecordingAdapter {
 public:
  std::function<boost::json::value(const boost::json::value& params)> answer;
  // Called while a permission request is being decided.
  std::function<void()> on_request;
  int fail_forwards = 0;

  Task<boost::json::value> request_agent_permission(const chat::ChannelRef& channel, bool relay_required,
                                                    boost::json::value params) override {
    record("permission", channel.channel_id, base::json::to_sorted_json(params));
    if (on_request) on_request();
    if (!answer) co_return co_await ChatAdapter::request_agent_permission(channel, relay_required, std::move(params));
    co_return answer(params);
  }
  Task<void> forward_agent_update(const chat::ChannelRef& channel, boost::json::value update) override {
    record("forward", channel.channel_id, base::json::to_sorted_json(update));
    if (take_failure(fail_forwards)) throw base::Error("forward refused");
    co_return;
  }
};

inline acp::JsonRpcMessage message(std::string_view json_line) {
  auto m = acp::read_message(json_line);
  if (!m) throw std::runtime_error("unreadable test message");
  return *m;
}

}  // namespace velmar::core::reactions::testing
