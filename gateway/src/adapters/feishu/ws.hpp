// The Feishu long connection: the broker asks the open platform for a
// WebSocket address, keeps one connection open, hands each event payload to
// the shared message processing and acknowledges every data frame after it.
// One task owns the connection; it reconnects with a growing delay and ends
// only through its shutdown watch.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/task_set.hpp"
#include "base/async/watch.hpp"
#include "base/log/redact.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/feishu/process.hpp"

namespace boost::asio::ssl {
class context;
}

namespace velmar::gateway::adapters::feishu {

// POST "{api_base}/callback/ws/endpoint" with {"AppID","AppSecret"} and no
// authorization; the answer (read up to the adapter's answer limit, whatever
// its status) gives "data"."URL". Throws base::Error: the client's text, a
// body that is not JSON, "feishu ws endpoint error: code={code} msg={msg}"
// (code -1 when missing or not a signed 64-bit integer, msg "unknown" when
// not a string), "feishu ws endpoint: missing URL".
boost::asio::awaitable<std::string> get_ws_endpoint(const FeishuAdapter& adapter, std::string api_base,
                                                    std::string app_id, Secret app_secret);

// What one connection does at its three points; `start_websocket` fills
// them from the adapter, tests with their own.
struct WsHooks {
  // Before every attempt (the bot identity while it is unknown); never throws.
  std::function<boost::asio::awaitable<void>()> before_connect;
  // The address; throws base::Error.
  std::function<boost::asio::awaitable<std::string>()> endpoint;
  // One event payload, handled before the next message is read; never throws.
  std::function<boost::asio::awaitable<void>(std::string payload)> on_payload;
};

struct WsLoopSettings {
  // For wss:// addresses.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // The back-off waits run on it.
  const base::time::Clock* clock = &base::time::real_clock();
  // The delay after a clean end; it doubles after each failure (the first
  // failure waits twice this) up to `max_delay`.
  std::chrono::milliseconds first_delay{1'000};
  std::chrono::milliseconds max_delay{120'000};
  // The whole connect (name lookup, TCP, TLS, upgrade).
  std::chrono::milliseconds attempt_timeout{10'000};
  // After the Close sent at shutdown, how long the peer has to close before
  // the connection is dropped.
  std::chrono::milliseconds close_grace{1'000};
  // An acknowledgement still unsent after this drops the connection.
  std::chrono::milliseconds ack_timeout{10'000};
};

// One connection, from the address request to its end. Returns when it
// ended without error: the server closed it, the stream ended, or the
// shutdown watch changed (a Close without code or reason is then sent once
// no message is being handled, and the connection dropped when the peer has
// not closed within `close_grace`). Throws base::Error with the display text
// otherwise: the address request's, the WebSocket client's, or "websocket
// error: {e}" for a read error. `shutdown` is borrowed until it returns.
boost::asio::awaitable<void> ws_connect_loop(const WsHooks& hooks, const WsLoopSettings& settings,
                                             base::async::WatchReceiver<bool>& shutdown);

// The task: connections one after another with the back-off between them,
// until the shutdown watch holds true (INFO "feishu websocket shutting
// down") or changes during a wait (or its sender goes away).
boost::asio::awaitable<void> run_websocket(WsHooks hooks, WsLoopSettings settings,
                                           base::async::WatchReceiver<bool> shutdown);

// One event payload (a data frame's, or a text message's): an encrypted one
// decrypted with the encrypt key, then parsed, the challenge and duplicates
// dropped, and the rest processed as a long-connection event. Never throws.
boost::asio::awaitable<void> handle_ws_message(ProcessInputs in, std::string payload);

// The long-connection task over the adapter of `in` (its address, its bot
// identity, its timings and clock), ended only through `shutdown`.
boost::asio::awaitable<void> websocket_task(ProcessInputs in, base::async::WatchReceiver<bool> shutdown);

// Starts `websocket_task` on `executor`; the returned set holds it (join it
// to wait for its end).
std::shared_ptr<base::async::TaskSet> start_websocket(boost::asio::any_io_executor executor, ProcessInputs in,
                                                      base::async::WatchReceiver<bool> shutdown);

}  // namespace velmar::gateway::adapters::feishu
