#include "core/src/config/records.hpp"

#include "base/text/env.hpp"
#include "core/src/config/records_detail.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace velmar::core::config {

namespace {

// Splits at runs of Unicode white space; no empty tokens.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (base::text::is_white_space(base::text::next_code_point(text, pos))) {
      if (start != std::string_view::npos) {
        tokens.emplace_back(text.substr(start, at - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) tokens.emplace_back(text.substr(start));
  return tokens;
}

}  // namespace

// ----- defaults that come from functions -----

std::string default_agent_command() {
  if (auto value = base::text::env_var("VELMAR_AGENT_COMMAND")) {
    auto tokens = split_white_space(*value);
    if (!tokens.empty()) return tokens.front();
  }
  return "velmar-agent";
}

std::vector<std::string> default_agent_args() {
  if (auto value = base::text::env_var("VELMAR_AGENT_COMMAND")) {
    auto tokens = split_white_space(*value);
    if (tokens.size() >= 2) return {tokens.begin() + 1, tokens.end()};
  }
  return {};
}

std::string default_working_dir() { return base::text::env_var("HOME").value_or("/tmp"); }

AgentConfigRaw default_agent_config_raw() {
  AgentConfigRaw raw;
  raw.working_dir = default_working_dir();
  return raw;
}

AgentConfig agent_config_from_raw(AgentConfigRaw raw) {
  AgentConfig out;
  out.command_explicit = raw.command.has_value();
  if (raw.args) {
    out.args = std::move(*raw.args);
  } else if (!raw.command) {
    // Arguments from the environment belong to the command from the environment.
    out.args = default_agent_args();
  }
  out.command = raw.command ? std::move(*raw.command) : default_agent_command();
  out.working_dir = std::move(raw.working_dir);
  out.env = std::move(raw.env);
  out.inherit_env = std::move(raw.inherit_env);
  return out;
}

AgentConfig default_agent_config() { return agent_config_from_raw(default_agent_config_raw()); }

namespace {
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}
}  // namespace

std::string AgentCoreConfig::region() const {
  const auto fields = split_colons(runtime_arn);
  if (fields.size() >= 4 && !fields[3].empty()) return std::string(fields[3]);
  return "us-east-1";
}

bool is_valid_agentcore_runtime_arn(std::string_view arn) {
  const auto f = split_colons(arn);
  return f.size() >= 6 && f[0] == "arn" && f[2] == "bedrock-agentcore" && !f[3].empty() &&
         f[5].rfind("runtime/", 0) == 0;
}

std::string emoji_queued() { return "\xF0\x9F\x91\x80"; }
std::string emoji_thinking() { return "\xF0\x9F\xA4\x94"; }
std::string emoji_tool() { return "\xF0\x9F\x94\xA5"; }
std::string emoji_coding() { return "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB"; }
std::string emoji_web() { return "\xE2\x9A\xA1"; }
std::string emoji_done() { return "\xF0\x9F\x86\x97"; }
std::string emoji_error() { return "\xF0\x9F\x98\xB1"; }

std::string default_cron_platform() { return "discord"; }
std::string default_cron_sender() { return "velmar-cron"; }
std::string default_cron_timezone() { return "UTC"; }
std::string default_instructions_file() { return "~/.velmar/config/ambient.md"; }
std::string default_filestore_prefix() { return "incoming/"; }

Reader<base::log::Secret> secret_string() {
  return [](const toml::node& node, KeyPath& path) { return base::log::Secret(string()(node, path)); };
}

// ----- enumerations -----

Reader<MessageProcessingMode> message_processing_mode() {
  return enumeration<MessageProcessingMode>({{"per_message", MessageProcessingMode::PerMessage},
                                             {"per_thread", MessageProcessingMode::PerThread},
                                             {"per_lane", MessageProcessingMode::PerLane}},
                                            {"per-message", "per-thread", "per-lane"}, Fold::LowerHyphenUnderscore);
}

Reader<ToolDisplay> tool_display() {
  return enumeration<ToolDisplay>({{"full", ToolDisplay::Full},
                                   {"compact", ToolDisplay::Compact},
                                   {"none", ToolDisplay::None},
                                   {"off", ToolDisplay::None},
                                   {"hidden", ToolDisplay::None}},
                                  {"full", "compact", "none"}, Fold::Lower);
}

Reader<OnFailure> on_failure() {
  return enumeration<OnFailure>({{"abort", OnFailure::Abort}, {"warn", OnFailure::Warn}}, {"abort", "warn"},
                                Fold::Lower);
}

Reader<AgentCoreCancelStrategy> cancel_strategy() {
  return enumeration<AgentCoreCancelStrategy>(
      {{"stop", AgentCoreCancelStrategy::Stop}, {"noop", AgentCoreCancelStrategy::Noop}}, {"stop", "noop"},
      Fold::Lower);
}

Reader<TableMode> table_mode() {
  static const std::vector<std::string> listed = {"code", "bullets", "off"};
  return [](const toml::node& node, KeyPath& path) {
    const auto word = [&](std::string_view text, const toml::node& at) {
      if (text == "code") return TableMode::Code;
      if (text == "bullets") return TableMode::Bullets;
      if (text == "off") return TableMode::Off;
      fail_variant(at, text, listed, path);
    };
    if (const auto* s = node.as_string()) return word(s->get(), node);
    // A variant may also be written as a one-key table whose value is empty.
    if (const auto* t = node.as_table(); t != nullptr && t->size() == 1) {
      const auto entries = detail::entries_in_order(*t);
      const toml::key& key = *entries.front().first;
      const toml::node& value = *entries.front().second;
      const TableMode mode = word(key.str(), value);
      PathScope scope(path, key.str());
      const bool empty = (value.is_table() && value.as_table()->empty()) ||
                         (value.is_array() && value.as_array()->empty());
      if (!empty) fail_type(value, "an empty table or an empty array", path);
      return mode;
    }
    fail_type(node, "enum TableMode", path);
  };
}

// ----- records -----
// The section tables live in records_sections.cpp and records_services.cpp:
// every RecordReader<R> is a template of its own, so one unit for all of them
// was the slowest and largest compile of the module.

namespace {

using namespace detail;

const RecordReader<Config>& config_record() {
  static const RecordReader<Config> record(
      "Config", {
                    optional("discord", &Config::discord, discord_record().reader()),
                    optional("slack", &Config::slack, slack_record().reader()),
                    optional("gateway", &Config::gateway, gateway_record().reader()),
                    optional("telegram", &Config::telegram, telegram_record().reader()),
                    optional("line", &Config::line, line_record().reader()),
                    optional("lineworks", &Config::lineworks, lineworks_record().reader()),
                    optional("wecom", &Config::wecom, wecom_record().reader()),
                    optional("googlechat", &Config::googlechat, googlechat_record().reader()),
                    optional("teams", &Config::teams, teams_record().reader()),
                    optional("feishu", &Config::feishu, feishu_record().reader()),
                    optional("agentcore", &Config::agentcore, agentcore_record().reader()),
                    optional("mcp", &Config::mcp, mcp_record().reader()),
                    defaulted("agent", &Config::agent, agent_config(), default_agent_config),
                    defaulted("pool", &Config::pool, pool_record().reader()),
                    defaulted("reactions", &Config::reactions, reactions_record().reader()),
                    defaulted("stt", &Config::stt, stt_record().reader()),
                    defaulted("markdown", &Config::markdown, markdown_record().reader()),
                    defaulted("cron", &Config::cron, cron_record().reader()),
                    defaulted("hooks", &Config::hooks, hooks_record().reader()),
                    defaulted("workspace", &Config::workspace, workspace_record().reader()),
                    defaulted("secrets", &Config::secrets, secrets_record().reader()),
                    defaulted("ambient", &Config::ambient, ambient_record().reader()),
                    optional("filestore", &Config::filestore, filestore_record().reader()),
                });
  return record;
}

}  // namespace

const RecordReader<CronJobConfig>& cron_job_record() {
  static const RecordReader<CronJobConfig> record(
      "CronJobConfig",
      {
          optional("id", &CronJobConfig::id, string()),
          defaulted("enabled", &CronJobConfig::enabled, boolean()),
          required("schedule", &CronJobConfig::schedule, string()),
          required("channel", &CronJobConfig::channel, string()),
          required("message", &CronJobConfig::message, string()),
          defaulted("platform", &CronJobConfig::platform, string()),
          defaulted("sender_name", &CronJobConfig::sender_name, string()),
          optional("thread_id", &CronJobConfig::thread_id, string()),
          defaulted("timezone", &CronJobConfig::timezone, string()),
          optional("disable_on_success", &CronJobConfig::disable_on_success, string()),
          optional("disable_on_success_match", &CronJobConfig::disable_on_success_match, string()),
          defaulted("disable_on_success_timeout_secs", &CronJobConfig::disable_on_success_timeout_secs, u64()),
          optional("disable_on_success_working_dir", &CronJobConfig::disable_on_success_working_dir, string()),
      });
  return record;
}

const RecordReader<CronConfig>& cron_record() {
  static const RecordReader<CronConfig> record(
      "CronConfig", {
                        defaulted("usercron_enabled", &CronConfig::usercron_enabled, boolean()),
                        optional("usercron_path", &CronConfig::usercron_path, string()),
                        defaulted("jobs", &CronConfig::jobs, list_of<CronJobConfig>(cron_job_record().reader())),
                    });
  return record;
}

Config read_config(const toml::table& root, std::vector<UnknownKey>* skipped) {
  KeyPath path(skipped);
  return config_record().read(root, path);
}

}  // namespace velmar::core::config
