// The chat-platform sections of `Config`. For now they hold only what loading
// itself checks (the dispatcher limits of the Discord, Slack and gateway
// sections); the platform configuration work fills in their keys, their
// environment fallbacks and their trust settings, reusing the record reader.
#pragma once

#include <cstdint>

namespace velmar::core::config {

// How one conversation's messages are queued by its dispatcher.
enum class MessageProcessingMode : std::uint8_t { PerMessage, PerThread, PerLane };

struct DiscordConfig {
  MessageProcessingMode message_processing_mode = MessageProcessingMode::PerMessage;
  std::uint64_t max_buffered_messages = 10;
  std::uint64_t max_batch_tokens = 24000;
  friend bool operator==(const DiscordConfig&, const DiscordConfig&) = default;
};

struct SlackConfig {
  MessageProcessingMode message_processing_mode = MessageProcessingMode::PerMessage;
  std::uint64_t max_buffered_messages = 10;
  std::uint64_t max_batch_tokens = 24000;
  friend bool operator==(const SlackConfig&, const SlackConfig&) = default;
};

struct GatewayConfig {
  MessageProcessingMode message_processing_mode = MessageProcessingMode::PerMessage;
  std::uint64_t max_buffered_messages = 10;
  std::uint64_t max_batch_tokens = 24000;
  friend bool operator==(const GatewayConfig&, const GatewayConfig&) = default;
};

struct TelegramConfig {
  friend bool operator==(const TelegramConfig&, const TelegramConfig&) = default;
};
struct LineConfig {
  friend bool operator==(const LineConfig&, const LineConfig&) = default;
};
struct LineWorksConfig {
  friend bool operator==(const LineWorksConfig&, const LineWorksConfig&) = default;
};
struct WecomConfig {
  friend bool operator==(const WecomConfig&, const WecomConfig&) = default;
};
struct GoogleChatConfig {
  friend bool operator==(const GoogleChatConfig&, const GoogleChatConfig&) = default;
};
struct TeamsConfig {
  friend bool operator==(const TeamsConfig&, const TeamsConfig&) = default;
};
struct FeishuConfig {
  friend bool operator==(const FeishuConfig&, const FeishuConfig&) = default;
};

}  // namespace velmar::core::config
