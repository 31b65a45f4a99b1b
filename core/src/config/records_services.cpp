// The tables of the hooks, workspace, secrets, ambient and file store sections.
#include "core/src/config/records_detail.hpp"

namespace velmar::core::config::detail {

namespace {

const RecordReader<HookConfig>& hook_record() {
  static const RecordReader<HookConfig> record("HookConfig",
                                           {
                                               optional("script", &HookConfig::script, string()),
                                               optional("inline", &HookConfig::inline_script, string()),
                                               optional("url", &HookConfig::url, string()),
                                               optional("sha256", &HookConfig::sha256, string()),
                                               defaulted("timeout_seconds", &HookConfig::timeout_seconds, u64()),
                                               defaulted("on_failure", &HookConfig::on_failure, on_failure()),
                                           });
  return record;
}

const RecordReader<PreSeedConfig>& pre_seed_record() {
  static const RecordReader<PreSeedConfig> record(
      "PreSeedConfig", {
                           defaulted("sources", &PreSeedConfig::sources, string_list()),
                           optional("target", &PreSeedConfig::target, string()),
                           optional("region", &PreSeedConfig::region, string()),
                           optional("endpoint_url", &PreSeedConfig::endpoint_url, string()),
                           defaulted("max_bytes", &PreSeedConfig::max_bytes, u64()),
                           defaulted("timeout_seconds", &PreSeedConfig::timeout_seconds, u64()),
                           defaulted("on_failure", &PreSeedConfig::on_failure, on_failure()),
                       });
  return record;
}

const RecordReader<AwsSecretsConfig>& aws_secrets_record() {
  static const RecordReader<AwsSecretsConfig> record(
      "AwsSecretsConfig", {
                              optional("region", &AwsSecretsConfig::region, string()),
                              optional("endpoint_url", &AwsSecretsConfig::endpoint_url, string()),
                          });
  return record;
}

const RecordReader<ExecSecretsConfig>& exec_secrets_record() {
  static const RecordReader<ExecSecretsConfig> record(
      "ExecSecretsConfig", {defaulted("timeout_seconds", &ExecSecretsConfig::timeout_seconds, u64())});
  return record;
}

const RecordReader<AmbientPoolConfig>& ambient_pool_record() {
  static const RecordReader<AmbientPoolConfig> record(
      "AmbientPoolConfig", {
                               defaulted("max_sessions", &AmbientPoolConfig::max_sessions, u64()),
                               defaulted("session_ttl_minutes", &AmbientPoolConfig::session_ttl_minutes, u64()),
                               defaulted("context_flushes", &AmbientPoolConfig::context_flushes, u64()),
                           });
  return record;
}

const RecordReader<AmbientDiscordConfig>& ambient_discord_record() {
  static const RecordReader<AmbientDiscordConfig> record(
      "AmbientDiscordConfig",
      {
          defaulted("channels", &AmbientDiscordConfig::channels, string_list()),
          defaulted("allow_bot_messages", &AmbientDiscordConfig::allow_bot_messages, boolean()),
      });
  return record;
}

}  // namespace

const RecordReader<HooksConfig>& hooks_record() {
  static const RecordReader<HooksConfig> record("HooksConfig",
                                            {
                                                optional("pre_seed", &HooksConfig::pre_seed, pre_seed_record().reader()),
                                                optional("pre_boot", &HooksConfig::pre_boot, hook_record().reader()),
                                                optional("pre_shutdown", &HooksConfig::pre_shutdown, hook_record().reader()),
                                            });
  return record;
}

const RecordReader<WorkspaceConfig>& workspace_record() {
  static const RecordReader<WorkspaceConfig> record("WorkspaceConfig",
                                                {defaulted("aliases", &WorkspaceConfig::aliases, string_map())});
  return record;
}

const RecordReader<SecretsConfig>& secrets_record() {
  static const RecordReader<SecretsConfig> record("SecretsConfig",
                                              {
                                                  defaulted("aws", &SecretsConfig::aws, aws_secrets_record().reader()),
                                                  defaulted("exec", &SecretsConfig::exec, exec_secrets_record().reader()),
                                                  defaulted("refs", &SecretsConfig::refs, string_map()),
                                              });
  return record;
}

const RecordReader<AmbientConfig>& ambient_record() {
  static const RecordReader<AmbientConfig> record(
      "AmbientConfig", {
                           defaulted("enabled", &AmbientConfig::enabled, boolean()),
                           defaulted("flush_interval_seconds", &AmbientConfig::flush_interval_seconds, u64()),
                           defaulted("flush_max_messages", &AmbientConfig::flush_max_messages, u64()),
                           defaulted("flush_hard_cap", &AmbientConfig::flush_hard_cap, u64()),
                           defaulted("context_window", &AmbientConfig::context_window, u64()),
                           defaulted("max_concurrent_flushes", &AmbientConfig::max_concurrent_flushes, u64()),
                           defaulted("flush_timeout_seconds", &AmbientConfig::flush_timeout_seconds, u64()),
                           defaulted("instructions_file", &AmbientConfig::instructions_file, string()),
                           defaulted("pool", &AmbientConfig::pool, ambient_pool_record().reader()),
                           defaulted("discord", &AmbientConfig::discord, ambient_discord_record().reader()),
                           defaulted("debug", &AmbientConfig::debug, boolean()),
                       });
  return record;
}

const RecordReader<FilestoreConfig>& filestore_record() {
  static const RecordReader<FilestoreConfig> record(
      "FilestoreConfig", {
                             required("bucket", &FilestoreConfig::bucket, string()),
                             required("region", &FilestoreConfig::region, string()),
                             optional("endpoint", &FilestoreConfig::endpoint, string()),
                             defaulted("prefix", &FilestoreConfig::prefix, string()),
                             defaulted("presigned_ttl", &FilestoreConfig::presigned_ttl, u64()),
                             defaulted("max_file_size_mb", &FilestoreConfig::max_file_size_mb, u64()),
                             optional("access_key_id", &FilestoreConfig::access_key_id, string()),
                             optional("secret_access_key", &FilestoreConfig::secret_access_key, secret_string()),
                         });
  return record;
}

}  // namespace velmar::core::config::detail
