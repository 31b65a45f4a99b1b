// The HTTP/1.1 server (Beast underneath, kept out of this header): a router
// with path parameters and per-route body limits, deadlines on every read and
// write so that a slow client cannot hold a worker, keep-alive, WebSocket
// upgrade routes and event-stream responses. One coroutine per connection.
//
//   Router router;
//   router.get("/health", [](ServerRequest) -> awaitable<ServerResponse> {
//     co_return ServerResponse::text(200, "ok");
//   });
//   router.post("/webhook/{platform}", handler, {.body_limit = 1 << 20});
//   Server server(executor, std::move(router));
//   co_await server.bind(net::parse_listen_address("127.0.0.1:0"));
//   server.start();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/http/client.hpp"
#include "base/http/sse.hpp"
#include "base/http/websocket.hpp"
#include "base/net/address.hpp"
#include "base/net/ip.hpp"

namespace boost::asio::ssl {
class context;
}

namespace velmar::base::http {

struct ServerRequest {
  std::string method;  // "GET", as sent
  std::string target;  // the request target as sent ("/a/b?x=1")
  std::string path;    // the target's path, still percent-encoded
  std::vector<Header> path_params;  // decoded, in pattern order
  std::vector<Header> query;        // decoded, in order
  std::vector<Header> headers;      // in order
  std::string body;
  // The TCP peer's IP address as text ("203.0.113.7", "::1"; an IPv4-mapped
  // IPv6 peer as Asio writes it); empty when the socket could not tell.
  std::string peer_address;
  // The address and port the connection came in on (the listener's own for
  // a specific-address bind), in the same form; empty and 0 when unknown.
  std::string local_address;
  std::uint16_t local_port = 0;

  // First match; header names ignore case, the others do not.
  std::optional<std::string_view> header(std::string_view name) const;
  std::optional<std::string_view> param(std::string_view name) const;
  std::optional<std::string_view> query_param(std::string_view name) const;
  // The items of the Sec-WebSocket-Protocol headers, trimmed, in order.
  std::vector<std::string> websocket_protocols() const;
};

struct ServerResponse {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Set by event_stream: the body of the stream, run once the headers are
  // sent. Its headers are sent with the stream's; one the handler gives
  // replaces the server's default of that name (content-type, cache-control).
  std::function<boost::asio::awaitable<void>(SseWriter&)> event_stream_body;
  // Set by the handler of an event stream that ends by itself: after the
  // stream the connection serves the client's next request (when the
  // request allowed keep-alive) instead of closing.
  bool keep_alive_after_stream = false;
  // Set by the handler of an event stream that answers soon: its head is
  // not written on its own but with the stream's first piece (or its end),
  // saving a write and a wake-up of the client per stream.
  bool head_with_first_piece = false;
  // Set by websocket: the session, run once the upgrade has completed.
  std::function<boost::asio::awaitable<void>(WebSocket)> websocket_session;
  std::optional<std::string> websocket_subprotocol;

  static ServerResponse text(int status, std::string body);  // text/plain; charset=utf-8
  static ServerResponse json(int status, std::string body);  // application/json
  static ServerResponse html(int status, std::string body);  // text/html; charset=utf-8
  static ServerResponse empty(int status);
  // A text/event-stream response (status 200). The connection closes when
  // `body` returns, unless keep_alive_after_stream is set.
  static ServerResponse event_stream(std::function<boost::asio::awaitable<void>(SseWriter&)> body,
                                     std::vector<Header> headers = {});
  // Accepts the upgrade of a websocket route, naming `subprotocol` in the 101
  // response when given; `session` then owns the connection.
  static ServerResponse websocket(std::function<boost::asio::awaitable<void>(WebSocket)> session,
                                  std::optional<std::string> subprotocol = std::nullopt);
};

using Handler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest)>;

struct RouteOptions {
  // Largest request body accepted (413 above it); nullopt: the server's default.
  std::optional<std::size_t> body_limit;
  // Applied to every answer of the route (its handler's, the server's 413
  // and 500) and to the server's 405 on the route's path; not to a
  // WebSocket upgrade that is accepted. Runs on the connection's strand.
  std::function<void(ServerResponse&)> answer_layer;
};

// Patterns are "/"-separated segments; "{name}" matches one whole non-empty
// segment. A literal segment wins over a parameter at the same place, so
// "/webhook/line" is preferred to "/webhook/{platform}". Registering the same
// method and pattern shape twice, or a malformed pattern, throws Error.
class Router {
 public:
  Router& route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& get(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& post(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& del(std::string_view pattern, Handler handler, RouteOptions options = {});
  // Every method.
  Router& any(std::string_view pattern, Handler handler, RouteOptions options = {});
  // Every method, on the path of `pattern` and every path below it
  // ("/mcp" also serves "/mcp/" and "/mcp/x"). A route of any other kind
  // that matches a path is preferred to a prefix route.
  Router& prefix(std::string_view pattern, Handler handler, RouteOptions options = {});
  // A GET route that only takes valid WebSocket upgrade requests; anything else
  // gets 400 (426 for an unsupported version) before the handler runs. The
  // handler may still refuse with an ordinary response.
  Router& websocket(std::string_view pattern, Handler handler);
  // Adds every route of `other`, in its order.
  Router& merge(Router other);

  struct Route;
  struct Match {
    enum class Outcome { Found, NotFound, MethodNotAllowed };
    Outcome outcome = Outcome::NotFound;
    const Route* route = nullptr;
    std::string pattern;  // of the route found
    std::vector<Header> params;
    std::vector<std::string> allowed;  // for MethodNotAllowed, the methods of the path
    // For MethodNotAllowed, the first route of the path (its answer layer
    // covers the 405).
    const Route* on_path = nullptr;
  };
  // Looks up an encoded path ("/a%20b/c").
  Match find(std::string_view method, std::string_view path) const;

  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

 private:
  std::vector<std::unique_ptr<Route>> routes_;
};

struct ServerOptions {
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};  // from the first byte to the blank line
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};  // keep-alive wait for the next request
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::size_t body_limit = 2 * 1024 * 1024;  // for routes without their own
  std::size_t header_limit = 16 * 1024;
  WebSocketOptions websocket;
  // Serve HTTPS with this context (base/net/tls.hpp); null: plain HTTP.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Called with the two ends of each accepted connection before anything
  // is read from it (or a TLS handshake begins); false closes it unanswered.
  // Runs on the connection's strand; must not block for long.
  std::function<bool(const net::TcpEndpoint& local, const net::TcpEndpoint& remote)> accept_filter;
};

class Server final {
 public:
  Server(boost::asio::any_io_executor executor, Router router, ServerOptions options = {});
  // Stops without grace: open connections are closed.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves the address (names too) and binds the first result that binds.
  // Throws Error ("could not resolve to any address", or the last bind error).
  boost::asio::awaitable<void> bind(const net::ListenAddress& address);
  // The bound address and port (the real one when port 0 was asked for).
  std::uint16_t port() const;
  std::string local_address() const;

  // Starts accepting on the executor.
  void start();
  // Stops accepting and closes idle keep-alive connections at once; requests in
  // progress (event streams and WebSocket sessions included) get up to `grace`
  // to finish, then their connections are closed.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Open connections right now (racy by nature).
  std::size_t connections_approx() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmar::base::http
