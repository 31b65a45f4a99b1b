// The MCP servers the broker may connect, from the two layered mcp.json
// files: the document's records, loading and merging, the OAuth section's
// checks, ${env:NAME} references resolved for one connection, the logging
// level and the tool filter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "mcp/src/protocol/logging_level.hpp"

namespace velmar::mcp::mcp {

// A snapshot of environment variables by name.
using EnvMap = std::map<std::string, std::string>;
// The process environment now, leaving out variables whose name or value is
// not valid UTF-8.
EnvMap process_environment();

// Which of a server's tools are offered; patterns know only "*".
struct ToolFilter {
  std::vector<std::string> include;
  std::vector<std::string> exclude;

  // Matches an include pattern when there are any, and no exclude pattern.
  bool allows(std::string_view tool) const;
  friend bool operator==(const ToolFilter&, const ToolFilter&) = default;
};

// Whether `pattern` matches the whole `text`: "*" matches any run of
// characters (none included), every other character only itself, compared
// as Unicode characters, case-sensitively.
bool glob_match(std::string_view pattern, std::string_view text);

struct OAuthConfig {
  std::optional<std::string> provider;
  std::vector<std::string> scopes;
  std::optional<std::string> authorize_url;
  std::optional<std::string> token_url;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> device_authorization_endpoint;
  std::optional<std::string> redirect_uri;
  bool discovery = false;
  std::vector<std::string> discovery_allowlist;

  // The load-time checks; a URL still holding "${env:" is checked once
  // resolved. Throws base::Error naming the server.
  void validate(std::string_view server) const;
  friend bool operator==(const OAuthConfig&, const OAuthConfig&) = default;
};

// The test of a redirect URI: https, or plain http to localhost, 127.0.0.1
// or [::1]. Throws base::Error naming the server.
void check_url_scheme(std::string_view server, std::string_view uri);

struct ServerConfig {
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<ToolFilter> tool_filter;
    std::uint64_t request_timeout_secs = 60;
    std::optional<std::string> log_level;
    std::optional<std::uint64_t> ping_interval_secs;
    std::optional<std::uint64_t> ping_timeout_secs;
    friend bool operator==(const Stdio&, const Stdio&) = default;
  };
  struct Http {
    std::string url;
    std::optional<OAuthConfig> oauth;
    std::optional<ToolFilter> tool_filter;
    std::uint64_t request_timeout_secs = 60;
    std::optional<std::string> log_level;
    std::optional<std::uint64_t> ping_interval_secs;
    std::optional<std::uint64_t> ping_timeout_secs;
    friend bool operator==(const Http&, const Http&) = default;
  };
  std::variant<Stdio, Http> variant;

  bool is_stdio() const noexcept { return std::holds_alternative<Stdio>(variant); }
  const Stdio* stdio() const noexcept { return std::get_if<Stdio>(&variant); }
  const Http* http() const noexcept { return std::get_if<Http>(&variant); }
  // The fields both variants carry.
  const std::optional<ToolFilter>& tool_filter() const noexcept;
  std::uint64_t request_timeout_secs() const noexcept;
  const std::optional<std::string>& log_level() const noexcept;
  std::optional<std::uint64_t> ping_interval_secs() const noexcept;
  std::optional<std::uint64_t> ping_timeout_secs() const noexcept;

  // The copy one connection attempt uses: every ${env:NAME} of every string
  // replaced from `env`, and the OAuth URLs of the copy checked. The
  // declaration is not changed; `name` is for messages only. Throws
  // base::Error.
  ServerConfig resolved(std::string_view name, const EnvMap& env) const;
  // The declaration as a JSON object: "type" ("stdio" or "http") first, then
  // every field of its variant in order, absent values as null.
  boost::json::object to_json() const;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct McpConfig {
  std::map<std::string, ServerConfig> mcp_servers;
  std::vector<std::string> roots;
  std::optional<std::uint64_t> idle_ttl_secs;
  std::optional<std::uint64_t> max_concurrent_servers;

  // The two layers ".velmar/agent/mcp.json" under `home` and under `cwd`
  // (each when given), merged. Blocking.
  static McpConfig load(const std::optional<std::filesystem::path>& home,
                        const std::optional<std::filesystem::path>& cwd);
  // Reads, parses and merges the present layers in order; a layer that
  // fails is logged and skipped. Throws base::Error only when an OAuth
  // section of the merged result fails validation (the first server in
  // byte order of its name). Blocking.
  static McpConfig load_layered(const std::optional<std::filesystem::path>& first,
                                const std::optional<std::filesystem::path>& second);
  // One layer's document. Throws base::Error.
  static McpConfig parse(std::string_view text);
};

// Replaces the ${env:NAME} references of one text from `env`; a replaced
// value is never scanned again. Throws base::Error.
std::string interpolate_env(std::string_view text, const EnvMap& env);
// interpolate_env on every string of a JSON value (never on keys).
boost::json::value interpolate_value(const boost::json::value& value, const EnvMap& env);

// The MCP level a `log_level` text names, in any ASCII case; "warn" is
// warning. None for anything else, surrounding blanks included.
std::optional<protocol::LoggingLevel> parse_logging_level(std::string_view text);

// Seconds from mcp.json become durations only after this clamp (10^9 s), so
// no conversion overflows.
inline constexpr std::uint64_t kMaxConfigSeconds = 1'000'000'000;

}  // namespace velmar::mcp::mcp
