#include "core/src/config/records.hpp"

namespace velmar::core::config {

namespace {
template <class R>
std::vector<Field<R>> dispatcher_fields() {
  return {
      defaulted("message_processing_mode", &R::message_processing_mode, message_processing_mode()),
      defaulted("max_buffered_messages", &R::max_buffered_messages, u64()),
      defaulted("max_batch_tokens", &R::max_batch_tokens, u64()),
  };
}
}  // namespace

const RecordReader<DiscordConfig>& discord_record() {
  static const RecordReader<DiscordConfig> record("DiscordConfig", dispatcher_fields<DiscordConfig>());
  return record;
}
const RecordReader<SlackConfig>& slack_record() {
  static const RecordReader<SlackConfig> record("SlackConfig", dispatcher_fields<SlackConfig>());
  return record;
}
const RecordReader<GatewayConfig>& gateway_record() {
  static const RecordReader<GatewayConfig> record("GatewayConfig", dispatcher_fields<GatewayConfig>());
  return record;
}
const RecordReader<TelegramConfig>& telegram_record() {
  static const RecordReader<TelegramConfig> record("TelegramConfig", {});
  return record;
}
const RecordReader<LineConfig>& line_record() {
  static const RecordReader<LineConfig> record("LineConfig", {});
  return record;
}
const RecordReader<LineWorksConfig>& lineworks_record() {
  static const RecordReader<LineWorksConfig> record("LineWorksConfig", {});
  return record;
}
const RecordReader<WecomConfig>& wecom_record() {
  static const RecordReader<WecomConfig> record("WecomConfig", {});
  return record;
}
const RecordReader<GoogleChatConfig>& googlechat_record() {
  static const RecordReader<GoogleChatConfig> record("GoogleChatConfig", {});
  return record;
}
const RecordReader<TeamsConfig>& teams_record() {
  static const RecordReader<TeamsConfig> record("TeamsConfig", {});
  return record;
}
const RecordReader<FeishuConfig>& feishu_record() {
  static const RecordReader<FeishuConfig> record("FeishuConfig", {});
  return record;
}

}  // namespace velmar::core::config
