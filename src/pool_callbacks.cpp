/*
 * Connects the gateway side to the agent session pool in two ways. The callbacks act on the pool
 * straight away, and those that name a session take a bare ID and turn it into a pool key. The
 * workers serve queues whose requests carry a pool key or, for agent configuration, a model. Each
 * worker finishes one item before taking the next, so a slow pool call delays only its own queue.
 * Answers go back through a reply handle whose requester may have left by then.
 */
#include "src/pool_callbacks.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "core/src/acp/redact.hpp"
#include "core/src/adapter/router.hpp"
#include "src/log_detail.hpp"

namespace velmar::app {

using detail::kTarget;

namespace {

namespace asio = boost::asio;
using core::acp::SessionPool;

std::string message_of(std::exception_ptr e) { return base::error_from(e).message(); }

// Each callback calls one of these with copies of what it needs, so the
// coroutine never refers to the callable that started it.
asio::awaitable<boost::json::object> snapshot(std::shared_ptr<SessionPool> pool, std::string id) {
  // The temporary key lives until the end of the full expression, and so across the suspension,
  // even if the pool takes it by reference.
  co_return co_await pool->execution_snapshot(acp_pool_key(id));
}

asio::awaitable<std::vector<std::string>> session_ids(std::shared_ptr<SessionPool> pool) {
  auto keys = co_await pool->execution_session_keys();
  std::vector<std::string> ids;
  for (const auto& k : keys) {
    // Keeps only the keys with the "acp:" prefix and cuts it off: "acp:abc" becomes "abc", while
    // "slack:1" is skipped. The length is tested first, so a key shorter than the prefix is never
    // compared.
    if (k.size() >= 4 && k.compare(0, 4, "acp:") == 0) ids.push_back(k.substr(4));
  }
  co_return ids;
}

asio::awaitable<void> cleanup_now(std::shared_ptr<SessionPool> pool) { co_await pool->cleanup_idle(0); }

// There is no catch here, unlike in refresh and cancel below: an exception from the pool reaches
// the awaiting caller.
asio::awaitable<RpcResult> steer(std::shared_ptr<SessionPool> pool, std::string id, boost::json::value request) {
  co_return co_await pool->steer_session(acp_pool_key(id), std::move(request));
}

asio::awaitable<std::optional<std::string>> refresh(std::shared_ptr<SessionPool> pool, std::string id,
                                                    boost::json::value expected, boost::json::value fresh) {
  // Stays nullopt on success. A failure is returned as its message, so the caller sees a value and
  // not an exception.
  std::optional<std::string> failure;
  try {
    co_await pool->refresh_session_credentials(acp_pool_key(id), std::move(expected), std::move(fresh));
  } catch (...) {
    failure = message_of(std::current_exception());
  }
  co_return failure;
}

// Follows the same convention as refresh: nullopt means the cancel went through, a string says why
// it did not.
asio::awaitable<std::optional<std::string>> cancel(std::shared_ptr<SessionPool> pool, std::string id) {
  std::optional<std::string> failure;
  try {
    co_await pool->cancel_session(acp_pool_key(id));
  } catch (...) {
    failure = message_of(std::current_exception());
  }
  co_return failure;
}

asio::awaitable<void> stop_agent(std::shared_ptr<SessionPool> pool, std::string id) {
  (void)co_await pool->stop_unresponsive_session(acp_pool_key(id));
}

// ---- workers ----

asio::awaitable<void> cancel_worker(std::shared_ptr<SessionPool> pool, std::shared_ptr<AcpPoolCancel> queue) {
  // The loop has no exit of its own; it runs until its task is stopped or the wait throws.
  for (;;) {
    co_await queue->notified();
    // One wake-up can stand for several keys, so the whole drained batch is handled before waiting
    // again.
    for (auto& key : queue->drain()) {
      // The try sits inside the loop over the batch, so one failed cancel does not drop the keys
      // after it.
      try {
        co_await pool->cancel_session(key);
      } catch (...) {
        VLOG_DEBUG(kTarget, "pool cancel_session (session may have ended)",
                   base::log::kv("key", core::acp::redact_session_ids(key)),
                   base::log::kv("error", base::error_from(std::current_exception()).one_line()));
      }
    }
  }
}

template <class T>
void reply(const ReplyTo<T>& to, T value) {
  // The handle does not keep the requester alive. If it is gone, lock() returns null and the value
  // is dropped silently.
  if (auto r = to.lock()) r->send(std::move(value));
}

asio::awaitable<void> config_worker(std::shared_ptr<SessionPool> pool,
                                    std::shared_ptr<base::async::BoundedChannel<AcpPoolConfigRequest>> rx) {
  // An empty result from receive() ends the loop and with it the worker.
  while (auto req = co_await rx->receive()) {
    // Skips the pool work when nobody is waiting any more. The requester can still leave during
    // the awaits below, which is why reply() checks again.
    if (req->reply.expired()) continue;
    // Only a request that carries restore data brings a saved session back first; the others go
    // straight to the options call.
    if (req->restore) {
      bool restored = true;
      try {
        co_await pool->restore_for_config(req->key, req->restore->mcp_servers, req->restore->meta);
      } catch (...) {
        restored = false;
      }
      if (!restored) {
        // The requester gets this fixed text, not the cause, and the options call is skipped. The
        // template argument is spelled out because deduction from the second argument would give
        // RpcFailure, not the RpcResult that the handle expects.
        reply<RpcResult>(req->reply, core::acp::RpcFailure{-32004, "Saved session could not be restored"});
        continue;
      }
    }
    RpcResult result = co_await pool->session_config_options(req->key, req->option);
    reply(req->reply, std::move(result));
  }
}

asio::awaitable<void> reset_worker(std::shared_ptr<SessionPool> pool, std::shared_ptr<PoolKeySet> keys) {
  for (;;) {
    co_await keys->notified();
    for (auto& key : keys->drain()) {
      try {
        // Handles the drained batch as cancel_worker does: a failure affects its own key and the
        // remaining ones are still reset.
        co_await pool->reset_session(key);
      } catch (...) {
        // A reset of an unknown key changes nothing and is not worth a line.
      }
    }
  }
}

asio::awaitable<void> agent_config_worker(std::shared_ptr<SessionPool> pool,
                                          std::shared_ptr<base::async::BoundedChannel<AgentConfigRequest>> rx,
                                          WorkerLimits limits) {
  while (auto req = co_await rx->receive()) {
    if (req->reply.expired()) continue;
    // This is the answer for a timeout: the empty TimeoutError handler below leaves it in place.
    // Success overwrites it with the agent's options, any other exception with that exception's
    // message.
    RpcResult result = core::acp::RpcFailure{-32603, "Agent did not report its configuration"};
    try {
      // The limit matters because the worker serves one request at a time: an agent that never
      // answers would otherwise hold up every request queued behind it.
      result = co_await base::async::with_timeout(pool->fresh_config_options(req->model), limits.fresh_config);
    } catch (const base::async::TimeoutError&) {
    } catch (...) {
      result = core::acp::RpcFailure{-32603, base::error_from(std::current_exception()).message()};
    }
    reply(req->reply, std::move(result));
  }
}

asio::awaitable<void> alive_worker(std::shared_ptr<SessionPool> pool,
                                   std::shared_ptr<base::async::BoundedChannel<AliveRequest>> rx) {
  while (auto req = co_await rx->receive()) {
    // The check runs even if the requester has left; reply() then discards the answer.
    bool alive = co_await pool->session_alive(req->key);
    reply(req->reply, alive);
  }
}

}  // namespace

// Each callable captures its shared handle by value, so the pool and the router live at least as
// long as the callbacks that use them.
PoolCallbacks make_pool_callbacks(asio::any_io_executor ex, std::shared_ptr<SessionPool> pool,
                                  std::shared_ptr<const core::adapter::AdapterRouter> router) {
  PoolCallbacks cb;
  cb.pool_execution_snapshot = [pool](std::string id) { return snapshot(pool, std::move(id)); };
  cb.pool_session_ids = [pool] { return session_ids(pool); };
  // Returns at once and leaves the cleanup running on the executor, so its caller cannot await it.
  // The other pool callbacks return an awaitable.
  cb.pool_cleanup_idle = [pool, ex] { base::async::spawn(ex, cleanup_now(pool), "idle cleanup now"); };
  cb.pool_steer = [pool](std::string id, boost::json::value request) {
    return steer(pool, std::move(id), std::move(request));
  };
  cb.pool_refresh_credentials = [pool](std::string id, boost::json::value expected, boost::json::value fresh) {
    return refresh(pool, std::move(id), std::move(expected), std::move(fresh));
  };
  cb.pool_cancel_session = [pool](std::string id) { return cancel(pool, std::move(id)); };
  cb.pool_stop_session = [pool](std::string id) { return stop_agent(pool, std::move(id)); };
  cb.trust_gate = [router](std::string_view platform, std::string_view sender, std::string_view channel) {
    // The router takes the channel before the sender, the reverse of this callback's own order.
    // Any decision other than Allow counts as a refusal.
    return router->gate_incoming(platform, channel, false, sender) == core::trust::Decision::Allow;
  };
  return cb;
}

PoolRequestQueues start_pool_workers(base::async::TaskSet& owner, std::shared_ptr<SessionPool> pool,
                                     WorkerLimits limits) {
  // Each queue is created, stored for the caller and then given to a worker that shares it. The
  // tasks belong to the owner's set, and each holds its own handle to the pool.
  PoolRequestQueues q;
  auto [cancel_tx, cancel_rx] = AcpPoolCancel::create();
  q.pool_cancel = cancel_tx;
  owner.spawn(cancel_worker(pool, cancel_rx), "pool cancel worker");
  // The worker and the returned struct share this one channel object; the constructor argument
  // bounds how many requests can wait in it.
  q.pool_config_tx = std::make_shared<base::async::BoundedChannel<AcpPoolConfigRequest>>(32);
  owner.spawn(config_worker(pool, q.pool_config_tx), "pool config worker");
  auto [reset_tx, reset_rx] = PoolKeySet::create();
  q.pool_reset_tx = reset_tx;
  owner.spawn(reset_worker(pool, reset_rx), "pool reset worker");
  q.agent_config_tx = std::make_shared<base::async::BoundedChannel<AgentConfigRequest>>(4);
  owner.spawn(agent_config_worker(pool, q.agent_config_tx, limits), "agent config worker");
  q.pool_alive_tx = std::make_shared<base::async::BoundedChannel<AliveRequest>>(64);
  owner.spawn(alive_worker(pool, q.pool_alive_tx), "pool liveness worker");
  return q;
}

}  // namespace velmar::app
