// How the gateway side (the ACP endpoint, agent sign-in) reaches the one
// session pool and the router's trust rules without knowing either type:
// seven callbacks and five request queues with their workers. Built once
// when the unified server is assembled; they live until the process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/async/bounded_channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/watch.hpp"
#include "core/src/acp/pool.hpp"

namespace velmar::core::adapter {
class AdapterRouter;
}

namespace velmar::app {

using core::acp::RpcResult;

// "acp:" + the ACP session id.
std::string acp_pool_key(std::string_view session_id);

struct PoolCallbacks {
  std::function<boost::asio::awaitable<boost::json::object>(std::string session_id)> pool_execution_snapshot;
  std::function<boost::asio::awaitable<std::vector<std::string>>()> pool_session_ids;
  std::function<void()> pool_cleanup_idle;
  std::function<boost::asio::awaitable<RpcResult>(std::string session_id, boost::json::value request)> pool_steer;
  // nullopt on success, else the outermost error's message.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string session_id, boost::json::value expected,
                                                                   boost::json::value fresh)>
      pool_refresh_credentials;
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string session_id)> pool_cancel_session;
  std::function<bool(std::string_view platform, std::string_view sender_id, std::string_view channel_id)> trust_gate;
};

PoolCallbacks make_pool_callbacks(boost::asio::any_io_executor ex, std::shared_ptr<core::acp::SessionPool> pool,
                                  std::shared_ptr<const core::adapter::AdapterRouter> router);

// A set of keys to cancel with one notifier: a key queued twice before the
// worker drains the set is cancelled once, and a notification given while
// the worker is busy is not lost.
class AcpPoolCancel {
 public:
  static std::pair<std::shared_ptr<AcpPoolCancel>, std::shared_ptr<AcpPoolCancel>> create();
  void send(std::string key);
  boost::asio::awaitable<void> notified();
  std::vector<std::string> drain();

 private:
  struct State;
  explicit AcpPoolCancel(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
  std::optional<base::async::WatchReceiver<std::uint64_t>> rx_;
};

// A reply the worker sends only while the requester still holds it.
template <class T>
using ReplyTo = std::weak_ptr<base::async::Oneshot<T>>;

struct RestoreContext {
  std::vector<boost::json::value> mcp_servers;
  std::optional<boost::json::value> meta;
};

struct AcpPoolConfigRequest {
  std::string key;
  std::optional<std::pair<std::string, std::string>> option;
  std::optional<RestoreContext> restore;
  ReplyTo<RpcResult> reply;
};

struct AgentConfigRequest {
  std::optional<std::string> model;
  ReplyTo<RpcResult> reply;
};

struct AliveRequest {
  std::string key;
  ReplyTo<bool> reply;
};

// The sending ends the gateway side holds; senders never wait for room.
struct PoolRequestQueues {
  std::shared_ptr<AcpPoolCancel> pool_cancel;
  std::shared_ptr<base::async::BoundedChannel<AcpPoolConfigRequest>> pool_config_tx;
  std::shared_ptr<base::async::BoundedChannel<std::string>> pool_reset_tx;
  std::shared_ptr<base::async::BoundedChannel<AgentConfigRequest>> agent_config_tx;
  std::shared_ptr<base::async::BoundedChannel<AliveRequest>> pool_alive_tx;
};

struct WorkerLimits {
  std::chrono::milliseconds fresh_config{55'000};
};

// Creates the five queues in order and starts each worker as soon as its
// queue exists. The workers are detached.
PoolRequestQueues start_pool_workers(const boost::asio::any_io_executor& ex,
                                     std::shared_ptr<core::acp::SessionPool> pool, WorkerLimits limits = {});

}  // namespace velmar::app
