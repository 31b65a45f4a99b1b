// A Bridge running on a Runtime over two pipes, and the raw client end of
// those pipes for the test thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "core/src/acp/bridge/bridge.hpp"

namespace velmar::core::bridge::testing {

// The client's ends: lines written to the bridge's input, lines read from its output.
class PipeClient {
 public:
  PipeClient(int to_bridge, int from_bridge) : to_(to_bridge), from_(from_bridge) {}
  ~PipeClient() {
    close_input();
    if (from_ >= 0) ::close(from_);
  }
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  void send(const std::string& text) {
    std::string line = text;
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    write_raw(line);
  }
  void write_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(to_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  // The next output line (without "\n"), or nullopt after `limit` or at the end.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next output line parsed as a JSON object.
  boost::json::object next_object(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto line = next_line(limit);
    if (!line) {
      ADD_FAILURE() << "no output line";
      return {};
    }
    return boost::json::parse(*line).as_object();
  }
  // True when nothing is written within `limit`.
  bool quiet_for(std::chrono::milliseconds limit) {
    if (!buf_.empty()) return false;
    pollfd p{from_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 0;
  }

 private:
  int to_, from_;
  std::string buf_;
};

// Runs a Bridge until its input ends; `result()` is its outcome: nullopt on
// success, else the error's one-line text.
class BridgeRun {
 public:
  BridgeRun(base::async::Runtime& rt, std::string arn, std::string region, std::string command, BridgeOptions options) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw base::Error("pipe failed");
    client_ = std::make_unique<PipeClient>(in[1], out[0]);
    auto ex = rt.executor();
    bridge_ = std::make_unique<Bridge>(ex, std::move(arn), std::move(region), std::move(command), fd_line_reader(ex, in[0]),
                                       fd_line_writer(ex, out[1]), std::move(options));
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    result_ = done->get_future();
    boost::asio::co_spawn(ex, bridge_->run(), [done](std::exception_ptr e) {
      if (!e) {
        done->set_value(std::nullopt);
        return;
      }
      done->set_value(base::error_from(e).one_line());
    });
  }
  ~BridgeRun() {
    client_->close_input();
    if (result_.valid()) result_.wait_for(std::chrono::seconds(10));
  }

  PipeClient& client() { return *client_; }
  Bridge& bridge() { return *bridge_; }
  // Waits for run() to end.
  std::optional<std::string> result(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (result_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the bridge did not end";
      return "did not end";
    }
    return result_.get();
  }

 private:
  std::unique_ptr<PipeClient> client_;
  std::unique_ptr<Bridge> bridge_;
  std::future<std::optional<std::string>> result_;
};

}  // namespace velmar::core::bridge::testing
