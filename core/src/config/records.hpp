// The descriptor tables of the configuration records, for the readers that
// need one record on its own (the user cron file reads CronJobConfig entries;
// the platform sections reuse the enumeration readers).
#pragma once

#include "core/src/config/config.hpp"
#include "core/src/config/reader.hpp"

namespace velmar::core::config {

// Reads the root record from a parsed document (no loading-time checks);
// with `skipped`, the keys the records skipped are added to it.
Config read_config(const toml::table& root, std::vector<UnknownKey>* skipped = nullptr);

const RecordReader<CronJobConfig>& cron_job_record();
const RecordReader<CronConfig>& cron_record();

// A string kept as a Secret (it never formats).
Reader<base::log::Secret> secret_string();
Reader<MessageProcessingMode> message_processing_mode();
Reader<ToolDisplay> tool_display();
Reader<TableMode> table_mode();
Reader<OnFailure> on_failure();
Reader<AgentCoreCancelStrategy> cancel_strategy();

// The platform sections (platforms.cpp).
const RecordReader<DiscordConfig>& discord_record();
const RecordReader<SlackConfig>& slack_record();
const RecordReader<GatewayConfig>& gateway_record();
const RecordReader<TelegramConfig>& telegram_record();
const RecordReader<LineConfig>& line_record();
const RecordReader<LineWorksConfig>& lineworks_record();
const RecordReader<WecomConfig>& wecom_record();
const RecordReader<GoogleChatConfig>& googlechat_record();
const RecordReader<TeamsConfig>& teams_record();
const RecordReader<FeishuConfig>& feishu_record();

}  // namespace velmar::core::config
