// A ChatAdapter for tests: implements the operations every adapter must
// supply, records every call it receives (defaults included, since they
// forward to these), and fails or answers as a test sets it up.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/error/error.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "test/support/eventually.hpp"

namespace velmar::core::chat::testing {

struct Call {
  std::string op;       // "send", "edit", "add", "remove", "forward", "permission", ...
  std::string target;   // channel id or message id
  std::string text;     // text, emoji, or the JSON of an update / params

  friend bool operator==(const Call&, const Call&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.op << "(" << c.target << ", " << c.text << ")";
}

class RecordingAdapter : public ChatAdapter {
 public:
  std::string platform() const override { return "test"; }
  std::size_t message_limit() const override { return 2000; }

  Task<MessageRef> send_message(const ChannelRef& channel, std::string_view text) override {
    const std::size_t n = record("send", channel.channel_id, text);
    if (take_failure(fail_sends)) throw base::Error("send refused");
    co_return MessageRef{channel, "m" + std::to_string(n)};
  }
  Task<ChannelRef> create_thread(const ChannelRef& channel, const MessageRef&, std::string_view name) override {
    record("create_thread", channel.channel_id, name);
    ChannelRef t = channel;
    t.thread_id = "t1";
    co_return t;
  }
  Task<void> add_reaction(const MessageRef& message, std::string_view emoji) override {
    record("add", message.message_id, emoji);
    if (take_failure(fail_reactions)) throw base::Error("reaction refused");
    co_return;
  }
  Task<void> remove_reaction(const MessageRef& message, std::string_view emoji) override {
    record("remove", message.message_id, emoji);
    if (take_failure(fail_reactions)) throw base::Error("reaction refused");
    co_return;
  }
  Task<void> edit_message(const MessageRef& message, std::string_view text) override {
    record("edit", message.message_id, text);
    if (take_failure(fail_edits)) throw base::Error("edit refused");
    co_return;
  }
  bool use_streaming(bool) const override { return false; }

  // --- set up by tests (before the calls) ---
  // How many of the next calls of a kind fail (-1: all of them).
  int fail_sends = 0;
  int fail_reactions = 0;
  int fail_edits = 0;

  // --- inspection ---
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> calls_of(std::string_view op) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.op == op) out.push_back(c);
    return out;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  void reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Polls (real time) until `pred` holds; false after `limit`.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return test::eventually(std::move(pred), limit);
  }
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_until([&] { return count() >= n; }, limit);
  }

 protected:
  std::size_t record(std::string op, std::string target, std::string_view text) {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{std::move(op), std::move(target), std::string(text)});
    return calls_.size();
  }
  bool take_failure(int& counter) {
    std::lock_guard lock(mu_);
    if (counter == 0) return false;
    if (counter > 0) --counter;
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace velmar::core::chat::testing
