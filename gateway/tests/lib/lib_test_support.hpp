// Shared by the gateway library's tests: captured log lines, a scope that
// clears every variable `from_env` reads, and present adapter slots.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::lib::testing {

class LogCapture {
 public:
  LogCapture() {
    base::log::init(base::log::Options{base::log::Sink::Stdout, false, std::string("velmar=debug")});
    lines_.reserve(10000);
    base::log::set_capture(&lines_);
  }
  ~LogCapture() { base::log::set_capture(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    const std::size_t total = base::log::captured_count();
    for (std::size_t i = 0; i < total && i < lines_.size(); ++i) {
      if (lines_[i].find(needle) != std::string::npos) out.push_back(lines_[i]);
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// Every variable of `from_env` and the status page, unset for the scope.
class CleanEnv {
 public:
  CleanEnv() {
    for (const char* name : {"TELEGRAM_BOT_TOKEN", "TELEGRAM_SECRET_TOKEN", "TELEGRAM_RICH_MESSAGES",
                             "TELEGRAM_TRUSTED_SOURCE_ONLY", "TELEGRAM_STREAMING", "TELEGRAM_WEBHOOK_PATH",
                             "LINE_CHANNEL_SECRET", "LINE_CHANNEL_ACCESS_TOKEN", "LINE_WEBHOOK_PATH",
                             "TEAMS_WEBHOOK_PATH", "GOOGLE_CHAT_ENABLED", "GOOGLE_CHAT_SA_KEY_JSON",
                             "GOOGLE_CHAT_SA_KEY_FILE", "GOOGLE_CHAT_ACCESS_TOKEN", "GOOGLE_CHAT_AUDIENCE",
                             "GOOGLE_CHAT_WEBHOOK_PATH", "VELMAR_RUNTIME_LABEL", "VELMAR_RUNTIME_VERSION"}) {
      vars_.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<test::ScopedEnv>> vars_;
};

// A present adapter slot whose object is never touched: the adapters' types
// belong to their platforms, and the state only tests their presence.
template <class Adapter>
std::shared_ptr<Adapter> present_slot() {
  static int marker = 0;
  auto owner = std::shared_ptr<int>(&marker, [](int*) {});
  return std::shared_ptr<Adapter>(owner, reinterpret_cast<Adapter*>(&marker));
}

}  // namespace velmar::gateway::lib::testing
