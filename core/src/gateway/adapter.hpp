// GatewayAdapter: the ChatAdapter of one remote gateway connection. Every
// output operation becomes one GatewayReply text frame on the connection's
// writer; the waiting ones register a reply slot in the pending-response map
// before the frame leaves and wait a bounded time for the read loop to hand
// them the GatewayResponse with their request id.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/src/chat/chat_adapter.hpp"
#include "core/src/gateway/connection.hpp"
#include "core/src/gateway/timings.hpp"

namespace velmar::core::gateway {

// The fallback message id when the gateway gives none.
inline constexpr std::string_view kSentId = "gw_sent";

struct GatewayAdapterSettings {
  std::string platform;
  bool streaming = false;
  bool streaming_placeholder = true;
  bool telegram_rich_messages = true;
};

// "req_" + a fresh UUID v4.
std::string new_request_id();

class GatewayAdapter final : public chat::ChatAdapter {
 public:
  GatewayAdapter(GatewayAdapterSettings settings, WriterPtr writer, PendingPtr pending);
  GatewayAdapter(GatewayAdapterSettings settings, WriterPtr writer, PendingPtr pending, GatewayTimings timings);

  std::string platform() const override { return settings_.platform; }
  std::size_t message_limit() const override { return 4096; }
  chat::Task<chat::MessageRef> send_message(const chat::ChannelRef& channel, std::string_view text) override;
  chat::Task<chat::MessageRef> send_terminal_message(const chat::ChannelRef& channel, std::string_view text,
                                                     std::optional<std::string> outcome) override;
  chat::Task<chat::ChannelRef> create_thread(const chat::ChannelRef& channel, const chat::MessageRef& trigger,
                                             std::string_view title) override;
  chat::Task<void> add_reaction(const chat::MessageRef& message, std::string_view emoji) override;
  chat::Task<void> remove_reaction(const chat::MessageRef& message, std::string_view emoji) override;
  chat::Task<void> edit_message(const chat::MessageRef& message, std::string_view text) override;
  chat::Task<chat::MessageRef> send_message_with_reply(const chat::ChannelRef& channel, std::string_view text,
                                                       std::string_view quoted_id) override;
  chat::Task<void> delete_message(const chat::MessageRef& message) override;
  bool renders_native_tables(std::string_view platform) const override;
  bool use_streaming(bool) const override { return settings_.streaming; }
  bool show_streaming_placeholder() const override { return settings_.streaming_placeholder; }

  const WriterPtr& writer() const noexcept { return writer_; }
  const PendingPtr& pending() const noexcept { return pending_; }

 private:
  chat::Task<chat::MessageRef> send_gateway_reply(chat::ChannelRef channel, std::string text,
                                                  std::optional<std::string> quoted, std::optional<std::string> outcome);
  // A message operation without a wait (reactions, deletions, plain edits).
  chat::Task<void> send_untracked(const chat::MessageRef& message, std::string command, std::string text);
  chat::Task<std::shared_ptr<ReplySlot>> register_wait(std::string id);
  chat::Task<void> remove_wait(std::string id);
  // Sends; on a failure removes the entry (under the writer lock still held) and rethrows.
  chat::Task<void> send_tracked(std::string frame, std::optional<std::string> id);

  GatewayAdapterSettings settings_;
  WriterPtr writer_;
  PendingPtr pending_;
  GatewayTimings timings_;
};

}  // namespace velmar::core::gateway
