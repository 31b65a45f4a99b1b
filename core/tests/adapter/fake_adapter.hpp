// A recording ChatAdapter for turn tests: every call is recorded in order,
// the capability answers are fields, and any operation can be made to fail
// (always, or on its n-th call).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "core/src/chat/chat_adapter.hpp"

namespace velmar::core::adapter::testing {

struct Call {
  std::string op;
  std::string text;        // the text argument, or the update's JSON
  std::string message_id;  // the message the call acted on or produced
  std::string extra;       // reply-to id, stop reason, error text
};

class FakeAdapter : public chat::ChatAdapter {
 public:
  std::string name = "fake";
  std::size_t limit = 2000;
  bool streaming = false;
  bool native = false;
  bool assistant_status = false;
  bool placeholder = true;
  bool relay_required = false;
  bool native_tables = false;

  // op name -> call numbers (1-based) that fail; 0 means every call.
  void fail(const std::string& op, int nth = 0) {
    std::lock_guard l(mu_);
    failures_[op].insert(nth);
  }

  std::vector<Call> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<Call> calls_of(const std::string& op) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.op == op) out.push_back(c);
    return out;
  }
  // Operation names in call order, reactions left out.
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (auto& c : calls())
      if (c.op != "add_reaction" && c.op != "remove_reaction") out.push_back(c.op);
    return out;
  }

  std::string platform() const override { return name; }
  std::size_t message_limit() const override { return limit; }
  bool use_streaming(bool other_bot_present) const override { return streaming && !other_bot_present; }
  bool uses_native_streaming(bool) const override { return native; }
  bool uses_assistant_status() const override { return assistant_status; }
  bool show_streaming_placeholder() const override { return placeholder; }
  bool renders_native_tables(std::string_view) const override { return native_tables; }

  chat::Task<chat::MessageRef> send_message(const chat::ChannelRef& channel, std::string_view text) override {
    auto id = next_id();
    record("send_message", text, id);
    co_return chat::MessageRef{channel, id};
  }
  chat::Task<chat::MessageRef> send_message_with_reply(const chat::ChannelRef& channel, std::string_view text,
                                                       std::string_view reply_to) override {
    auto id = next_id();
    record("send_message_with_reply", text, id, std::string(reply_to));
    co_return chat::MessageRef{channel, id};
  }
  chat::Task<chat::MessageRef> send_terminal_message(const chat::ChannelRef& channel, std::string_view text,
                                                     std::optional<std::string> stop) override {
    auto id = next_id();
    record("send_terminal_message", text, id, stop.value_or("<none>"));
    co_return chat::MessageRef{channel, id};
  }
  chat::Task<chat::ChannelRef> create_thread(const chat::ChannelRef& channel, const chat::MessageRef&,
                                             std::string_view name) override {
    record("create_thread", name, "");
    co_return channel;
  }
  chat::Task<void> add_reaction(const chat::MessageRef& m, std::string_view emoji) override {
    record("add_reaction", emoji, m.message_id);
    co_return;
  }
  chat::Task<void> remove_reaction(const chat::MessageRef& m, std::string_view emoji) override {
    record("remove_reaction", emoji, m.message_id);
    co_return;
  }
  chat::Task<void> edit_message(const chat::MessageRef& m, std::string_view text) override {
    record("edit_message", text, m.message_id);
    co_return;
  }
  chat::Task<void> delete_message(const chat::MessageRef& m) override {
    record("delete_message", "", m.message_id);
    co_return;
  }
  chat::Task<chat::MessageRef> stream_begin(const chat::ChannelRef& channel,
                                            std::optional<chat::StreamRecipient> r) override {
    auto id = next_id();
    record("stream_begin", r ? r->user_id + "/" + r->team_id : std::string(), id);
    co_return chat::MessageRef{channel, id};
  }
  chat::Task<void> stream_append(const chat::MessageRef& m, std::string_view text) override {
    record("stream_append", text, m.message_id);
    co_return;
  }
  chat::Task<void> stream_finish(const chat::MessageRef& m, std::string_view text) override {
    record("stream_finish", text, m.message_id);
    co_return;
  }
  chat::Task<void> set_status(const chat::ChannelRef&, std::string_view status) override {
    record("set_status", status, "");
    co_return;
  }
  chat::Task<void> forward_agent_update(const chat::ChannelRef&, boost::json::value update) override {
    record("forward_agent_update", boost::json::serialize(update), "");
    co_return;
  }
  chat::Task<void> fail_agent_turn(const chat::ChannelRef&, std::string_view text, std::string_view error,
                                   std::optional<boost::json::value> data) override {
    record("fail_agent_turn", text, "", std::string(error) + (data ? " | " + boost::json::serialize(*data) : ""));
    co_return;
  }
  chat::Task<bool> agent_permission_relay_required(const chat::ChannelRef&) override {
    record("agent_permission_relay_required", "", "");
    co_return relay_required;
  }
  chat::Task<boost::json::value> request_agent_permission(const chat::ChannelRef& channel, bool relay,
                                                          boost::json::value params) override {
    record("request_agent_permission", boost::json::serialize(params), "");
    co_return co_await ChatAdapter::request_agent_permission(channel, relay, std::move(params));
  }

 private:
  std::string next_id() { return "m" + std::to_string(++ids_); }
  void record(const std::string& op, std::string_view text, std::string id, std::string extra = {}) {
    std::lock_guard l(mu_);
    calls_.push_back(Call{op, std::string(text), std::move(id), std::move(extra)});
    int n = ++counts_[op];
    auto it = failures_.find(op);
    if (it != failures_.end() && (it->second.count(0) || it->second.count(n)))
      throw base::Error(op + " failed (fake)");
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::set<int>> failures_;
  std::map<std::string, int> counts_;
  std::atomic<int> ids_{0};
};

}  // namespace velmar::core::adapter::testing
