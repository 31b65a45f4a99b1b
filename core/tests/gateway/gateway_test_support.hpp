// Shared pieces of the gateway tests: a frame sink that records every frame
// and may answer waiting ones, and a runner for coroutines on a Runtime.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "core/src/gateway/connection.hpp"
#include "core/src/trust/trust.hpp"

namespace velmar::core::gateway::testing {

// Records frames; `answer` (when set) gives the response to a frame that
// carries a request id, or nullopt for none. The answer is routed after the
// send returns, as a gateway would.
class RecordingSink final : public FrameSink {
 public:
  boost::asio::awaitable<void> send_text(std::string text) override {
    {
      std::lock_guard lock(mu_);
      frames_.push_back(text);
      if (fail_) throw base::Error("WebSocket send failed");
    }
    if (answer && pending) {
      auto v = boost::json::parse(text);
      if (const auto* id = v.as_object().if_contains("request_id")) {
        if (auto resp = answer(std::string(id->as_string()), v)) {
          auto ex = co_await boost::asio::this_coro::executor;
          base::async::spawn(ex, route(pending, std::move(*resp)), "test response");
        }
      }
    }
  }
  std::vector<std::string> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  void fail(bool on) {
    std::lock_guard lock(mu_);
    fail_ = on;
  }

  std::function<std::optional<GatewayResponse>(const std::string& request_id, const boost::json::value& frame)> answer;
  PendingPtr pending;

 private:
  static boost::asio::awaitable<void> route(PendingPtr p, GatewayResponse r) { co_await route_response(p, std::move(r)); }
  mutable std::mutex mu_;
  std::vector<std::string> frames_;
  bool fail_ = false;
};

// Captures log lines for a test's lifetime.
class LogCapture {
 public:
  LogCapture() {
    base::log::init(base::log::Options{base::log::Sink::Stdout, false, std::string("velmar=debug")});
    // No reallocation while the sink appends and a test reads.
    lines_.reserve(200000);
    base::log::set_capture(&lines_);
  }
  ~LogCapture() { base::log::set_capture(nullptr); }
  bool has(std::string_view needle) const {
    for (std::size_t i = 0; i < base::log::captured_count(); ++i) {
      if (i < lines_.size() && lines_[i].find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    const std::size_t total = base::log::captured_count();
    for (std::size_t i = 0; i < total && i < lines_.size(); ++i) {
      if (lines_[i].find(needle) != std::string::npos) ++n;
    }
    return n;
  }
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!has(needle)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::vector<std::string> lines_;
};

template <class F>
auto run_on(base::async::Runtime& rt, F body) {
  return rt.block_on(boost::asio::co_spawn(rt.executor(), body(), boost::asio::use_awaitable));
}

// Trust that lets every user in.
inline trust::TrustConfig open_trust() {
  trust::TrustConfig t;
  t.allow_all_users = true;
  return t;
}

}  // namespace velmar::core::gateway::testing
