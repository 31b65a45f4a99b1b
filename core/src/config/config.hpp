// The configuration records: the root `Config` and every section record. They
// are plain values, read once by the loader (loader.hpp) and only read after
// that; the start-up code hands sections out by const reference or copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log/redact.hpp"
#include "core/src/config/platforms.hpp"

namespace velmar::core::config {

using StringMap = std::map<std::string, std::string>;

// ----- agent, pool, AgentCore, MCP facade -----

// The `agent` section as written.
struct AgentConfigRaw {
  // Optional, so that a command left out stays distinct from one written as an empty string; the
  // same holds for args and an empty list.
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::string working_dir;
  StringMap env;
  std::vector<std::string> inherit_env;
  friend bool operator==(const AgentConfigRaw&, const AgentConfigRaw&) = default;
};

// The resolved form of AgentConfigRaw: command and args are plain values here, and
// command_explicit keeps the one fact that would otherwise be lost. It takes part in the
// comparison, so a default command and the same command written out compare unequal.
struct AgentConfig {
  std::string command;
  std::vector<std::string> args;
  std::string working_dir;
  StringMap env;
  std::vector<std::string> inherit_env;
  bool command_explicit = false;  // the section wrote `command`
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// Each reads the process environment when called.
std::string default_agent_command();             // first token of VELMAR_AGENT_COMMAND, else "velmar-agent"
// Reads the same variable as default_agent_command, in a separate call. The environment must not
// change between the two, or the program of one command could be paired with the arguments of
// another.
std::vector<std::string> default_agent_args();   // its later tokens
std::string default_working_dir();               // HOME, else "/tmp"
AgentConfigRaw default_agent_config_raw();
AgentConfig agent_config_from_raw(AgentConfigRaw raw);
AgentConfig default_agent_config();

// Each limit carries its unit in its name, and the units differ: hours, seconds and MiB. At the
// defaults a prompt may run 1800 s, or 30 minutes, and the hung grace of 120 s spans four liveness
// checks of 30 s.
struct PoolConfig {
  std::uint64_t max_sessions = 100000;
  std::uint64_t session_ttl_hours = 4;
  std::uint64_t prompt_hard_timeout_secs = 1800;
  std::uint64_t liveness_check_secs = 30;
  std::uint64_t hung_grace_secs = 120;
  StringMap default_config_options;
  bool prewarm = false;
  // The most answer text one prompt turn may hold, in MiB.
  std::uint64_t max_turn_text_mib = 32;
  friend bool operator==(const PoolConfig&, const PoolConfig&) = default;
};

enum class AgentCoreCancelStrategy : std::uint8_t { Stop, Noop };

// Program and flags form one string, so assigning shell_command replaces the flags too.
inline constexpr const char* kDefaultAgentCoreShellCommand = "kiro-cli acp --trust-all-tools";

// There is no region field, because region() derives it from runtime_arn:
// "arn:aws:bedrock-agentcore:eu-west-1:1:runtime/x" gives "eu-west-1". A default record has an
// empty ARN and so falls back to "us-east-1".
struct AgentCoreConfig {
  std::string runtime_arn;
  std::string shell_command = kDefaultAgentCoreShellCommand;
  AgentCoreCancelStrategy cancel_strategy = AgentCoreCancelStrategy::Stop;
  // The runtime's region: the ARN's fourth field when non-empty, else "us-east-1".
  std::string region() const;
  friend bool operator==(const AgentCoreConfig&, const AgentCoreConfig&) = default;
};

// Whether `arn` is arn:<any>:bedrock-agentcore:<region>:<any>:runtime/...
bool is_valid_agentcore_runtime_arn(std::string_view arn);

struct McpFacadeConfig {
  // Host and port in one string. The loopback address accepts connections from the same machine
  // only.
  std::string listen = "127.0.0.1:8848";
  std::uint64_t tunnel_timeout_seconds = 170;
  friend bool operator==(const McpFacadeConfig&, const McpFacadeConfig&) = default;
};

// ----- reactions and Markdown -----

enum class ToolDisplay : std::uint8_t { Full, Compact, None };
enum class TableMode : std::uint8_t { Code, Bullets, Off };

std::string emoji_queued();    // U+1F440
std::string emoji_thinking();  // U+1F914
std::string emoji_tool();      // U+1F525
// Three code points shown as one emoji, 11 bytes in UTF-8 (4 + 3 + 4). Compare or copy it whole,
// since a cut at a code point boundary leaves a different emoji.
std::string emoji_coding();    // U+1F468 U+200D U+1F4BB
std::string emoji_web();       // U+26A1, no variation selector
std::string emoji_done();      // U+1F197
std::string emoji_error();     // U+1F631

// Each member has its own default, so replacing one emoji leaves the other six as they were.
struct ReactionEmojis {
  std::string queued = emoji_queued();
  std::string thinking = emoji_thinking();
  std::string tool = emoji_tool();
  std::string coding = emoji_coding();
  std::string web = emoji_web();
  std::string done = emoji_done();
  std::string error = emoji_error();
  friend bool operator==(const ReactionEmojis&, const ReactionEmojis&) = default;
};

// All values are in milliseconds. At the defaults the soft stall limit (10 s) comes before the
// hard one (30 s), and an error is held a second longer than a success.
struct ReactionTiming {
  std::uint64_t debounce_ms = 700;
  std::uint64_t stall_soft_ms = 10000;
  std::uint64_t stall_hard_ms = 30000;
  std::uint64_t done_hold_ms = 1500;
  std::uint64_t error_hold_ms = 2500;
  friend bool operator==(const ReactionTiming&, const ReactionTiming&) = default;
};

struct ReactionsConfig {
  bool enabled = true;
  bool remove_after_reply = false;
  ToolDisplay tool_display = ToolDisplay::Full;
  bool narration_display = false;
  ReactionEmojis emojis;
  ReactionTiming timing;
  StringMap mapping;  // emoji -> message text; shortcode keys are replaced at loading
  friend bool operator==(const ReactionsConfig&, const ReactionsConfig&) = default;
};

struct MarkdownConfig {
  TableMode tables = TableMode::Code;
  friend bool operator==(const MarkdownConfig&, const MarkdownConfig&) = default;
};

// ----- speech to text -----

inline constexpr const char* kDefaultSttBaseUrl = "https://api.groq.com/openai/v1";
// The default service's domain: the GROQ_API_KEY fallback applies only to it.
inline constexpr const char* kDefaultSttDomain = "groq.com";

struct SttConfig {
  bool enabled = false;
  // The defaulted comparison below needs Secret to have an equality operator of its own.
  base::log::Secret api_key;
  std::string model = "whisper-large-v3-turbo";
  std::string base_url = kDefaultSttBaseUrl;
  bool echo_transcript = false;
  friend bool operator==(const SttConfig&, const SttConfig&) = default;
};

// ----- cron -----

std::string default_cron_platform();  // "discord"
std::string default_cron_sender();    // "velmar-cron"
std::string default_cron_timezone();  // "UTC"

// Only schedule, channel and message have no useful default. A job that sets just these is
// enabled, targets "discord", is sent as "velmar-cron" and uses the "UTC" time zone.
struct CronJobConfig {
  std::optional<std::string> id;
  bool enabled = true;
  std::string schedule;
  std::string channel;
  std::string message;
  std::string platform = default_cron_platform();
  std::string sender_name = default_cron_sender();
  std::optional<std::string> thread_id;
  std::string timezone = default_cron_timezone();
  std::optional<std::string> disable_on_success;
  std::optional<std::string> disable_on_success_match;
  std::uint64_t disable_on_success_timeout_secs = 60;
  std::optional<std::string> disable_on_success_working_dir;
  friend bool operator==(const CronJobConfig&, const CronJobConfig&) = default;
};

// The two sources of jobs are separate: usercron is off until enabled, while jobs holds the
// entries of the configuration itself.
struct CronConfig {
  bool usercron_enabled = false;
  std::optional<std::string> usercron_path;
  std::vector<CronJobConfig> jobs;
  friend bool operator==(const CronConfig&, const CronConfig&) = default;
};

// ----- hooks and pre-seed -----

enum class OnFailure : std::uint8_t { Abort, Warn };

// The record allows script, inline_script and url to be set together or not at all, so code that
// reads it has to test each one.
struct HookConfig {
  std::optional<std::string> script;
  // The field cannot bear the key's own name, because inline is a C++ keyword.
  std::optional<std::string> inline_script;  // key `inline`
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::uint64_t timeout_seconds = 60;
  OnFailure on_failure = OnFailure::Abort;
  friend bool operator==(const HookConfig&, const HookConfig&) = default;
};

struct PreSeedConfig {
  std::vector<std::string> sources;
  std::optional<std::string> target;
  std::optional<std::string> region;
  std::optional<std::string> endpoint_url;
  // Counted in bytes: 104857600 is 100 * 1024 * 1024, or 100 MiB. FilestoreConfig states its size
  // limit in MB instead, so the two numbers cannot be exchanged.
  std::uint64_t max_bytes = 104857600;
  std::uint64_t timeout_seconds = 300;
  OnFailure on_failure = OnFailure::Abort;
  friend bool operator==(const PreSeedConfig&, const PreSeedConfig&) = default;
};

// An empty optional means no such hook. That differs from a default HookConfig, which is present
// with a 60 s timeout and OnFailure::Abort.
struct HooksConfig {
  std::optional<PreSeedConfig> pre_seed;
  std::optional<HookConfig> pre_boot;
  std::optional<HookConfig> pre_shutdown;
  friend bool operator==(const HooksConfig&, const HooksConfig&) = default;
};

// ----- workspace -----

struct WorkspaceConfig {
  StringMap aliases;  // alias name (without "@") -> directory path
  friend bool operator==(const WorkspaceConfig&, const WorkspaceConfig&) = default;
};

// ----- secrets -----

struct AwsSecretsConfig {
  // Unset and empty are different states here, for the region as for the endpoint.
  std::optional<std::string> region;
  std::optional<std::string> endpoint_url;
  friend bool operator==(const AwsSecretsConfig&, const AwsSecretsConfig&) = default;
};

struct ExecSecretsConfig {
  std::uint64_t timeout_seconds = 10;
  friend bool operator==(const ExecSecretsConfig&, const ExecSecretsConfig&) = default;
};

// refs records where each secret is to be found, not its value, and the scheme of the reference
// tells which of the two sources, aws or exec, it names.
struct SecretsConfig {
  AwsSecretsConfig aws;
  ExecSecretsConfig exec;
  StringMap refs;  // secret name -> "aws-sm://..." or "exec://..."
  friend bool operator==(const SecretsConfig&, const SecretsConfig&) = default;
};

// ----- ambient mode -----

std::string default_instructions_file();  // "~/.velmar/config/ambient.md"

// The lifetime is in minutes here but in hours in PoolConfig: 60 means one hour, against four for
// the main pool. Convert before sharing code between the two.
struct AmbientPoolConfig {
  std::uint64_t max_sessions = 5;
  std::uint64_t session_ttl_minutes = 60;
  std::uint64_t context_flushes = 3;
  friend bool operator==(const AmbientPoolConfig&, const AmbientPoolConfig&) = default;
};

struct AmbientDiscordConfig {
  std::vector<std::string> channels;
  bool allow_bot_messages = true;
  friend bool operator==(const AmbientDiscordConfig&, const AmbientDiscordConfig&) = default;
};

// Flushing has both a time and a count setting, 60 s and 10 messages, with a hard cap five times
// that count. The default flush timeout is twice the interval, which is worth keeping in mind
// together with max_concurrent_flushes when changing either.
struct AmbientConfig {
  bool enabled = false;
  std::uint64_t flush_interval_seconds = 60;
  std::uint64_t flush_max_messages = 10;
  std::uint64_t flush_hard_cap = 50;
  std::uint64_t context_window = 20;
  std::uint64_t max_concurrent_flushes = 3;
  std::uint64_t flush_timeout_seconds = 120;
  // The default begins with "~", which the standard file functions do not expand, so the path has
  // to be resolved before it is opened.
  std::string instructions_file = default_instructions_file();
  AmbientPoolConfig pool;
  AmbientDiscordConfig discord;
  bool debug = false;
  friend bool operator==(const AmbientConfig&, const AmbientConfig&) = default;
};

// ----- file store -----

std::string default_filestore_prefix();  // "incoming/"

// bucket and region start empty and have no default. The two credential fields are independent
// optionals, so the type permits one without the other.
struct FilestoreConfig {
  std::string bucket;
  std::string region;
  std::optional<std::string> endpoint;
  std::string prefix = default_filestore_prefix();
  std::uint64_t presigned_ttl = 3600;
  std::uint64_t max_file_size_mb = 250;
  std::optional<std::string> access_key_id;
  std::optional<base::log::Secret> secret_access_key;
  friend bool operator==(const FilestoreConfig&, const FilestoreConfig&) = default;
};

// ----- the root -----

struct Config {
  // Platform sections are optional, so a section left out stays distinct from one present with
  // defaults. Sections such as pool or reactions always exist, and need no presence test before
  // use.
  std::optional<DiscordConfig> discord;
  std::optional<SlackConfig> slack;
  std::optional<GatewayConfig> gateway;
  std::optional<TelegramConfig> telegram;
  std::optional<LineConfig> line;
  std::optional<LineWorksConfig> lineworks;
  std::optional<WecomConfig> wecom;
  std::optional<GoogleChatConfig> googlechat;
  std::optional<TeamsConfig> teams;
  std::optional<FeishuConfig> feishu;
  std::optional<AgentCoreConfig> agentcore;
  std::optional<McpFacadeConfig> mcp;
  // Runs for each Config built without an explicit agent, and reads the environment then. Two
  // default Configs can therefore differ if VELMAR_AGENT_COMMAND or HOME changed in between.
  AgentConfig agent = default_agent_config();
  PoolConfig pool;
  ReactionsConfig reactions;
  SttConfig stt;
  MarkdownConfig markdown;
  CronConfig cron;
  HooksConfig hooks;
  WorkspaceConfig workspace;
  SecretsConfig secrets;
  AmbientConfig ambient;
  std::optional<FilestoreConfig> filestore;
  // Compares member by member, so a new section joins in by itself, provided its type has an
  // equality operator; without one this operator is deleted.
  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace velmar::core::config
