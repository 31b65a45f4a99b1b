// Stopping an ACP prompt on the agent side. The endpoint cannot stop the
// agent's turn itself: with the state's cancel hook it sends the agent's own
// session/cancel (a driver repeats it until the session is quiet, for at
// most its bound); otherwise it queues the conversation on the pool's
// cancel queue. The cancelled turn learns the outcome through its sink.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/time/clock.hpp"
#include "gateway/src/adapters/session_operations/session_operations.hpp"

namespace velmar::gateway::lib {
struct AppState;
}

namespace velmar::gateway::adapters::acp_server {

struct NativeCancelTimings {
  // How often the session is looked at, and how often the agent is asked
  // again at most.
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds resend{1000};
  std::chrono::milliseconds bound{30000};
  // A timed-out prompt's agent that has not settled this long after the
  // cancel began is stopped (the state's stop hook), so its session is free
  // again and the next prompt restores it.
  std::chrono::milliseconds stop_after{10000};
  const base::time::Clock* clock = &base::time::real_clock();
};

// Queues "acp:" + the channel id on the pool's cancel queue, when there is one.
void send_pool_cancel(const lib::AppState& state, std::string_view channel_id);

// After a prompt's idle limit: a native cancellation when none is open, else
// the pool cancel. Its driver stops an agent that ignores the cancel for
// `stop_after`.
void cancel_timed_out_prompt(std::shared_ptr<const lib::AppState> state, std::string channel_id,
                             const NativeCancelTimings& timings, const boost::asio::any_io_executor& ex);

// Starts the detached driver of an open cancellation and returns at once.
// It polls the session's state, re-sends the agent's cancel (at most once a
// `resend`) while the session is busy, and finishes the cancellation once it
// is quiet or the bound has passed; its guard goes when it stops.
void drive_native_cancel(std::shared_ptr<const lib::AppState> state, std::string channel_id,
                         session_operations::Cancellation cancellation, const NativeCancelTimings& timings,
                         const boost::asio::any_io_executor& ex);

}  // namespace velmar::gateway::adapters::acp_server
