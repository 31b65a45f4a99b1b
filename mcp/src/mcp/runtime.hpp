// The MCP runtime: every server of the merged mcp.json with its status and,
// while connected, its running client session; lazy connecting through the
// breaker and the concurrency cap, health checks, idle eviction, the tool
// cache, the roots offered to servers, and OAuth dials.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/async/mutex.hpp"
#include "base/error/error.hpp"
#include "base/fs/file_lock.hpp"
#include "base/http/client.hpp"
#include "base/time/clock.hpp"
#include "mcp/src/mcp/breaker.hpp"
#include "mcp/src/mcp/config.hpp"
#include "mcp/src/protocol/client.hpp"
#include "mcp/src/protocol/credentials.hpp"
#include "mcp/src/protocol/oauth.hpp"

namespace velmar::mcp::mcp {

struct ServerStatus {
  enum class Kind { Idle, Connecting, Connected, NeedsAuth, Failed };
  Kind kind = Kind::Idle;
  std::string error;  // Failed only

  // "idle", "connecting", "connected", "needs_auth", "failed".
  std::string_view text() const noexcept;
  friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

struct CatalogEntry {
  std::string name;
};

// A directory offered to servers.
struct Root {
  std::string uri;  // "file://" and the canonical path
  std::string name;
  friend bool operator==(const Root&, const Root&) = default;
};

// One call in flight on a server, until the guard goes.
class CallGuard final {
 public:
  explicit CallGuard(std::shared_ptr<std::atomic<std::uint64_t>> counter);
  ~CallGuard();
  CallGuard(CallGuard&&) noexcept = default;
  CallGuard& operator=(CallGuard&&) noexcept = default;
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

struct ServerHandle {
  ServerConfig config;
  std::string name;
  ServerStatus status;
  base::time::SteadyTime last_used;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<protocol::ClientSession> service;
};

struct StatusRow {
  std::string name;
  ServerStatus status;
  std::string transport;  // "stdio" or "http"
};

using ToolList = std::shared_ptr<const std::vector<boost::json::object>>;

// The server tool lists the facade stored, shared by the manager and every
// connection's handler.
struct ToolsCache {
  std::mutex mu;
  std::map<std::string, ToolList, std::less<>> lists;
};

// The test seams of the runtime; a deployed broker takes the defaults.
struct RuntimeOptions {
  boost::asio::any_io_executor executor;
  const base::time::Clock* clock = &base::time::real_clock();
  // For HTTP servers and OAuth requests (a test's loopback CA goes here).
  base::http::Client::Options http;
  std::chrono::milliseconds global_lock_wait{20'000};
  std::chrono::milliseconds refresh_lock_wait{20'000};
  std::chrono::milliseconds stdio_stop_grace{1'000};
  // The environment ${env:NAME} and the children's variables come from.
  std::function<EnvMap()> env_source;
};

// The failure of an OAuth dial; `deferred` for a busy or unusable refresh lock.
struct OAuthDialError {
  bool deferred = false;
  base::Error error;
};

class McpRuntimeManager;

// How one connection attempt reaches a server, made from the resolved
// declaration.
struct Dial {
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  struct Http {
    std::string url;
    std::shared_ptr<protocol::AuthorizedClient> auth;  // none: the plain HTTP client
  };
  std::variant<Stdio, Http> variant;

  // Starts the transport and runs the handshake, bounded by `limit`. Throws
  // base::Error "spawn mcp child process {q}" or "mcp handshake with {q}"
  // with the reason as its cause.
  boost::asio::awaitable<std::shared_ptr<protocol::ClientSession>> run(std::string name,
                                                                       const McpRuntimeManager& manager,
                                                                       std::chrono::milliseconds limit) &&;
};

struct HttpDialParts {
  std::string url;
  std::shared_ptr<protocol::AuthorizedClient> auth;
};

// Copies share one state record (the auth path is copied). Thread-safe.
class McpRuntimeManager final {
 public:
  static McpRuntimeManager from_config(McpConfig config, const std::filesystem::path& home, RuntimeOptions options);
  static McpRuntimeManager from_config_with_auth_path(McpConfig config, std::filesystem::path auth_path,
                                                      RuntimeOptions options);

  const std::filesystem::path& auth_path() const noexcept { return auth_path_; }
  std::chrono::seconds idle_ttl() const noexcept;
  std::uint64_t max_concurrent_servers() const noexcept;
  const std::vector<CatalogEntry>& catalog() const noexcept;
  const std::vector<Root>& roots() const noexcept;
  ServerBreaker& breaker() const noexcept;

  boost::asio::awaitable<std::optional<CallGuard>> begin_call(std::string_view name) const;
  boost::asio::awaitable<std::optional<ToolFilter>> tool_filter(std::string_view name) const;
  boost::asio::awaitable<void> mark_needs_auth(std::string_view name) const;
  boost::asio::awaitable<std::chrono::seconds> request_timeout(std::string_view name) const;
  // Throws base::Error for an unknown or unconnected server.
  boost::asio::awaitable<std::shared_ptr<protocol::ClientSession>> arc_peer(std::string_view name) const;
  boost::asio::awaitable<std::vector<StatusRow>> snapshot() const;
  void store_tools(std::string_view name, std::vector<boost::json::object> tools) const;
  std::optional<ToolList> cached_tools(std::string_view name) const;
  void abort_ping(std::string_view name) const;

  // Makes sure the server is connected. Throws base::Error with the text
  // the caller shows.
  boost::asio::awaitable<void> connect(std::string_view name) const;
  std::shared_ptr<base::async::AsyncMutex> connect_lock_for(std::string_view name) const;
  boost::asio::awaitable<void> enforce_concurrency_cap(std::string_view name) const;

  // Ends the server's session; the server becomes idle. Throws base::Error
  // for an unknown server.
  boost::asio::awaitable<void> disconnect(std::string_view name) const;
  void spawn_ping_loop(std::string name, std::shared_ptr<protocol::ClientSession> session,
                       std::chrono::milliseconds interval, std::chrono::milliseconds timeout) const;
  void start_eviction_loop() const;
  boost::asio::awaitable<void> evict_idle() const;

  // The HTTP dial of a server with an oauth section, from its stored login.
  // Throws OAuthDialError.
  boost::asio::awaitable<HttpDialParts> resolve_oauth_dial(std::string name, std::string url) const;
  boost::asio::awaitable<std::shared_ptr<protocol::AuthorizedClient>> get_or_init_auth_client(std::string name,
                                                                                              std::string url) const;

  // Stops every task of the runtime (health checks, eviction, standard
  // error forwarders) and ends every session; for the end of the process
  // and of tests. The manager is not used afterwards.
  boost::asio::awaitable<void> shutdown() const;

  struct State;
  const std::shared_ptr<State>& state() const noexcept { return state_; }

 private:
  McpRuntimeManager(std::shared_ptr<State> state, std::filesystem::path auth_path)
      : state_(std::move(state)), auth_path_(std::move(auth_path)) {}
  std::shared_ptr<State> state_;
  std::filesystem::path auth_path_;
};

// The manager of the merged mcp.json of `home` and `cwd`, or none: when the
// configuration declares no server, and after the warning "mcp config failed
// to load, starting with no servers: {}" when it cannot be loaded. Blocking.
std::optional<McpRuntimeManager> load_runtime_or_warn(const std::optional<std::filesystem::path>& home,
                                                      const std::optional<std::filesystem::path>& cwd,
                                                      RuntimeOptions options);

// The whole environment of a stdio server: HOME, PATH, TERM and USER of
// `broker`, then the configured `env` over them.
EnvMap stdio_child_env(const std::map<std::string, std::string>& env, const EnvMap& broker);

using protocol::classify_stored_creds;
using protocol::StoredCredsClass;

// Waits, polling every 100 ms on `clock`, for the refresh lock of one store
// key. Nullopt when `wait` passed (logged as an ERROR); throws base::Error
// when the lock file cannot be used (logged as a WARN).
boost::asio::awaitable<std::optional<base::fs::FileLock>> lock_tenant_refresh_until(
    const std::filesystem::path& auth_path, std::string tenant, std::chrono::milliseconds wait,
    const base::time::Clock& clock);

// The code and state of a pasted redirect URL. Throws base::Error.
struct RedirectParams {
  std::string code;
  std::string state;
};
RedirectParams parse_redirect_params(std::string_view input);

}  // namespace velmar::mcp::mcp
