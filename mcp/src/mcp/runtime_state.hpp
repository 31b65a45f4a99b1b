// The shared state record of McpRuntimeManager, for the runtime's own
// source files and its tests. Include only from .cpp files.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "base/async/mutex.hpp"
#include "base/async/rwlock.hpp"
#include "base/async/task_set.hpp"
#include "base/http/client.hpp"
#include "mcp/src/mcp/runtime.hpp"

namespace velmar::mcp::mcp {

struct McpRuntimeManager::State {
  explicit State(RuntimeOptions o)
      : options(std::move(o)), breaker(*options.clock), background(options.executor) {}

  RuntimeOptions options;
  std::chrono::seconds idle_ttl{600};
  std::uint64_t max_concurrent_servers = 10;

  // Lock order: a server's connect lock, then `servers_lock`; the blocking
  // mutexes below are taken for one map operation and never across a wait.
  base::async::AsyncRwLock servers_lock;
  std::map<std::string, ServerHandle, std::less<>> servers;

  std::vector<CatalogEntry> catalog;
  std::shared_ptr<const std::vector<Root>> roots;
  ServerBreaker breaker;
  std::shared_ptr<ToolsCache> tools_cache = std::make_shared<ToolsCache>();

  std::mutex ping_mu;
  std::map<std::string, std::shared_ptr<base::async::TaskSet>, std::less<>> ping_tasks;

  std::mutex connect_mu;
  std::map<std::string, std::shared_ptr<base::async::AsyncMutex>, std::less<>> connect_locks;

  base::async::AsyncMutex auth_mu;
  std::map<std::string, std::shared_ptr<protocol::AuthorizedClient>, std::less<>> auth_clients;

  std::mutex eviction_mu;
  std::shared_ptr<base::async::TaskSet> eviction_task;

  // Plain HTTP servers' client, and the OAuth one; made on first use.
  std::mutex http_mu;
  std::shared_ptr<base::http::Client> http;

  // The standard error forwarders of stdio children, and the disconnects
  // that a failed health check starts.
  base::async::TaskSet background;

  EnvMap environment() const { return options.env_source ? options.env_source() : process_environment(); }
  std::shared_ptr<base::http::Client> http_client() {
    std::lock_guard lock(http_mu);
    if (!http) http = std::make_shared<base::http::Client>(options.executor, options.http);
    return http;
  }
};

namespace detail {

// Why the runtime takes a server down: any reason (disconnect), or one of
// the two evictions, which first check again, under the write lock, that
// the server is connected, has no call in flight and (for the idle sweep)
// is still idle at `now`.
enum class TakeDown { Always, CapEviction, IdleEviction };
// Whether the server was taken down; throws base::Error for an unknown one.
boost::asio::awaitable<bool> take_down(const McpRuntimeManager& manager, std::string_view name, TakeDown why,
                                       base::time::SteadyTime now);

}  // namespace detail

}  // namespace velmar::mcp::mcp
