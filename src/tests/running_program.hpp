// `velmar run` as the end-to-end tests start it: a home (its own, or an
// earlier program's, which makes it that one restarted), a free loopback
// port, its log (its standard output, kept and passed on) and an end that
// expects a clean exit.
#pragma once

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/process/child.hpp"
#include "test/support/free_port.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// What every child of these tests gets: HOME, PATH and the sanitizers'
// options.
inline Env tests_env(const test::TempDir& home) {
  Env env{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) env.emplace_back(pass, v);
  }
  return env;
}

class RunningProgram {
 public:
  explicit RunningProgram(std::shared_ptr<test::TempDir> home = std::make_shared<test::TempDir>())
      : home_(std::move(home)), port_(test::free_loopback_port()) {}
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() {
    if (!child_) return;
    const auto status = stop();
    EXPECT_TRUE(status && status->success()) << (status ? status->to_string() : "still running after 30 s");
  }

  // `velmar run --config config` with the tests' environment, "/acp"'s
  // bind on the port, the info log and `extra`, whose entries replace those
  // of the same name (the program would read the first of two).
  void start(const std::string& config, Env extra) {
    auto env = tests_env(*home_);
    env.emplace_back("GATEWAY_LISTEN", "127.0.0.1:" + std::to_string(port_));
    env.emplace_back("VELMAR_LOG", "velmar=info");
    for (auto& e : extra) {
      std::erase_if(env, [&](const auto& given) { return given.first == e.first; });
      env.push_back(std::move(e));
    }
    base::process::Command cmd{VELMAR_PROGRAM, {"run", "--config", config}, env, home_->path()};
    cmd.out = base::process::Stdio::Pipe;
    child_.emplace(base::process::Child::spawn(rt_.executor(), cmd));
    base::async::spawn(rt_.executor(), drain(std::move(*child_->take_stdout()), log_), "velmar log");
  }
  // SIGTERM and the exit status (none after 30 s, when the group is killed).
  std::optional<base::process::ExitStatus> stop() {
    child_->signal(SIGTERM);
    auto waited = rt_.block_on(wait_for(*child_, std::chrono::seconds(30)));
    if (!waited) child_->signal_group(SIGKILL);
    child_.reset();
    return waited;
  }

  // The exit status once the program ends by itself within `limit`; then it
  // is not stopped again. None while it still runs.
  std::optional<base::process::ExitStatus> exited_within(std::chrono::seconds limit) {
    auto waited = rt_.block_on(wait_for(*child_, limit));
    if (waited) child_.reset();
    return waited;
  }

  const test::TempDir& home() const { return *home_; }
  pid_t pid() const { return child_->pid(); }
  std::shared_ptr<test::TempDir> shared_home() const { return home_; }
  base::async::Runtime& runtime() { return rt_; }
  // What the program has logged so far.
  std::string log() const {
    std::lock_guard lock(log_->mutex);
    return log_->text;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/acp"; }

  // Whether "/health" answers "ok" within 30 s.
  bool healthy() {
    using namespace std::chrono_literals;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      try {
        base::http::Request req;
        req.url = origin() + "/health";
        req.timeout = 2s;
        base::http::Client c(rt_.executor());
        if (rt_.block_on(c.fetch(std::move(req))).body == "ok") return true;
      } catch (...) {
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // `c`'s exit status, or none after `limit`.
  static boost::asio::awaitable<std::optional<base::process::ExitStatus>> wait_for(base::process::Child& c,
                                                                                   std::chrono::seconds limit) {
    try {
      co_return co_await base::async::with_timeout(c.wait(), limit);
    } catch (const base::async::TimeoutError&) {
      co_return std::nullopt;
    }
  }

 private:
  struct Log {
    std::mutex mutex;
    std::string text;
  };
  static boost::asio::awaitable<void> drain(boost::asio::posix::stream_descriptor out, std::shared_ptr<Log> log) {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await out.async_read_some(boost::asio::buffer(buf),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
      if (n > 0) {
        std::cout.write(buf.data(), static_cast<std::streamsize>(n));
        std::lock_guard lock(log->mutex);
        log->text.append(buf.data(), n);
      }
      if (ec) co_return;
    }
  }

  base::async::Runtime rt_{2};
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<test::TempDir> home_;
  std::uint16_t port_;
  std::optional<base::process::Child> child_;
};

}  // namespace velmar::app::testing
