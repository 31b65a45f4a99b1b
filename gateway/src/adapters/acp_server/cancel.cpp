/*
 * Gets the agent to end a prompt, through hooks when they are set and otherwise, for a timed-out
 * prompt, through the pool's cancel queue. Both native entry points spawn run_native_cancel, which
 * polls the session, repeats the cancel and finishes the cancellation; the timed-out path also
 * lets it stop the agent. The open cancellation is tracked in session_operations by channel and
 * token, and the driver checks that token after a probe before it acts. The driver holds its own
 * state pointer, channel and timings, so callers need not wait for it.
 */
#include "gateway/src/adapters/acp_server/cancel.hpp"

#include "base/async/errors.hpp"
#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/time/sleep.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/pool_requests.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace asio = boost::asio;
namespace json = boost::json;
using base::log::kv;

void send_pool_cancel(const lib::AppState& state, std::string_view channel_id) {
  if (state.pool_cancel) state.pool_cancel->send(lib::acp_pool_key(channel_id));
}

namespace {

// Whether the probe says the agent is done: not "active", and no operation
// but "none".
bool quiet(const json::object& probe) {
  // Absent or non-string members count as settled, so an empty probe is quiet;
  // {"state":"idle","operation":"x"} is not, because of its operation.
  const auto* st = probe.if_contains("state");
  if (st && st->is_string() && st->get_string() == "active") return false;
  const auto* op = probe.if_contains("operation");
  return !op || !op->is_string() || op->get_string() == "none";
}

// The hook's outcome is not looked at; a failure is retried on the next pass.
asio::awaitable<void> send_native_cancel(const lib::AppState& state, const std::string& channel) {
  std::exception_ptr failure;
  try {
    (void)co_await state.cancel_hook(channel);
  } catch (...) {
    failure = std::current_exception();
  }
  // An abort of the driver must leave this coroutine; swallowed like other failures, it would let
  // the polling go on.
  if (failure && base::async::is_cancellation(failure)) std::rethrow_exception(failure);
}

// Stops the agent of a session that ignored its cancel; a failure is logged
// and the driver goes on.
asio::awaitable<void> stop_ignoring_agent(const lib::AppState& state, const std::string& channel) {
  VLOG_WARN(kLogTarget, "ACP: agent ignored session/cancel after the idle limit; stopping its process group",
            kv("channel", redact_id(channel)));
  std::exception_ptr failure;
  try {
    co_await state.stop_agent_hook(channel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (base::async::is_cancellation(failure)) std::rethrow_exception(failure);
  VLOG_WARN(kLogTarget, "ACP: could not stop the agent", kv("channel", redact_id(channel)),
            kv("error", base::error_from(failure).one_line()));
}

asio::awaitable<void> run_native_cancel(std::shared_ptr<const lib::AppState> state, std::string channel,
                                        session_operations::Cancellation cancellation, NativeCancelTimings timings,
                                        bool stop_when_ignored) {
  auto& ops = *state->session_operations;
  const auto& clock = *timings.clock;
  const auto started = clock.now_steady();
  std::optional<base::time::SteadyTime> last_sent;
  bool stopped = false;
  for (;;) {
    if (!state->session_state_hook) {
      // Nothing to watch the session with: one cancel, then done.
      co_await send_native_cancel(*state, channel);
      ops.finish_cancellation(channel, cancellation.token);
      co_return;
    }
    json::object probe;
    std::exception_ptr failure;
    try {
      probe = co_await state->session_state_hook(channel);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && base::async::is_cancellation(failure)) std::rethrow_exception(failure);
    // The probe suspends, so the cancellation may have ended meanwhile; the driver then leaves
    // without finishing it again or sending anything more.
    if (!ops.cancelling(channel, cancellation.token)) co_return;
    // A failed probe proves nothing and counts as busy, and so does more than one pending
    // operation, even when the probe is quiet.
    if (!failure && ops.pending_count(channel) <= 1 && quiet(probe)) {
      ops.finish_cancellation(channel, cancellation.token);
      co_return;
    }
    const auto now = clock.now_steady();
    if (now - started >= timings.bound) {
      ops.finish_cancellation(channel, cancellation.token);
      VLOG_WARN(kLogTarget, "ACP: native cancel did not settle the session within 30 s; cancellation finished",
                kv("channel", redact_id(channel)));
      co_return;
    }
    // With the default timings the first busy pass sends a cancel at once and later ones about
    // once a second; the first pass from 10 s on stops the agent instead of sending, and from 30 s
    // the bound ends the loop.
    if (stop_when_ignored && !stopped && state->stop_agent_hook && now - started >= timings.stop_after) {
      // Set before the call, so a stop that fails is not tried again; later passes go back to
      // re-sending the cancel.
      stopped = true;
      co_await stop_ignoring_agent(*state, channel);
    } else if (!last_sent || now - *last_sent >= timings.resend) {
      // An agent that ignores the cancel is not flooded with it.
      last_sent = now;
      co_await send_native_cancel(*state, channel);
    }
    co_await base::time::sleep_for(clock, timings.poll);
  }
}

}  // namespace

void drive_native_cancel(std::shared_ptr<const lib::AppState> state, std::string channel_id,
                         session_operations::Cancellation cancellation, const NativeCancelTimings& timings,
                         const asio::any_io_executor& ex) {
  // Without these no driver starts, and the cancellation passed in by value is released on return.
  if (!state || !state->cancel_hook || !state->session_operations) return;
  base::async::spawn(ex,
                     run_native_cancel(std::move(state), std::move(channel_id), std::move(cancellation), timings, false),
                     "acp native cancel");
}

void cancel_timed_out_prompt(std::shared_ptr<const lib::AppState> state, std::string channel_id,
                             const NativeCancelTimings& timings, const asio::any_io_executor& ex) {
  if (!state) return;
  if (state->cancel_hook && state->session_operations) {
    // Once the hook and the operations exist, the pool queue is not used: if this returns nothing,
    // no driver is started and no pool cancel is sent.
    auto cancellation = state->session_operations->start_cancellation(channel_id);
    if (cancellation)
      base::async::spawn(ex, run_native_cancel(state, std::move(channel_id), std::move(*cancellation), timings, true),
                         "acp native cancel");
    return;
  }
  send_pool_cancel(*state, channel_id);
}

}  // namespace velmar::gateway::adapters::acp_server
