// A JSON-RPC 2.0 session in both directions over one transport: our
// requests with their time limits, the peer's requests answered by a
// handler, notifications both ways. The role (client or server) is a layer
// above: it adds the handshake and the handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "mcp/src/protocol/transport.hpp"

namespace velmar::mcp::protocol {

// What the session knows of one request of the peer besides its message.
struct RequestContext {
  // The HTTP request that delivered it; null over stdio and for a client.
  std::shared_ptr<const RequestHead> head;
};

// What a session does with the peer's traffic. Shared by the session's
// tasks: safe from several at once.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The result of one request of the peer; throw RpcError for an error
  // answer (any other exception answers -32603 with its text). Runs in a
  // task of its own, which is cancelled (operation_aborted at its next wait)
  // when the peer's notifications/cancelled names the request or the
  // session ends; no answer is sent then.
  virtual boost::asio::awaitable<boost::json::value> handle_request(std::string method, boost::json::value params,
                                                                    RequestContext context) = 0;
  // A notification of the peer (notifications/cancelled too, after the
  // session has cancelled the request it names); must not wait.
  virtual void handle_notification(std::string method, boost::json::value params) = 0;
};

struct SessionOptions {
  // The peer's requests answered at once; while this many run, the reader
  // waits before it reads on.
  std::size_t max_concurrent_requests = 16;
  // Limit for sending one of our answers or notifications.
  std::chrono::milliseconds send_timeout{30'000};
};

// Thread-safe. Held by shared pointer; the last owner's release ends the
// connection without waiting (a stdio child's group is killed), close()
// ends it in order.
class Session final {
 public:
  static std::shared_ptr<Session> start(boost::asio::any_io_executor ex, std::unique_ptr<Transport> transport,
                                        std::shared_ptr<RequestHandler> handler, SessionOptions options);
  static std::shared_ptr<Session> start(boost::asio::any_io_executor ex, std::unique_ptr<Transport> transport,
                                        std::shared_ptr<RequestHandler> handler);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends a request (ids count from 1) and waits for its answer: the result,
  // or RequestError. When `timeout` passes first, the peer gets
  // notifications/cancelled with reason "request timeout" and the error is
  // of kind Timeout; a caller that gives the request up (cancellation) sends
  // the same notification with "cancelled by the client".
  boost::asio::awaitable<boost::json::value> request(std::string method, boost::json::value params,
                                                     std::chrono::milliseconds timeout);
  // Sends a notification. Throws RequestError.
  boost::asio::awaitable<void> notify(std::string method, boost::json::value params);
  // Ends the session in order: pending requests fail as closed, the
  // transport is closed, the reader is stopped. Idempotent.
  boost::asio::awaitable<void> close();
  // Ends the session without waiting; the transport's owner tasks finish it.
  void abort() noexcept;
  bool closed() const;

  Transport& transport() noexcept;

  struct State;

 private:
  explicit Session(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velmar::mcp::protocol
