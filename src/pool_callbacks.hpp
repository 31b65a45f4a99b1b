// How the gateway side (the ACP endpoint, agent sign-in) reaches the one
// session pool and the router's trust rules without knowing either type:
// eight callbacks and five request queues with their workers. Built once
// when the unified server is assembled; the workers run until the shutdown
// sequence aborts the set that owns them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/async/bounded_channel.hpp"
#include "base/async/task_set.hpp"
#include "core/src/acp/pool.hpp"
#include "gateway/src/lib/pool_requests.hpp"

namespace velmar::core::adapter {
class AdapterRouter;
}

namespace velmar::app {

using core::acp::RpcResult;

using gateway::lib::acp_pool_key;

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
  std::function<boost::asio::awaitable<void>(std::string session_id)> pool_stop_session;
  std::function<bool(std::string_view platform, std::string_view sender_id, std::string_view channel_id)> trust_gate;
};

PoolCallbacks make_pool_callbacks(boost::asio::any_io_executor ex, std::shared_ptr<core::acp::SessionPool> pool,
                                  std::shared_ptr<const core::adapter::AdapterRouter> router);

// The request types live with the gateway state, which holds their senders.
using gateway::lib::AcpPoolCancel;
using gateway::lib::PoolKeySet;
using gateway::lib::AcpPoolConfigRequest;
using gateway::lib::AgentConfigRequest;
using gateway::lib::AliveRequest;
using gateway::lib::PoolRequestQueues;
using gateway::lib::ReplyTo;
using gateway::lib::RestoreContext;

struct WorkerLimits {
  std::chrono::milliseconds fresh_config{55'000};
};

// Creates the five queues in order and starts each worker in `owner` as soon
// as its queue exists. A worker holds the pool until the set aborts it.
PoolRequestQueues start_pool_workers(base::async::TaskSet& owner, std::shared_ptr<core::acp::SessionPool> pool,
                                     WorkerLimits limits = {});

}  // namespace velmar::app
