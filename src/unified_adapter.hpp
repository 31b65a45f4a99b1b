// UnifiedGatewayAdapter: the ChatAdapter of every turn that began on a
// webhook platform or at an ACP client. Each operation becomes one or two
// replies, held in memory and handed by `dispatch_reply_with_error` to the
// reply code of the reply's platform; nothing comes back, so message and
// thread ids are made up here. Shared by all turns; its operations take no
// lock of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/time/clock.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/registration.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::app {

// The public origin of the LINE Messaging API.
inline constexpr std::string_view kLineApiBase = "https://api.line.me";
inline constexpr std::string_view kUnifiedLogTarget = "velmar::unified_adapter";
inline constexpr std::string_view kRelayRegistryUnavailable = "ACP permission relay registry is unavailable";

// "unified_" and the nanoseconds since the Unix epoch in lower-case hex
// without leading zeros; "unified_0" before the epoch.
std::string unified_message_id(base::time::SystemTime now);

class UnifiedGatewayAdapter final : public core::chat::ChatAdapter {
 public:
  UnifiedGatewayAdapter(std::shared_ptr<const gateway::lib::AppState> state,
                        std::shared_ptr<const gateway::lib::Registrations> registrations);
  // Test seams: the clock of the message ids (it must outlive the adapter)
  // and the LINE API origin handed to the LINE reply code.
  UnifiedGatewayAdapter(std::shared_ptr<const gateway::lib::AppState> state,
                        std::shared_ptr<const gateway::lib::Registrations> registrations,
                        const base::time::Clock& clock, std::string line_api_base);

  // The reply to the channel's origin event (empty without one); copies
  // every text it uses.
  static gateway::schema::GatewayReply build_reply(const core::chat::ChannelRef& channel, std::string_view text,
                                                   std::optional<std::string_view> command,
                                                   std::optional<std::string_view> quoted_message_id);

  // Hands the reply to its platform's reply code, matched exactly by name,
  // and waits for it. An unknown platform gets one WARN line; a platform that
  // is not configured drops the reply silently. Never fails.
  core::chat::Task<void> dispatch_reply_with_error(const gateway::schema::GatewayReply& reply,
                                                   std::optional<boost::json::value> error_data) const;

  std::string platform() const override { return "unified"; }
  std::size_t message_limit() const override { return 4096; }
  core::chat::Task<core::chat::MessageRef> send_message(const core::chat::ChannelRef& channel,
                                                        std::string_view text) override;
  // An ACP client's turn ends with the agent's stop reason ("finish_turn:"
  // and the reason, which the reply writer reads back); every other
  // platform gets a plain message.
  core::chat::Task<core::chat::MessageRef> send_terminal_message(const core::chat::ChannelRef& channel,
                                                                 std::string_view text,
                                                                 std::optional<std::string> stop_reason) override;
  core::chat::Task<core::chat::ChannelRef> create_thread(const core::chat::ChannelRef& channel,
                                                         const core::chat::MessageRef& trigger,
                                                         std::string_view title) override;
  core::chat::Task<void> add_reaction(const core::chat::MessageRef& message, std::string_view emoji) override;
  core::chat::Task<void> remove_reaction(const core::chat::MessageRef& message, std::string_view emoji) override;
  core::chat::Task<void> edit_message(const core::chat::MessageRef& message, std::string_view text) override;
  core::chat::Task<core::chat::MessageRef> send_message_with_reply(const core::chat::ChannelRef& channel,
                                                                   std::string_view text,
                                                                   std::string_view quoted_id) override;
  core::chat::Task<void> forward_agent_update(const core::chat::ChannelRef& channel,
                                              boost::json::value update) override;
  core::chat::Task<void> fail_agent_turn(const core::chat::ChannelRef& channel, std::string_view text,
                                         std::string_view error,
                                         std::optional<boost::json::value> error_data) override;
  core::chat::Task<bool> agent_permission_relay_required(const core::chat::ChannelRef& channel) override;
  core::chat::Task<boost::json::value> request_agent_permission(const core::chat::ChannelRef& channel,
                                                                bool relay_required,
                                                                boost::json::value params) override;
  bool renders_native_tables(std::string_view platform) const override;
  bool use_streaming(bool other_bot_present) const override;
  bool show_streaming_placeholder() const override { return false; }

  const std::shared_ptr<gateway::lib::ReactionMap>& reactions() const noexcept { return reactions_; }

 private:
  core::chat::Task<void> dispatch_plain(gateway::schema::GatewayReply reply) const;
  core::chat::Task<void> dispatch_to_message(const core::chat::MessageRef& message, std::string_view text,
                                             std::string_view command) const;

  std::shared_ptr<const gateway::lib::AppState> state_;
  std::shared_ptr<gateway::lib::ReactionMap> reactions_;
  std::shared_ptr<const gateway::lib::Registrations> registrations_;
  const base::time::Clock* clock_;
  std::string line_api_base_;
};

}  // namespace velmar::app
