// What a JSON-RPC session runs over: one message out at a time, parsed
// messages in. Implemented by the stdio child transport and the Streamable
// HTTP client transport; the facade's server transport adds a third.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "mcp/src/protocol/errors.hpp"
#include "mcp/src/protocol/request_head.hpp"

namespace velmar::mcp::protocol {

// What the session tells the transport about a message it sends.
struct SendInfo {
  // Set when the message is a request of ours: its answer may come back on
  // the send's own stream (HTTP), and a failure of that stream fails it.
  std::optional<std::int64_t> request_id;
  // How long the whole exchange may take.
  std::chrono::milliseconds timeout{30'000};
  // Set when the message answers a request of the peer: that request's id
  // (valid during the send). The HTTP server transport puts the answer on
  // the stream of the POST that delivered the request.
  const boost::json::value* answers = nullptr;
};

// One thing the transport hands the session: a parsed message, or the
// failure of one of our requests whose answer can no longer arrive.
struct Incoming {
  boost::json::value message;
  std::optional<std::pair<std::int64_t, RequestError>> failure;
  // The HTTP request that delivered the message (server transport only).
  std::shared_ptr<const RequestHead> head;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one compact JSON message. Throws RequestError when it cannot be
  // sent, or (HTTP) when the answer to a request is refused (401, 403, a
  // gone session). Cancellable: a cancelled send of a line-based transport
  // still writes its line whole.
  virtual boost::asio::awaitable<void> send(std::string message, SendInfo info) = 0;
  // The next incoming item; nullopt once the connection has ended (then
  // `closed_reason` says why). Called by one reader at a time.
  virtual boost::asio::awaitable<std::optional<Incoming>> receive() = 0;
  // The protocol version the server's initialize answer negotiated, before
  // the initialized notification is sent (HTTP sends it on every later request).
  virtual void set_protocol_version(std::string_view version) { (void)version; }
  // After the initialized notification (HTTP then opens the server's own stream).
  virtual void on_initialized() {}
  // One of our requests has ended (answered, timed out or given up).
  virtual void request_done(std::int64_t request_id) noexcept { (void)request_id; }
  // A request of the peer will get no answer: the peer cancelled it.
  virtual void peer_request_dropped(const boost::json::value& id) noexcept { (void)id; }
  // Ends the connection in order (the child stopped, the HTTP session
  // deleted). Idempotent; never throws.
  virtual boost::asio::awaitable<void> close() = 0;
  // Why receive() ended, for the requests it leaves unanswered.
  virtual std::string closed_reason() const = 0;
  // Whether the oldest protocol version ("2024-11-05") may be negotiated.
  virtual bool accepts_legacy_version() const noexcept { return false; }
};

}  // namespace velmar::mcp::protocol
