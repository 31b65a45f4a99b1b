/*
 * Builds the shared state of the MCP runtime from a loaded configuration and gives access to it.
 * Startup runs from loading through root discovery to one idle handle per configured server. The
 * per-server coroutines then look a name up under the servers lock, shared for reading and
 * exclusive for changes. Tool lists and ping tasks have mutexes of their own, so these paths never
 * wait for the servers lock.
 */
#include "mcp/src/mcp/runtime.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "mcp/src/auth/auth_file.hpp"
#include "mcp/src/mcp/log_detail.hpp"
#include "mcp/src/mcp/runtime_state.hpp"

namespace velmar::mcp::mcp {

namespace asio = boost::asio;
namespace bj = boost::json;

std::string_view ServerStatus::text() const noexcept {
  switch (kind) {
    case Kind::Idle:
      return "idle";
    case Kind::Connecting:
      return "connecting";
    case Kind::Connected:
      return "connected";
    case Kind::NeedsAuth:
      return "needs_auth";
    case Kind::Failed:
      return "failed";
  }
  // Reached only if kind holds a value outside the enumerators; the switch has no default label.
  return "idle";
}

CallGuard::CallGuard(std::shared_ptr<std::atomic<std::uint64_t>> counter) : counter_(std::move(counter)) {
  counter_->fetch_add(1);
}
// A moved-from guard holds a null counter, so handing a guard on, as begin_call does when it
// returns one, still takes the count down once.
CallGuard::~CallGuard() {
  if (counter_) counter_->fetch_sub(1);
}

namespace {

// The working directory, then the configured roots, each canonical, each a
// directory, each once.
std::vector<Root> build_roots(const std::vector<std::string>& configured) {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) candidates.push_back(cwd);
  for (const auto& r : configured) candidates.emplace_back(r);
  std::vector<Root> out;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    // A relative root is resolved against the working directory: with /work as cwd, "docs" becomes
    // /work/docs. canonical also resolves symlinks and fails for a path that does not exist; such
    // a root is skipped without failing the rest.
    const auto canonical = std::filesystem::canonical(c.is_relative() && !ec ? cwd / c : c, ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (!std::filesystem::is_directory(canonical, ec)) {
      ec.clear();
      continue;
    }
    Root root;
    root.uri = "file://" + base::text::utf8_lossy(canonical.string());
    if (!seen.insert(root.uri).second) continue;
    const auto last = canonical.filename().string();
    root.name = last.empty() ? root.uri : base::text::utf8_lossy(last);
    out.push_back(std::move(root));
  }
  return out;
}

std::string quoted_name(std::string_view name) { return base::text::quoted(name); }

}  // namespace

McpRuntimeManager McpRuntimeManager::from_config(McpConfig config, const std::filesystem::path& home,
                                                 RuntimeOptions options) {
  return from_config_with_auth_path(std::move(config), auth::auth_path(home), std::move(options));
}

McpRuntimeManager McpRuntimeManager::from_config_with_auth_path(McpConfig config, std::filesystem::path auth_path,
                                                                RuntimeOptions options) {
  auto st = std::make_shared<State>(std::move(options));
  for (const auto& [name, server] : config.mcp_servers) st->catalog.push_back(CatalogEntry{name});
  std::stable_sort(st->catalog.begin(), st->catalog.end(),
                   [](const CatalogEntry& a, const CatalogEntry& b) { return a.name < b.name; });
  st->roots = std::make_shared<const std::vector<Root>>(build_roots(config.roots));
  const auto now = st->options.clock->now_steady();
  for (auto& [name, server] : config.mcp_servers) {
    // The declaration is moved out of config here, so nothing below may read config.mcp_servers.
    // Each handle starts Idle, with no session and its own in-flight counter at zero.
    st->servers.emplace(name, ServerHandle{std::move(server), name, ServerStatus{}, now});
  }
  // The cap is applied before the value becomes a chrono duration; when the setting is absent, the
  // state's own default stays.
  if (config.idle_ttl_secs) st->idle_ttl = std::chrono::seconds(std::min(*config.idle_ttl_secs, kMaxConfigSeconds));
  if (config.max_concurrent_servers) st->max_concurrent_servers = *config.max_concurrent_servers;
  return McpRuntimeManager(std::move(st), std::move(auth_path));
}

std::chrono::seconds McpRuntimeManager::idle_ttl() const noexcept { return state_->idle_ttl; }
std::uint64_t McpRuntimeManager::max_concurrent_servers() const noexcept { return state_->max_concurrent_servers; }
const std::vector<CatalogEntry>& McpRuntimeManager::catalog() const noexcept { return state_->catalog; }
const std::vector<Root>& McpRuntimeManager::roots() const noexcept { return *state_->roots; }
ServerBreaker& McpRuntimeManager::breaker() const noexcept { return state_->breaker; }

// Takes the write lock because last_used changes, and raises the counter before that lock is
// released, so a holder of the lock sees both updates or neither. The guard later lowers the
// atomic counter without the lock. Nullopt means the server is unknown.
asio::awaitable<std::optional<CallGuard>> McpRuntimeManager::begin_call(std::string_view name) const {
  // The local copy keeps the state alive while the coroutine is suspended, even if this manager
  // object goes. The name is only a view and is read after the wait, so the caller must keep its
  // characters alive until then.
  auto st = state_;
  auto lock = co_await st->servers_lock.write();
  auto it = st->servers.find(name);
  if (it == st->servers.end()) co_return std::nullopt;
  it->second.last_used = st->options.clock->now_steady();
  co_return CallGuard(it->second.in_flight);
}

asio::awaitable<std::optional<ToolFilter>> McpRuntimeManager::tool_filter(std::string_view name) const {
  auto st = state_;
  auto lock = co_await st->servers_lock.read();
  auto it = st->servers.find(name);
  if (it == st->servers.end()) co_return std::nullopt;
  co_return it->second.config.tool_filter();
}

// Changes the status alone: a session held in the handle stays there, and an unknown name is
// ignored.
asio::awaitable<void> McpRuntimeManager::mark_needs_auth(std::string_view name) const {
  auto st = state_;
  auto lock = co_await st->servers_lock.write();
  auto it = st->servers.find(name);
  if (it != st->servers.end()) it->second.status = ServerStatus{ServerStatus::Kind::NeedsAuth, {}};
}

asio::awaitable<std::chrono::seconds> McpRuntimeManager::request_timeout(std::string_view name) const {
  auto st = state_;
  auto lock = co_await st->servers_lock.read();
  auto it = st->servers.find(name);
  // An unknown server gets 60 seconds here, not an error.
  if (it == st->servers.end()) co_return std::chrono::seconds(60);
  co_return std::chrono::seconds(std::min(it->second.config.request_timeout_secs(), kMaxConfigSeconds));
}

asio::awaitable<std::shared_ptr<protocol::ClientSession>> McpRuntimeManager::arc_peer(std::string_view name) const {
  auto st = state_;
  auto lock = co_await st->servers_lock.read();
  auto it = st->servers.find(name);
  if (it == st->servers.end()) throw base::Error(fmt::format("no mcp server named {}", quoted_name(name)));
  if (!it->second.service) throw base::Error(fmt::format("mcp server {} is not connected", quoted_name(name)));
  // The caller receives shared ownership, so the session object outlives the lock and a later
  // reset of the handle's pointer.
  co_return it->second.service;
}

asio::awaitable<std::vector<StatusRow>> McpRuntimeManager::snapshot() const {
  auto st = state_;
  std::vector<StatusRow> rows;
  {
    // Rows are copied inside this scope so that sorting runs after the lock is released.
    auto lock = co_await st->servers_lock.read();
    for (const auto& [name, h] : st->servers)
      rows.push_back(StatusRow{name, h.status, h.config.is_stdio() ? "stdio" : "http"});
  }
  std::sort(rows.begin(), rows.end(), [](const StatusRow& a, const StatusRow& b) { return a.name < b.name; });
  co_return rows;
}

void McpRuntimeManager::store_tools(std::string_view name, std::vector<bj::object> tools) const {
  auto list = std::make_shared<const std::vector<bj::object>>(std::move(tools));
  std::lock_guard lock(state_->tools_cache->mu);
  // Replaces the whole list instead of editing it; readers holding the earlier pointer keep an
  // unchanged list.
  state_->tools_cache->lists.insert_or_assign(std::string(name), std::move(list));
}

// Nullopt means nothing was stored under the name; a server stored with no tools yields a pointer
// to an empty list.
std::optional<ToolList> McpRuntimeManager::cached_tools(std::string_view name) const {
  std::lock_guard lock(state_->tools_cache->mu);
  auto it = state_->tools_cache->lists.find(name);
  if (it == state_->tools_cache->lists.end()) return std::nullopt;
  return it->second;
}

void McpRuntimeManager::abort_ping(std::string_view name) const {
  std::shared_ptr<base::async::TaskSet> task;
  {
    std::lock_guard lock(state_->ping_mu);
    auto it = state_->ping_tasks.find(name);
    if (it == state_->ping_tasks.end()) return;
    // The task set leaves the map under the mutex but is aborted after its release, so abort never
    // runs with ping_mu held. A repeated call finds no entry and does nothing.
    task = std::move(it->second);
    state_->ping_tasks.erase(it);
  }
  task->abort();
}

std::optional<McpRuntimeManager> load_runtime_or_warn(const std::optional<std::filesystem::path>& home,
                                                      const std::optional<std::filesystem::path>& cwd,
                                                      RuntimeOptions options) {
  McpConfig config;
  try {
    config = McpConfig::load(home, cwd);
  } catch (const base::Error& e) {
    VLOG_WARN(detail::kTarget, fmt::format("mcp config failed to load, starting with no servers: {}", e.one_line()));
    return std::nullopt;
  }
  if (config.mcp_servers.empty()) return std::nullopt;
  const auto path = home ? auth::auth_path(*home) : auth::auth_path(std::filesystem::path());
  return McpRuntimeManager::from_config_with_auth_path(std::move(config), path, std::move(options));
}

}  // namespace velmar::mcp::mcp
