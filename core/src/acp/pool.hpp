// The agent session pool: at most one agent session per conversation key.
// It admits keys within a cap, reuses, restores and suspends their sessions,
// evicts idle and hung ones, keeps the key-to-session map on disk so sessions
// survive a restart, keeps an optional spare agent, and lends a conversation's
// connection to its prompt turn.
//
//   auto pool = std::make_shared<SessionPool>(ex, PoolSettings::from_config(agent, pool_cfg, home));
//   pool->with_prewarm(pool_cfg.prewarm).with_facade_sessions(registrar, url, acp_mcp::write_facade_mcp_config);
//   std::optional<std::string> cwd;  // named values: see "Async" in ARCHITECTURE.md
//   std::vector<json::value> servers;
//   bool fresh = co_await pool->get_or_create(key, cwd, servers, meta);
//   co_await pool->with_connection(key, [&](AcpConnection& c) -> asio::awaitable<void> { ... });
//
// Lock order for one key: its gate, its credentials lock, the pool state
// (the one map of every key's record), then a connection's lock (only tried
// while the state is held). The state is never held across an agent request,
// an agent start or a file write.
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
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/async/mutex.hpp"
#include "base/time/clock.hpp"
#include "core/src/acp/connection.hpp"
#include "core/src/acp/errors.hpp"
#include "core/src/acp/payload.hpp"
#include "core/src/acp/protocol.hpp"
#include "core/src/acp/session_tokens.hpp"
#include "core/src/config/config.hpp"

namespace velmar::core::acp {

// Every limit of the pool; tests shorten them.
struct PoolTimeouts {
  std::chrono::milliseconds relay_guard{120'000};      // a relayed agent request protects its session this long
  std::chrono::milliseconds stop_grace{30'000};        // a turn that ignores a cancel this long is force-evicted
  std::chrono::milliseconds force_kill_delay{10'000};  // force eviction / reset: wait before the group kill
  std::chrono::milliseconds cancel_write{5'000};       // the force-kill task's cancel line
  std::chrono::milliseconds stdin_write{10'000};       // cancel, reset and steering lines, lock wait included
  std::chrono::milliseconds steering_ack{10'000};      // the agent's steering acknowledgement
  std::chrono::milliseconds shutdown_wait{5'000};      // shutdown waits this long, in all, for busy connections
  std::chrono::milliseconds sign_in_wait{10'000};      // an agent that asked for sign-in is not started again this long
  std::vector<std::chrono::milliseconds> backoff = default_backoff();  // locked state store: 4 s, 8 s, 12 s
  Timeouts connection;                                 // handed to every agent connection
};

// `prompt_hard_timeout_secs` + `hung_grace_secs`, saturating.
std::uint64_t hung_threshold_secs(std::uint64_t prompt_hard_timeout_secs, std::uint64_t hung_grace_secs) noexcept;

// Writes the facade MCP configuration into a working directory (the start-up
// passes acp_mcp::write_facade_mcp_config). Throws base::Error.
using FacadeConfigWriter = std::function<boost::asio::awaitable<void>(std::filesystem::path, std::string)>;

// Starts and initializes one agent. The default runs the launch's command
// (with the locked-store back-off); benchmarks start in-process agents.
using AgentStarter = std::function<boost::asio::awaitable<std::shared_ptr<AcpConnection>>(LaunchSpec)>;

struct PoolSettings {
  config::AgentConfig agent;
  std::uint64_t max_sessions = 100000;
  std::uint64_t hung_after_secs = 1920;
  std::map<std::string, std::string> default_config_options;
  // ~/.velmar: the two state files and the credentials root live here.
  std::filesystem::path state_dir;
  PoolTimeouts timeouts;
  // Monotonic time of cut-offs, cancel and stop times; tests pass a ManualClock.
  const base::time::Clock* clock = &base::time::real_clock();
  // Empty: spawn_initialized with `timeouts.backoff` and `timeouts.connection`.
  AgentStarter start_agent;

  // The [agent] and [pool] sections with the home directory resolved by `run`.
  static PoolSettings from_config(const config::AgentConfig& agent, const config::PoolConfig& pool,
                                  const std::filesystem::path& home_dir);
};

// A JSON-RPC style failure answered to ACP clients (steering, options).
struct RpcFailure {
  std::int32_t code = 0;
  std::string message;
  friend bool operator==(const RpcFailure&, const RpcFailure&) = default;
};
using RpcResult = std::variant<boost::json::value, RpcFailure>;

// A connection and the lock a prompt turn holds for its whole turn.
struct PooledConnection {
  explicit PooledConnection(std::shared_ptr<AcpConnection> c) : conn(std::move(c)) {}
  std::shared_ptr<AcpConnection> conn;
  base::async::AsyncMutex lock;
};
using SharedConnection = std::shared_ptr<PooledConnection>;

// Exclusive use of one conversation's connection until the lease ends.
class ConnectionLease {
 public:
  ConnectionLease(SharedConnection c, base::async::AsyncMutex::Guard g) : conn_(std::move(c)), guard_(std::move(g)) {}
  ConnectionLease(ConnectionLease&&) noexcept = default;
  ConnectionLease& operator=(ConnectionLease&&) noexcept = default;
  AcpConnection& connection() const noexcept { return *conn_->conn; }
  const std::shared_ptr<AcpConnection>& shared() const noexcept { return conn_->conn; }

 private:
  SharedConnection conn_;
  base::async::AsyncMutex::Guard guard_;
};

// A copy of the pool's maps, for tests and status pages.
struct PoolView {
  std::vector<std::string> connections, permits, cancel_handles, steering, activity, facade_tokens, gates;
  std::map<std::string, int> process_groups;
  std::map<std::string, std::string> suspended, mapping, working_dirs;
  std::map<std::string, std::vector<boost::json::value>> mcp_servers;
  std::map<std::string, boost::json::value> session_meta;
  std::map<std::string, base::time::SteadyTime> cancel_times, stop_times;
  std::size_t free_permits = 0;
  std::size_t records = 0;  // keys the pool holds anything for
};

class SessionPool final : public std::enable_shared_from_this<SessionPool> {
 public:
  // Creates the state directory (0700) and loads both state files; every
  // key of the saved map starts suspended. Blocking file work: call once at
  // start-up. Never fails.
  SessionPool(boost::asio::any_io_executor ex, PoolSettings settings);
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // Keeps one spare agent (TARKEL_PREWARM=1) started ahead of need; starts
  // the first refill now. No-op for false.
  SessionPool& with_prewarm(bool prewarm);
  // Sessions of ACP clients ("acp:" keys) get the facade configuration file
  // and a facade session token when both the registrar and the URL are set.
  SessionPool& with_facade_sessions(std::shared_ptr<SessionTokenRegistrar> registrar,
                                    std::optional<std::string> facade_url, FacadeConfigWriter writer);

  // ----- getting or restoring a session -----
  // Makes sure the key has a live session. True only when a session was
  // opened for a key that had neither a connection nor a saved session.
  // Throws SessionStartError.
  boost::asio::awaitable<bool> get_or_restore(std::string key, std::optional<std::string> working_dir,
                                              std::vector<boost::json::value> mcp_servers,
                                              std::optional<boost::json::value> meta, bool restore_only);
  boost::asio::awaitable<bool> get_or_create(std::string key, std::optional<std::string> working_dir,
                                             std::vector<boost::json::value> mcp_servers,
                                             std::optional<boost::json::value> meta);
  // Restore only; throws base::Error with the start error's text.
  boost::asio::awaitable<void> restore_for_config(std::string key, std::vector<boost::json::value> mcp_servers,
                                                  std::optional<boost::json::value> meta);

  // ----- housekeeping -----
  // Ends sessions idle for more than `ttl_secs`, dead ones, and force-evicts
  // hung or stop-ignoring turns. Never fails.
  boost::asio::awaitable<void> cleanup_idle(std::uint64_t ttl_secs);
  // Cancels, stops and forgets the key's session. Throws base::Error
  // "no session for thread {}" when it had no live connection.
  boost::asio::awaitable<void> reset_session(std::string key);
  // Stops the key's agent but keeps its session id for a restore.
  boost::asio::awaitable<void> suspend_session(std::string key);
  // Stops the key's agent now, its process group included, even while a
  // turn holds it (an agent that ignores "session/cancel"), and keeps its
  // session id so that the next prompt restores the session. False when the
  // key had no live agent.
  boost::asio::awaitable<bool> stop_unresponsive_session(std::string key);
  // Writes "session/cancel" to the key's agent without the turn's lock.
  // Throws base::Error.
  boost::asio::awaitable<void> cancel_session(std::string key);
  // Records every live session id, writes the map and releases every
  // connection; later starts fail with "pool is shutting down".
  boost::asio::awaitable<void> shutdown();
  bool closed() const noexcept;

  // ----- credentials, steering, options -----
  // Compare-and-replace of meta."velmar-ext/credentials"; rewrites the files.
  // Throws base::Error ("No session to refresh", "Session credentials
  // changed since this refresh", or the write error).
  boost::asio::awaitable<void> refresh_session_credentials(std::string key, boost::json::value expected_credentials,
                                                           boost::json::value new_credentials);
  // "_session/steering" into a running turn: the agent's acknowledgement or
  // (code, message).
  boost::asio::awaitable<RpcResult> steer_session(std::string key, boost::json::value prompt);
  // A copy of the live session's options; empty without one. Waits for a turn.
  boost::asio::awaitable<std::vector<ConfigOption>> get_config_options(std::string key);
  // Throws base::Error "no connection for thread {}" or the request's error.
  boost::asio::awaitable<std::vector<ConfigOption>> set_config_option(std::string key, std::string config_id,
                                                                      std::string value);
  // The options of a brand-new session, on a short-lived agent of no
  // conversation: {"configOptions": [...]} or (code, message).
  boost::asio::awaitable<RpcResult> fresh_config_options(std::optional<std::string> model);
  // The gateway configuration step: read (no option) or change one option of
  // the live session without waiting for a turn; a lost session is
  // suspended, restored and tried once more. {"configOptions": [...]} or
  // (code, message).
  boost::asio::awaitable<RpcResult> session_config_options(std::string key,
                                                           std::optional<std::pair<std::string, std::string>> option);
  // Saved or live (a busy connection counts as live).
  boost::asio::awaitable<bool> session_alive(std::string key);

  // ----- access for turns, commands and hooks -----
  // Waits for the key's connection lock (behind a running turn). Throws
  // base::Error "no connection for thread {}".
  boost::asio::awaitable<ConnectionLease> lease_connection(std::string key);
  // Runs `op(AcpConnection&)` (returning an awaitable) with exclusive use of
  // the key's connection.
  template <class F>
  auto with_connection(std::string key, F op) -> decltype(op(std::declval<AcpConnection&>())) {
    auto lease = co_await lease_connection(std::move(key));
    co_return co_await op(lease.connection());
  }
  // A cancel of the key was recorded at or after `since` (pool clock).
  boost::asio::awaitable<bool> stopped_since(std::string key, base::time::SteadyTime since);
  boost::asio::awaitable<UsageReport> get_usage(std::string key);
  // The session's state object with "steeringSupported" and
  // "activityPhase"; {"operation":"loading","state":"unknown"} while it is
  // being opened; {"state":"dormant"} otherwise.
  boost::asio::awaitable<boost::json::object> execution_snapshot(std::string key);
  // Keys with a live agent, or with a gate (being opened, or opened since
  // start-up and still holding a session), sorted, unique.
  boost::asio::awaitable<std::vector<std::string>> execution_session_keys();
  // Saved or live.
  boost::asio::awaitable<bool> has_active_session(std::string key);
  // Hands meta."tarkel-ext/instructionsUpdate" (a text) to one turn.
  boost::asio::awaitable<std::optional<std::string>> take_instructions_update(std::string key);
  // Gives back an update that a turn took but could not send, unless a newer
  // one has been stored meanwhile.
  boost::asio::awaitable<void> return_instructions_update(std::string key, std::string update);

  // ----- introspection -----
  boost::asio::awaitable<PoolView> view();
  const base::time::Clock& clock() const noexcept;
  const std::filesystem::path& mapping_path() const noexcept;
  const std::filesystem::path& meta_path() const noexcept;
  const std::filesystem::path& credentials_root() const noexcept;
  std::uint64_t max_sessions() const noexcept;
  std::uint64_t hung_after_secs() const noexcept;
  bool has_spare() const noexcept;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ----- the pool's rules, usable on their own -----

// meta."velmar-ext/workingDir" when it is an absolute path text.
std::optional<std::string> meta_working_dir(const std::optional<boost::json::value>& meta);
// An outside working directory made safe: absolute, no ".." component, the
// longest existing prefix canonicalised; nullopt when refused.
std::optional<std::string> sanitize_working_dir(std::string_view raw);
// Client metadata without the members only the broker may set.
std::optional<boost::json::value> strip_reserved_meta(std::optional<boost::json::value> meta);
// meta with "tarkel-ext/spawnEnv" set to the variables of `session_env` that
// are missing from or differ in `agent_env` (keys sorted).
boost::json::value with_spawn_env(const std::optional<boost::json::value>& meta,
                                  const std::map<std::string, std::string>& session_env,
                                  const std::map<std::string, std::string>& agent_env);
// The requested MCP servers differ from the connection's (members "headers"
// ignored); an empty request never counts.
bool mcp_declaration_changed(const std::vector<boost::json::value>& current,
                             const std::vector<boost::json::value>& requested);
bool env_changed(const std::optional<boost::json::object>& current, const std::optional<boost::json::value>& requested_meta);
// The agent no longer knows the session.
bool session_lost(const JsonRpcError& e);
// A cancel at `stop_since` was ignored for more than `grace` and the agent
// has been silent since (its silence `age` is longer than that).
bool stop_ignored(std::optional<base::time::SteadyTime> stop_since, base::time::SteadyTime now,
                  std::chrono::milliseconds age, std::chrono::milliseconds grace);
// The state-file form: "{", one `  "k": "v"` line per member, "}" (no final
// newline); "{}" when empty.
std::string serialize_map(const std::map<std::string, std::string>& map);
// A state file's map. Missing file: empty, silent. Not UTF-8 or not an
// object of texts: moved aside as NAME.corrupt-<time> with a warning, empty.
std::map<std::string, std::string> load_mapping(const std::filesystem::path& path,
                                                const base::time::Clock& clock = base::time::real_clock());

// Numbers the snapshots of one state file so an older one never overwrites
// a newer file.
class OrderedFile {
 public:
  std::uint64_t next() noexcept;
  // Blocking: writes `map` unless a newer snapshot is on disk already. False
  // when skipped. Throws base::Error when the write fails.
  bool write(const std::filesystem::path& path, std::uint64_t seq, const std::map<std::string, std::string>& map);
  std::uint64_t last_written() const;

 private:
  std::atomic<std::uint64_t> next_seq_{0};
  mutable std::mutex mu_;
  std::uint64_t last_written_ = 0;
};

// {"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":..}} on
// the agent's input, within `limit` (lock wait included). Throws base::Error.
boost::asio::awaitable<void> send_session_cancel(const SteeringHandle& input, std::string session_id,
                                                 std::chrono::milliseconds limit);

}  // namespace velmar::core::acp
