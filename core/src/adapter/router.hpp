// The one object through which every accepted chat message reaches an agent:
// the session pool, the reaction settings, the table mode, the two turn time
// limits, the trust settings, the workspace aliases and the bot home. Start-up
// builds one, gives it its trust settings and then shares it read-only, so it
// has no lock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/src/acp/protocol.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "core/src/config/config.hpp"
#include "core/src/trust/trust.hpp"

namespace velmar::core::acp {
class SessionPool;
class AcpConnection;
}  // namespace velmar::core::acp
namespace velmar::core::reactions {
class StatusReactionController;
}

namespace velmar::core::adapter {

// Log target of the router and the prompt turn.
inline constexpr std::string_view kLogTarget = "velmar_core::adapter";

// The pacing of a prompt turn and the text it may hold. The two time limits
// come from the [pool] section in whole seconds, the text bound in MiB; tests
// shorten everything here.
struct TurnTimings {
  std::chrono::milliseconds prompt_hard_timeout{1800'000};
  std::chrono::milliseconds liveness_check{30'000};
  // Silence after which a stall warning is logged.
  std::chrono::milliseconds stall_threshold{60'000};
  // After killing a silent agent: how long to wait for it to go, how often to look.
  std::chrono::milliseconds kill_wait{2'000};
  std::chrono::milliseconds kill_poll{20};
  // Native stream appends are at most this frequent.
  std::chrono::milliseconds native_flush{400};
  // The most answer text one turn may hold ([pool] max_turn_text_mib); a
  // turn over it ends with an error and a cancel to its agent.
  std::size_t max_turn_text_bytes = std::size_t{32} << 20;
};

// One prompt turn's inputs.
struct PromptRequest {
  chat::ChatAdapterPtr adapter;
  std::string session_key;
  chat::ChannelRef channel;
  std::vector<acp::ContentBlock> blocks;
  std::shared_ptr<reactions::StatusReactionController> reactions;
  std::optional<chat::StreamRecipient> recipient;
  bool other_bot_present = false;
  // The caller restores the session and retries once on SessionGone.
  bool first_attempt = true;
  // Ambient turns: an answer that is only the "[NO_REPLY]" marker is not posted.
  bool marker_suppressed = false;
};

class AdapterRouter {
 public:
  AdapterRouter(std::shared_ptr<acp::SessionPool> pool, config::ReactionsConfig reactions, config::TableMode table_mode,
                std::uint64_t prompt_hard_timeout_secs, std::uint64_t liveness_check_secs,
                config::StringMap workspace_aliases, std::string bot_home);

  // Replaces the trust settings; called once, before the router is shared.
  AdapterRouter& with_trust(trust::PlatformTrustConfigs trust);
  // Test seam: the turn's timers.
  AdapterRouter& with_turn_timings(TurnTimings timings);

  trust::Decision gate_incoming(std::string_view platform, std::string_view channel_id, bool is_dm,
                                std::string_view sender_id) const;

  // The prompt of one arrival: the sender context, the text attachments, the
  // message text, then the other (image) blocks, each group in its order.
  static std::vector<acp::ContentBlock> pack_arrival_event(std::string_view sender_json, std::string_view prompt,
                                                           std::vector<acp::ContentBlock> blocks);

  // One prompt turn on the conversation's agent session. Throws SessionGone
  // when the agent no longer holds the session and nothing was shown, and
  // base::Error when the turn could not run or its delivery failed. A failure
  // of the agent itself is shown to the user and is not an error.
  boost::asio::awaitable<void> run_prompt(PromptRequest request) const;
  // The turn on a connection the caller already holds exclusively.
  boost::asio::awaitable<void> run_prompt_on(acp::AcpConnection& conn, PromptRequest request,
                                             std::optional<std::string> instructions_update) const;

  const std::shared_ptr<acp::SessionPool>& pool() const noexcept { return pool_; }
  const config::ReactionsConfig& reactions() const noexcept { return reactions_; }
  config::TableMode table_mode() const noexcept { return table_mode_; }
  const std::string& bot_home() const noexcept { return bot_home_; }
  const config::StringMap& workspace_aliases() const noexcept { return workspace_aliases_; }
  const trust::PlatformTrustConfigs& trust() const noexcept { return trust_; }
  std::chrono::milliseconds prompt_hard_timeout() const noexcept { return timings_.prompt_hard_timeout; }
  std::chrono::milliseconds liveness_check() const noexcept { return timings_.liveness_check; }
  const TurnTimings& turn_timings() const noexcept { return timings_; }

 private:
  // `accepted` ends true when the agent took the prompt (it was written and
  // the session was not lost).
  boost::asio::awaitable<void> run_turn(acp::AcpConnection& conn, PromptRequest request,
                                        std::optional<std::string> instructions_update, bool& accepted) const;

  std::shared_ptr<acp::SessionPool> pool_;
  config::ReactionsConfig reactions_;
  config::TableMode table_mode_;
  TurnTimings timings_;
  trust::PlatformTrustConfigs trust_;
  config::StringMap workspace_aliases_;
  std::string bot_home_;
};

}  // namespace velmar::core::adapter
