// A DispatchTarget for tests: records every operation, answers as the test
// sets it up, and can hold turns until the test lets them go.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/bounded_channel.hpp"
#include "base/error/error.hpp"
#include "base/time/clock.hpp"
#include "core/src/acp/errors.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/src/reactions/status_reactions.hpp"

namespace velmar::core::dispatch::testing {

// Stands in for the real target behind a dispatcher: session and turn calls are appended to lists
// under one mutex, and the answers come from public fields the test sets. A turn is recorded
// before it waits or fails, so a test can see one that is still held. Readers get copies of the
// lists, so they can look while work goes on in another thread. Fields that are neither locked nor
// atomic, such as hold and start_error, have to be set before the calls that read them.
struct Turn {
  std::string session_key;
  std::vector<std::string> texts;  // the text blocks in order; "<image>" for others
  chat::ChannelRef reply;
  bool other_bot_present = false;
  std::optional<chat::StreamRecipient> recipient;
  bool marker_suppressed = false;
  std::string adapter_platform;
};

struct Ensure {
  std::string session_key;
  std::optional<std::string> working_dir;
  std::size_t mcp_servers = 0;
  bool has_meta = false;
};

class FakeTarget final : public DispatchTarget {
 public:
  const config::ReactionsConfig& reactions_config() const override { return reactions; }
  config::StringMap workspace_aliases() const override { return aliases; }
  std::string bot_home() const override { return home; }
  // A null clock_ falls back to the real clock. A clock set here is not owned and must outlive its
  // use.
  const base::time::Clock& clock() const override { return clock_ ? *clock_ : base::time::real_clock(); }

  Task<bool> ensure_session(std::string key, std::optional<std::string> working_dir,
                            std::vector<boost::json::value> mcp_servers,
                            std::optional<boost::json::value> meta) override {
    {
      std::lock_guard lock(mu_);
      ensures_.push_back(Ensure{key, working_dir, mcp_servers.size(), meta.has_value()});
    }
    // The call is already recorded, so a session that fails to start still shows up in ensures().
    if (start_error) throw *start_error;
    co_return fresh.load();
  }
  Task<void> reset_session(std::string key) override {
    std::lock_guard lock(mu_);
    resets_.push_back(key);
    co_return;
  }
  Task<bool> stopped_since(std::string, base::time::SteadyTime since) override {
    // The key is ignored, so one stop_time serves all sessions. A stop exactly at since counts,
    // and no stop_time gives false.
    co_return stop_time && *stop_time >= since;
  }
  Task<void> stream_prompt_blocks(chat::ChatAdapterPtr adapter, std::string key, std::vector<acp::ContentBlock> blocks,
                                  chat::ChannelRef reply, std::shared_ptr<reactions::StatusReactionController>,
                                  bool other_bot_present, std::optional<chat::StreamRecipient> recipient,
                                  bool marker_suppressed) override {
    Turn t{key, {}, reply, other_bot_present, recipient, marker_suppressed, adapter->platform()};
    for (const auto& b : blocks) {
      if (const auto* tb = std::get_if<acp::TextBlock>(&b.block))
        t.texts.push_back(tb->text);
      else
        t.texts.push_back("<image>");
    }
    {
      std::lock_guard lock(mu_);
      turns_.push_back(std::move(t));
    }
    ++running;
    // Lowers running on every way out of the turn: a normal end, a thrown error, or a held
    // coroutine that is destroyed.
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{running};
    // The lock is released by now, so turns() keeps working while the turn waits. One value from
    // the gate lets one turn go on.
    if (hold) co_await gate->receive();
    // Comes after the hold, so a test can keep a turn open first and then have it fail.
    if (fail_turns) throw base::Error("turn broke", {"deep cause"});
  }

  // Lets one held turn go on.
  void release(int n = 1) {
    for (int i = 0; i < n; ++i) (void)gate->try_send(1);
  }
  std::vector<Turn> turns() const {
    std::lock_guard lock(mu_);
    return turns_;
  }
  std::vector<Ensure> ensures() const {
    std::lock_guard lock(mu_);
    return ensures_;
  }
  std::vector<std::string> resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }
  // Polls every 2 ms and blocks the calling thread, so the turns need another thread to arrive on.
  // True once at least n are recorded, false when the limit passes first.
  bool wait_turns(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (turns().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  config::ReactionsConfig reactions;
  config::StringMap aliases;
  std::string home = "/nonexistent-home";
  std::atomic<bool> fresh{false};
  std::optional<acp::SessionStartError> start_error;
  std::optional<base::time::SteadyTime> stop_time;
  bool hold = false;
  bool fail_turns = false;
  std::atomic<int> running{0};
  const base::time::Clock* clock_ = nullptr;

 private:
  mutable std::mutex mu_;
  std::vector<Turn> turns_;
  std::vector<Ensure> ensures_;
  std::vector<std::string> resets_;
  std::shared_ptr<base::async::BoundedChannel<int>> gate = std::make_shared<base::async::BoundedChannel<int>>(1000);
};

}  // namespace velmar::core::dispatch::testing
