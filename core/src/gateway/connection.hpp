// What one remote gateway connection shares between its read loop, its
// GatewayAdapter and the command replies: the writer (the sending half
// behind the writer lock) and the pending-response map (behind its own lock).
// Lock order: writer, then pending, and both together only on a failed send.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/http/websocket.hpp"
#include "core/src/gateway/wire.hpp"

namespace velmar::core::gateway {

// Where a connection's text frames go: the WebSocket in the broker, a
// recording sink in tests.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual boost::asio::awaitable<void> send_text(std::string text) = 0;
};

std::shared_ptr<FrameSink> websocket_sink(base::http::WsSender sender);

struct GatewayWriter {
  explicit GatewayWriter(std::shared_ptr<FrameSink> s) : sink(std::move(s)) {}
  base::async::AsyncMutex lock;  // FIFO: frames leave in request order
  std::shared_ptr<FrameSink> sink;
};
using WriterPtr = std::shared_ptr<GatewayWriter>;

using ReplySlot = base::async::Oneshot<GatewayResponse>;

struct PendingMap {
  base::async::AsyncMutex lock;
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> entries;
};
using PendingPtr = std::shared_ptr<PendingMap>;

// One frame under the writer lock. Throws the sink's error.
boost::asio::awaitable<void> send_frame(WriterPtr writer, std::string text);

// Hands a response to its waiter; false when nobody waits for its id.
boost::asio::awaitable<bool> route_response(PendingPtr pending, GatewayResponse response);

// Closes every waiting slot (the connection ended); their waits end at once.
boost::asio::awaitable<void> close_pending(PendingPtr pending);

}  // namespace velmar::core::gateway
