// Taking servers down: disconnect, the health check of each connected
// server, the idle sweep, and the end of the runtime.
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "base/time/sleep.hpp"
#include "mcp/src/mcp/log_detail.hpp"
#include "mcp/src/mcp/redact.hpp"
#include "mcp/src/mcp/runtime_state.hpp"

namespace velmar::mcp::mcp {

namespace asio = boost::asio;
namespace bj = boost::json;
using base::time::SteadyTime;

namespace {

// An unexpected ping answer is shown this long at most.
constexpr std::size_t kPingRenderBytes = 512;

// The tick after `tick` of a timer that skips the ticks it missed: the next
// multiple of `period` after `now`, counted from `tick`.
SteadyTime next_tick(SteadyTime tick, std::chrono::nanoseconds period, SteadyTime now) {
  // The result lies strictly after `now`, and `period` must be positive. With tick 10, period 5
  // and now 27, next is 15, (27 - 15) / 5 + 1 is 3, and 15 + 15 gives 30. If next equals now, one
  // more period is added.
  auto next = tick + period;
  if (next <= now) next += period * ((now - next) / period + 1);
  return next;
}

// A failed close is logged and dropped, so that one bad session does not stop its caller, above
// all the loop in shutdown that closes the others.
asio::awaitable<void> close_session(std::string name, std::shared_ptr<protocol::ClientSession> session) {
  try {
    co_await session->close();
  } catch (const std::exception& e) {
    VLOG_DEBUG(detail::kRuntimeTarget, "closing an mcp session failed", base::log::kv("server", name),
               base::log::kv("error", e.what()));
  }
}

// Made for the background set, where no caller waits for an error. A server removed in the
// meantime makes disconnect throw, and there is then nothing left to do.
asio::awaitable<void> disconnect_quietly(McpRuntimeManager manager, std::string name) {
  try {
    co_await manager.disconnect(name);
  } catch (const base::Error&) {
  }
}

// Pings one session until the breaker trips or the task is aborted. The parameters are taken by
// value because the coroutine outlives the call that starts it.
asio::awaitable<void> ping_loop(McpRuntimeManager manager, std::string name,
                                std::shared_ptr<protocol::ClientSession> session, std::chrono::milliseconds interval,
                                std::chrono::milliseconds timeout) {
  auto st = manager.state();
  const auto& clock = *st->options.clock;
  // The first ping goes out one full period after the start.
  SteadyTime tick = clock.now_steady() + interval;
  for (;;) {
    co_await base::time::sleep_until(clock, tick);
    // Worked out before the ping, so the time a ping takes does not shift the schedule. A ping
    // that outlasts the interval makes the next round skip the ticks it missed.
    tick = next_tick(tick, interval, clock.now_steady());
    std::optional<bj::value> answer;
    std::string error;
    try {
      answer = co_await session->ping(timeout);
    } catch (const base::Error& e) {
      error = e.message();
    }
    if (answer) {
      // The expected reply is an empty JSON object. Another answer is logged and counts neither as
      // a success nor as a failure for the breaker.
      if (answer->is_object() && answer->get_object().empty()) {
        st->breaker.record_success(name);
      } else {
        std::string shown = bj::serialize(*answer);
        if (shown.size() > kPingRenderBytes) shown.resize(kPingRenderBytes);
        VLOG_WARN(detail::kPingTarget, "unexpected ping response: " + shown, base::log::kv("server", name));
      }
      continue;
    }
    VLOG_WARN(detail::kPingTarget, "ping failed: " + mcp::redact_secrets(error), base::log::kv("server", name));
    // An already tripped breaker, perhaps tripped by other failures of the same server, gets no
    // further failure from here; the check below still leads to the disconnect.
    if (!st->breaker.is_tripped(name)) st->breaker.record_failure(name);
    if (st->breaker.is_tripped(name)) {
      // Another task disconnects: the disconnect aborts this health check.
      st->background.spawn(disconnect_quietly(manager, name), "mcp disconnect after failed pings");
      co_return;
    }
  }
}

asio::awaitable<void> eviction_loop(McpRuntimeManager manager, std::chrono::seconds period) {
  const auto& clock = *manager.state()->options.clock;
  SteadyTime tick = clock.now_steady() + period;
  for (;;) {
    co_await base::time::sleep_until(clock, tick);
    tick = next_tick(tick, period, clock.now_steady());
    co_await manager.evict_idle();
  }
}

}  // namespace

namespace detail {

// The shared path of disconnect and both evictions. Under the write lock it marks the server Idle
// and takes the session out of the map; the slow close follows without the lock.
asio::awaitable<bool> take_down(const McpRuntimeManager& manager, std::string_view name, TakeDown why,
                                SteadyTime now) {
  auto st = manager.state();
  std::shared_ptr<protocol::ClientSession> session;
  {
    auto lock = co_await st->servers_lock.write();
    auto it = st->servers.find(name);
    if (it == st->servers.end()) {
      throw base::Error(fmt::format("no mcp server named {}", base::text::quoted(name)));
    }
    auto& h = it->second;
    if (why != TakeDown::Always) {
      // The caller chose the server before this lock was taken, so a call may have started or the
      // connection ended since. Returning false tells it that nothing was changed.
      if (h.status.kind != ServerStatus::Kind::Connected || h.in_flight->load() != 0) co_return false;
      // last_used may be later than `now`, as a sweep reads the clock once for all its servers;
      // such a server counts as idle for zero time. With a ttl of 600 s, last use at 100 and now
      // at 650 give 550, and the server stays.
      const auto idle = now > h.last_used ? now - h.last_used : SteadyTime::duration::zero();
      if (why == TakeDown::IdleEviction && idle < st->idle_ttl) co_return false;
    }
    h.status = ServerStatus{ServerStatus::Kind::Idle, {}};
    // Once the session has left the handle, lookups through the map no longer find it, so new
    // calls cannot pick up a session that is about to close.
    session = std::move(h.service);
    h.service.reset();
  }
  // The health check ends before the close, as pings on a closing session would fail and count
  // against the breaker.
  manager.abort_ping(name);
  if (session) co_await close_session(std::string(name), std::move(session));
  co_return true;
}

}  // namespace detail

asio::awaitable<void> McpRuntimeManager::disconnect(std::string_view name) const {
  // Always skips the checks for use and idle time, so the server is taken down even with calls in
  // flight.
  co_await detail::take_down(*this, name, detail::TakeDown::Always, state_->options.clock->now_steady());
}

// Starts the health check of a new session and replaces an earlier one under the same name, so
// each server has one registered loop.
void McpRuntimeManager::spawn_ping_loop(std::string name, std::shared_ptr<protocol::ClientSession> session,
                                        std::chrono::milliseconds interval, std::chrono::milliseconds timeout) const {
  auto task = std::make_shared<base::async::TaskSet>(state_->options.executor);
  task->spawn(ping_loop(*this, name, std::move(session), interval, timeout), "mcp health check");
  std::shared_ptr<base::async::TaskSet> earlier;
  {
    std::lock_guard lock(state_->ping_mu);
    auto& slot = state_->ping_tasks[name];
    earlier = std::move(slot);
    slot = std::move(task);
  }
  // Aborted after ping_mu is released, which keeps the mutex to the single map operation.
  if (earlier) earlier->abort();
}

void McpRuntimeManager::start_eviction_loop() const {
  const auto ttl = state_->idle_ttl;
  // A ttl of zero turns the idle sweep off.
  if (ttl.count() == 0) return;
  // A quarter of the ttl, kept between 5 and 60 seconds: 600 s gives 150 and so 60, 100 s gives
  // 25, and 8 s gives 2 and so 5. A server can thus outstay its ttl by about one period.
  const auto period = std::clamp<std::chrono::seconds>(ttl / 4, std::chrono::seconds(5), std::chrono::seconds(60));
  auto task = std::make_shared<base::async::TaskSet>(state_->options.executor);
  task->spawn(eviction_loop(*this, period), "mcp idle eviction");
  std::shared_ptr<base::async::TaskSet> earlier;
  {
    std::lock_guard lock(state_->eviction_mu);
    earlier = std::move(state_->eviction_task);
    state_->eviction_task = std::move(task);
  }
  if (earlier) earlier->abort();
}

asio::awaitable<void> McpRuntimeManager::evict_idle() const {
  auto st = state_;
  const SteadyTime now = st->options.clock->now_steady();
  // Names are gathered under the read lock and acted on after its release, because take_down needs
  // the write lock and would otherwise wait for this very reader.
  std::vector<std::string> names;
  {
    auto lock = co_await st->servers_lock.read();
    for (const auto& [name, h] : st->servers) {
      const auto idle = now > h.last_used ? now - h.last_used : SteadyTime::duration::zero();
      if (h.status.kind == ServerStatus::Kind::Connected && h.in_flight->load() == 0 && idle >= st->idle_ttl)
        names.push_back(name);
    }
  }
  for (const auto& name : names) {
    bool evicted = false;
    try {
      // take_down repeats the test with the same `now`, so a server used since the scan stays up.
      // One that was removed throws, and the sweep moves on to the next.
      evicted = co_await detail::take_down(*this, name, detail::TakeDown::IdleEviction, now);
    } catch (const base::Error&) {
    }
    if (evicted) {
      VLOG_INFO(detail::kRuntimeTarget, "evicting idle mcp server (idle_ttl elapsed)", base::log::kv("server", name));
    }
  }
}

namespace {

asio::awaitable<void> end_loop(base::async::TaskSet& loop) {
  try {
    // Waits at most five seconds, so a loop that does not react to the abort cannot block the
    // shutdown for good.
    co_await base::async::with_timeout(loop.join(), std::chrono::seconds(5));
  } catch (const std::exception& e) {
    VLOG_DEBUG(detail::kRuntimeTarget, "mcp runtime loop did not end", base::log::kv("error", e.what()));
  }
}

}  // namespace

// Ends the loops first, then the sessions, then the background tasks. With the loops gone, no new
// sweep or ping starts while the sessions are being closed.
asio::awaitable<void> McpRuntimeManager::shutdown() const {
  auto st = state_;
  std::shared_ptr<base::async::TaskSet> eviction;
  {
    std::lock_guard lock(st->eviction_mu);
    // Moving the pointer out leaves the slot empty, so a second shutdown finds no loop to end.
    eviction = std::move(st->eviction_task);
  }
  std::map<std::string, std::shared_ptr<base::async::TaskSet>, std::less<>> pings;
  {
    std::lock_guard lock(st->ping_mu);
    pings.swap(st->ping_tasks);
  }
  // The loops hold the manager's state: ended here, not left to finish on
  // their own (a sweep waiting for the servers' lock would outlive the
  // runtime, and with it the state it holds).
  std::vector<std::shared_ptr<base::async::TaskSet>> loops;
  if (eviction) loops.push_back(std::move(eviction));
  for (auto& [name, task] : pings) loops.push_back(std::move(task));
  // All loops are aborted before the first is joined, so they wind down side by side instead of
  // one after another.
  for (auto& loop : loops) loop->abort();
  for (auto& loop : loops) co_await end_loop(*loop);
  std::vector<std::pair<std::string, std::shared_ptr<protocol::ClientSession>>> sessions;
  {
    auto lock = co_await st->servers_lock.write();
    for (auto& [name, h] : st->servers) {
      // Sessions are collected under the lock and closed after it, so a slow close does not hold
      // up others that need the map.
      if (h.service) sessions.emplace_back(name, std::move(h.service));
      h.service.reset();
      h.status = ServerStatus{ServerStatus::Kind::Idle, {}};
    }
  }
  for (auto& [name, session] : sessions) co_await close_session(name, std::move(session));
  // Last, so that the stderr forwarders can still log what children print while their sessions
  // close.
  st->background.abort();
  try {
    co_await base::async::with_timeout(st->background.join(), std::chrono::seconds(5));
  } catch (const std::exception& e) {
    VLOG_DEBUG(detail::kRuntimeTarget, "mcp runtime tasks did not end", base::log::kv("error", e.what()));
  }
}

}  // namespace velmar::mcp::mcp
