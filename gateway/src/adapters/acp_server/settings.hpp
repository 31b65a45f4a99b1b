// The "/acp" settings: one record read from the environment when the gateway
// state is built, and the few process-wide switches beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/src/lib/client_ip.hpp"
#include "gateway/src/adapters/runtime_job/jobs.hpp"
#include "gateway/src/adapters/runtime_login/command.hpp"

namespace velmar::gateway::adapters::runtime_credentials {
class CredentialStore;
}
namespace velmar::gateway::adapters::runtime_console {
class RuntimeConsole;
}
namespace velmar::gateway::adapters::runtime_terminal {
class Service;
}

namespace velmar::gateway::adapters::acp_server {

// The sign-in and status commands, and the runtime jobs.
using runtime_job::RuntimeJobs;
using runtime_login::LoginCommand;

struct AcpConfig {
  std::vector<std::string> allowed_origins;
  std::vector<std::string> disk_paths;
  std::optional<std::string> auth_key;     // at least kMinDeploymentKeyBytes; a secret
  std::optional<std::string> control_key;  // at least 32 bytes; a secret
  std::optional<LoginCommand> login_command;
  std::optional<std::string> auth_file;
  std::optional<LoginCommand> auth_command;
  RuntimeJobs jobs;
  // VELMAR_RUNTIME_TRUSTED_PROXIES, read once for the endpoint and the console.
  lib::TrustedProxies trusted_proxies = lib::TrustedProxies::loopback();
  // Present exactly when the runtime console is enabled.
  std::shared_ptr<runtime_credentials::CredentialStore> credentials;
  // Only with `credentials`, and only when it could be opened.
  std::shared_ptr<runtime_console::RuntimeConsole> console;
  // The runtime terminals of the process (VELMAR_RUNTIME_TERMINAL_CWD and
  // VELMAR_RUNTIME_TERMINAL_HOME); always present, off without a working
  // directory. The shutdown ends its live terminals.
  std::shared_ptr<runtime_terminal::Service> terminals;

  // nullopt unless VELMAR_ACP_ENABLED is exactly "1" or "true". `home` is
  // the home directory start-up resolved (the state directory's fallback).
  // Throws deployment_key_from_env's error.
  static std::optional<AcpConfig> from_env(const std::filesystem::path& home);
};

// A deployment key that every client may try needs room against guessing.
inline constexpr std::size_t kMinDeploymentKeyBytes = 32;
// VELMAR_ACP_AUTH_KEY (empty or not valid text: none). Throws base::Error
// "VELMAR_ACP_AUTH_KEY must be at least 32 bytes" for a shorter key; start-up
// calls it before anything runs.
std::optional<std::string> deployment_key_from_env();

// VELMAR_ACP_TRACE exactly "1" or "true", read at every call.
bool acp_trace_enabled();
// VELMAR_ACP_MCP_SERVERS exactly "1" or "true", read at every call.
bool acp_mcp_servers_enabled();

// The prompt idle limit in whole seconds: VELMAR_ACP_IDLE_TIMEOUT_SECS,
// read and logged once per process; 180 unless a number of at least 30.
std::uint64_t acp_prompt_idle_timeout_secs();
// The reading itself, for a value already looked up.
std::uint64_t read_prompt_idle_timeout_secs(std::optional<std::string_view> value) noexcept;

// The host part of a listen address is "localhost" (any case), 127.x.y.z or ::1.
bool bind_is_loopback(std::string_view listen);
// Whether "/acp" may be mounted on `listen`: nullopt, or the refusal text.
std::optional<std::string> acp_auth_ok_for_bind(const std::optional<std::string>& auth_key, bool console_enabled,
                                                std::string_view listen);

// The log target of the endpoint.
inline constexpr std::string_view kLogTarget = "velmar_gateway::adapters::acp_server";

}  // namespace velmar::gateway::adapters::acp_server
