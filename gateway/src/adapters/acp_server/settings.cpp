#include "gateway/src/adapters/acp_server/settings.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "gateway/src/adapters/runtime_console/console.hpp"
#include "gateway/src/adapters/runtime_credentials/store.hpp"
#include "gateway/src/adapters/runtime_terminal/terminals.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace {

namespace text = base::text;

bool is_token_char(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_|~`", c) != nullptr && c != '\0';
}

bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> non_empty_env(std::string_view name) {
  auto v = text::env_var(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> deployment_key_from_env() {
  auto key = non_empty_env("VELMAR_ACP_AUTH_KEY");
  if (key && key->size() < kMinDeploymentKeyBytes) {
    throw base::Error("VELMAR_ACP_AUTH_KEY must be at least " + std::to_string(kMinDeploymentKeyBytes) + " bytes");
  }
  return key;
}

std::optional<AcpConfig> AcpConfig::from_env(const std::filesystem::path& home) {
  if (!text::env_exact_on("VELMAR_ACP_ENABLED")) return std::nullopt;
  AcpConfig c;
  c.auth_key = deployment_key_from_env();
  if (c.auth_key) {
    for (const char ch : *c.auth_key) {
      if (!is_token_char(static_cast<unsigned char>(ch))) {
        VLOG_WARN(kLogTarget,
                  "VELMAR_ACP_AUTH_KEY contains characters outside the WebSocket subprotocol token set (RFC 6455) "
                  "\xE2\x80\x94 a browser passing it via `Sec-WebSocket-Protocol: velmar.bearer.<token>` may fail the "
                  "handshake (base64 `/` and `=` padding are the usual offenders). Prefer a key in "
                  "[A-Za-z0-9._~+-]; the `Authorization: Bearer` path is unaffected");
        break;
      }
    }
  }
  const bool console = text::env_exact_on("VELMAR_RUNTIME_CONSOLE");
  if (!c.auth_key && !console) {
    VLOG_WARN(kLogTarget,
              "VELMAR_ACP_AUTH_KEY not set \xE2\x80\x94 /acp is only served on a loopback bind; a non-loopback bind "
              "will refuse to mount it (set a key to expose it)");
  }
  c.allowed_origins = text::env_list("VELMAR_ACP_ALLOWED_ORIGINS");
  c.trusted_proxies = lib::TrustedProxies::from_env();
  if (const auto control = non_empty_env("VELMAR_ACP_CONTROL_KEY")) {
    if (control->size() >= 32 && (!c.auth_key || *c.auth_key != *control)) {
      c.control_key.emplace(*control);
    } else {
      VLOG_WARN(kLogTarget,
                "VELMAR_ACP_CONTROL_KEY ignored: it must be at least 32 bytes long and differ from VELMAR_ACP_AUTH_KEY");
    }
  }
  c.login_command = runtime_login::env_command("VELMAR_RUNTIME_LOGIN_COMMAND");
  if (const auto file = text::env_var("VELMAR_RUNTIME_AUTH_FILE"); file && !text::trim(*file).empty()) {
    c.auth_file.emplace(*file);
  }
  c.credentials = runtime_credentials::CredentialStore::from_env(home, c.auth_key, c.control_key);
  if (c.credentials) c.console = runtime_console::from_env(home, c.auth_key);
  c.auth_command = runtime_login::env_command("VELMAR_RUNTIME_AUTH_COMMAND");
  c.jobs = RuntimeJobs::from_env();
  c.disk_paths = text::env_list("VELMAR_RUNTIME_DISK_PATHS");
  c.terminals = std::make_shared<runtime_terminal::Service>(runtime_terminal::Settings::from_env(home));
  return c;
}

bool acp_trace_enabled() { return text::env_exact_on("VELMAR_ACP_TRACE"); }

bool acp_mcp_servers_enabled() { return text::env_exact_on("VELMAR_ACP_MCP_SERVERS"); }

std::uint64_t read_prompt_idle_timeout_secs(std::optional<std::string_view> value) noexcept {
  constexpr std::uint64_t kDefault = 180;
  if (!value) return kDefault;
  const auto n = text::parse_unsigned(text::trim(*value));
  if (!n || *n < 30) return kDefault;
  return *n;
}

std::uint64_t acp_prompt_idle_timeout_secs() {
  static const std::uint64_t secs = [] {
    const auto value = text::env_var("VELMAR_ACP_IDLE_TIMEOUT_SECS");
    const std::uint64_t n =
        read_prompt_idle_timeout_secs(value ? std::optional<std::string_view>(*value) : std::nullopt);
    if (n != 180) {
      VLOG_INFO(kLogTarget, "ACP prompt idle timeout overridden via env", base::log::kv("idle_timeout_secs", n));
    }
    return n;
  }();
  return secs;
}

bool bind_is_loopback(std::string_view listen) {
  std::string_view host = listen;
  if (const auto colon = listen.rfind(':'); colon != std::string_view::npos) host = listen.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (equals_ascii_ci(host, "localhost")) return true;
  const std::string h(host);
  std::array<unsigned char, 16> addr{};
  if (::inet_pton(AF_INET, h.c_str(), addr.data()) == 1) return addr[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), addr.data()) == 1) {
    constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return addr == kLoopback;
  }
  return false;
}

std::optional<std::string> acp_auth_ok_for_bind(const std::optional<std::string>& auth_key, bool console_enabled,
                                                std::string_view listen) {
  if (console_enabled) return std::nullopt;
  if (auth_key && !auth_key->empty()) return std::nullopt;
  if (bind_is_loopback(listen)) return std::nullopt;
  return "VELMAR_ACP_AUTH_KEY is required to serve /acp on a non-loopback address (" + std::string(listen) +
         "); refusing to expose an unauthenticated agent endpoint";
}

}  // namespace velmar::gateway::adapters::acp_server
