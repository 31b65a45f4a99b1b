// What the gateway side queues for the session pool: the cancel set and the
// request records of the four pool channels. Start-up creates the queues and
// their workers; the gateway state holds the sending ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/async/bounded_channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/watch.hpp"
#include "core/src/acp/pool.hpp"

namespace velmar::gateway::lib {

using core::acp::RpcResult;

// "acp:" + the ACP session id.
std::string acp_pool_key(std::string_view session_id);

// A set of pool keys (to cancel, or to reset) with one notifier: a key
// queued twice before the worker drains the set is handled once, a
// notification given while the worker is busy is not lost, and a send is
// never refused (the set holds at most one entry per session).
class PoolKeySet {
 public:
  static std::pair<std::shared_ptr<PoolKeySet>, std::shared_ptr<PoolKeySet>> create();
  void send(std::string key);
  boost::asio::awaitable<void> notified();
  std::vector<std::string> drain();

 private:
  struct State;
  explicit PoolKeySet(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
  std::optional<base::async::WatchReceiver<std::uint64_t>> rx_;
};
using AcpPoolCancel = PoolKeySet;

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
  std::shared_ptr<PoolKeySet> pool_reset_tx;
  std::shared_ptr<base::async::BoundedChannel<AgentConfigRequest>> agent_config_tx;
  std::shared_ptr<base::async::BoundedChannel<AliveRequest>> pool_alive_tx;
};

}  // namespace velmar::gateway::lib
