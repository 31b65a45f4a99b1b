// The Socket Mode task: asks apps.connections.open for a WebSocket URL,
// connects, acknowledges envelopes, hands Events API envelopes to the routing
// task through a queue (so acknowledgements never wait for routing), keeps the
// connection alive with pings and an idle limit, and reconnects with backoff
// until the shutdown watch turns true.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/watch.hpp"
#include "base/log/redact.hpp"
#include "core/src/slack/adapter.hpp"
#include "core/src/slack/context.hpp"

namespace boost::asio::ssl {
class context;
}

namespace velmar::core::slack {

struct SocketModeTimings {
  std::chrono::milliseconds ping_period{30'000};
  // Whole seconds of silence tolerated at a tick.
  std::chrono::seconds idle_limit{74};
  std::chrono::milliseconds send_limit{10'000};
  std::chrono::milliseconds connect_limit{30'000};
  std::chrono::milliseconds url_limit{35'000};
  std::uint64_t backoff_max_secs = 30;
};

// Test seams; the shipped program uses the defaults.
struct SocketModeOptions {
  SocketModeTimings timings;
  // Picks one of n ready events (0 ≤ result < n); default: uniformly at random.
  std::function<std::size_t(std::size_t n)> pick;
  // The TLS context for wss URLs; default: the client context.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

inline constexpr std::size_t kRoutingQueue = 1000;
inline constexpr std::size_t kDedupIds = 10'000;
inline constexpr std::chrono::minutes kDedupWindow{10};

struct SlackRunInputs {
  base::log::Secret app_token;
  SlackServices services;
  base::async::WatchReceiver<bool> shutdown;
};

// The scheme, host and path of a Socket Mode URL: never its port, userinfo,
// query (the ticket) or fragment.
std::string socket_url_for_log(std::string_view url);
// The acknowledgement frame: exactly {"envelope_id":<id as a JSON string>}.
std::string ack_frame(std::string_view envelope_id);

// Returns once the shutdown watch has turned true; every failure is logged
// and retried.
Task<void> run_slack_adapter(SlackRunInputs in);
Task<void> run_slack_adapter(SlackRunInputs in, SocketModeOptions options);

}  // namespace velmar::core::slack
