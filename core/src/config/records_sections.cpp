// The tables of the agent, pool, AgentCore, MCP, reactions, Markdown and STT sections.
#include "core/src/config/records_detail.hpp"

namespace velmar::core::config::detail {

namespace {

const RecordReader<AgentConfigRaw>& agent_raw_record() {
  static const RecordReader<AgentConfigRaw> record(
      "AgentConfigRaw",
      {
          optional("command", &AgentConfigRaw::command, string(), FieldKind::OptionalDefault),
          optional("args", &AgentConfigRaw::args, string_list(), FieldKind::OptionalDefault),
          defaulted("working_dir", &AgentConfigRaw::working_dir, string(), default_working_dir),
          defaulted("env", &AgentConfigRaw::env, string_map()),
          defaulted("inherit_env", &AgentConfigRaw::inherit_env, string_list()),
      });
  return record;
}

const RecordReader<ReactionEmojis>& emojis_record() {
  static const RecordReader<ReactionEmojis> record("ReactionEmojis",
                                               {
                                                   defaulted("queued", &ReactionEmojis::queued, string()),
                                                   defaulted("thinking", &ReactionEmojis::thinking, string()),
                                                   defaulted("tool", &ReactionEmojis::tool, string()),
                                                   defaulted("coding", &ReactionEmojis::coding, string()),
                                                   defaulted("web", &ReactionEmojis::web, string()),
                                                   defaulted("done", &ReactionEmojis::done, string()),
                                                   defaulted("error", &ReactionEmojis::error, string()),
                                               });
  return record;
}

const RecordReader<ReactionTiming>& timing_record() {
  static const RecordReader<ReactionTiming> record("ReactionTiming",
                                               {
                                                   defaulted("debounce_ms", &ReactionTiming::debounce_ms, u64()),
                                                   defaulted("stall_soft_ms", &ReactionTiming::stall_soft_ms, u64()),
                                                   defaulted("stall_hard_ms", &ReactionTiming::stall_hard_ms, u64()),
                                                   defaulted("done_hold_ms", &ReactionTiming::done_hold_ms, u64()),
                                                   defaulted("error_hold_ms", &ReactionTiming::error_hold_ms, u64()),
                                               });
  return record;
}

}  // namespace

Reader<AgentConfig> agent_config() {
  return [](const toml::node& node, KeyPath& path) { return agent_config_from_raw(agent_raw_record().read(node, path)); };
}

const RecordReader<PoolConfig>& pool_record() {
  static const RecordReader<PoolConfig> record(
      "PoolConfig", {
                        defaulted("max_sessions", &PoolConfig::max_sessions, u64()),
                        defaulted("session_ttl_hours", &PoolConfig::session_ttl_hours, u64()),
                        defaulted("prompt_hard_timeout_secs", &PoolConfig::prompt_hard_timeout_secs, u64()),
                        defaulted("liveness_check_secs", &PoolConfig::liveness_check_secs, u64()),
                        defaulted("hung_grace_secs", &PoolConfig::hung_grace_secs, u64()),
                        defaulted("default_config_options", &PoolConfig::default_config_options, string_map()),
                        defaulted("prewarm", &PoolConfig::prewarm, boolean()),
                        defaulted("max_turn_text_mib", &PoolConfig::max_turn_text_mib, u64()),
                    });
  return record;
}

const RecordReader<AgentCoreConfig>& agentcore_record() {
  static const RecordReader<AgentCoreConfig> record(
      "AgentCoreConfig", {
                             required("runtime_arn", &AgentCoreConfig::runtime_arn, string()),
                             defaulted("shell_command", &AgentCoreConfig::shell_command, string()),
                             defaulted("cancel_strategy", &AgentCoreConfig::cancel_strategy, cancel_strategy()),
                         });
  return record;
}

const RecordReader<McpFacadeConfig>& mcp_record() {
  static const RecordReader<McpFacadeConfig> record(
      "McpFacadeConfig",
      {
          defaulted("listen", &McpFacadeConfig::listen, string()),
          defaulted("tunnel_timeout_seconds", &McpFacadeConfig::tunnel_timeout_seconds, u64()),
      },
      /*deny_unknown=*/true);
  return record;
}

const RecordReader<ReactionsConfig>& reactions_record() {
  static const RecordReader<ReactionsConfig> record(
      "ReactionsConfig", {
                             defaulted("enabled", &ReactionsConfig::enabled, boolean()),
                             defaulted("remove_after_reply", &ReactionsConfig::remove_after_reply, boolean()),
                             defaulted("tool_display", &ReactionsConfig::tool_display, tool_display()),
                             defaulted("narration_display", &ReactionsConfig::narration_display, boolean()),
                             defaulted("emojis", &ReactionsConfig::emojis, emojis_record().reader()),
                             defaulted("timing", &ReactionsConfig::timing, timing_record().reader()),
                             defaulted("mapping", &ReactionsConfig::mapping, string_map()),
                         });
  return record;
}

const RecordReader<MarkdownConfig>& markdown_record() {
  static const RecordReader<MarkdownConfig> record("MarkdownConfig",
                                               {defaulted("tables", &MarkdownConfig::tables, table_mode())});
  return record;
}

const RecordReader<SttConfig>& stt_record() {
  static const RecordReader<SttConfig> record("SttConfig",
                                          {
                                              defaulted("enabled", &SttConfig::enabled, boolean()),
                                              defaulted("api_key", &SttConfig::api_key, secret_string()),
                                              defaulted("model", &SttConfig::model, string()),
                                              defaulted("base_url", &SttConfig::base_url, string()),
                                              defaulted("echo_transcript", &SttConfig::echo_transcript, boolean()),
                                          });
  return record;
}

}  // namespace velmar::core::config::detail
