#include "gateway/src/adapters/acp_server/cancel.hpp"

#include "base/async/errors.hpp"
#include "base/async/runtime.hpp"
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
  if (failure && base::async::is_cancellation(failure)) std::rethrow_exception(failure);
}

asio::awaitable<void> run_native_cancel(std::shared_ptr<const lib::AppState> state, std::string channel,
                                        session_operations::Cancellation cancellation, NativeCancelTimings timings) {
  auto& ops = *state->session_operations;
  const auto& clock = *timings.clock;
  const auto started = clock.now_steady();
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
    if (!ops.cancelling(channel, cancellation.token)) co_return;
    if (!failure && ops.pending_count(channel) <= 1 && quiet(probe)) {
      ops.finish_cancellation(channel, cancellation.token);
      co_return;
    }
    if (clock.now_steady() - started >= timings.bound) {
      ops.finish_cancellation(channel, cancellation.token);
      VLOG_WARN(kLogTarget, "ACP: native cancel did not settle the session within 30 s; cancellation finished",
                kv("channel", redact_id(channel)));
      co_return;
    }
    co_await send_native_cancel(*state, channel);
    co_await base::time::sleep_for(clock, timings.resend);
  }
}

}  // namespace

void drive_native_cancel(std::shared_ptr<const lib::AppState> state, std::string channel_id,
                         session_operations::Cancellation cancellation, const NativeCancelTimings& timings,
                         const asio::any_io_executor& ex) {
  if (!state || !state->cancel_hook || !state->session_operations) return;
  base::async::spawn(ex, run_native_cancel(std::move(state), std::move(channel_id), std::move(cancellation), timings),
                     "acp native cancel");
}

void cancel_timed_out_prompt(std::shared_ptr<const lib::AppState> state, std::string channel_id,
                             const NativeCancelTimings& timings, const asio::any_io_executor& ex) {
  if (!state) return;
  if (state->cancel_hook && state->session_operations) {
    auto cancellation = state->session_operations->start_cancellation(channel_id);
    if (cancellation) drive_native_cancel(state, std::move(channel_id), std::move(*cancellation), timings, ex);
    return;
  }
  send_pool_cancel(*state, channel_id);
}

}  // namespace velmar::gateway::adapters::acp_server
