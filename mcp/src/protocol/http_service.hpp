// The Streamable HTTP server transport of MCP: stateful sessions on one
// path of a base::http::Router. POST carries one JSON-RPC message each (a
// request is answered by a short event stream, anything else by 202), GET
// opens the session's own stream, DELETE ends the session. Every request is
// judged by its Host header first (protection against DNS rebinding).
//
//   McpHttpService service(ex, [] { return std::make_shared<MyHandler>(); }, options);
//   base::http::Router router;
//   service.mount(router, "/mcp");
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/http/server.hpp"
#include "base/net/ip.hpp"
#include "mcp/src/protocol/server.hpp"

namespace velmar::mcp::protocol {

struct McpHttpOptions {
  // The host of the listen address as written ("127.0.0.2", "::1"), which a
  // Host header may name besides localhost, 127.0.0.1 and ::1.
  std::string listen_host;
  // Sessions kept; opening one more ends the least recently used.
  std::size_t max_sessions = 4096;
  // Largest POST body (413 above it).
  std::size_t body_limit = 4 * 1024 * 1024;
  // A comment on an open stream after this long without anything else.
  std::chrono::milliseconds keep_alive{15'000};
  // The reconnection delay announced on every stream.
  std::chrono::milliseconds retry{3'000};
};

class McpHttpService final {
 public:
  // Makes the handler of each new MCP session.
  using HandlerFactory = std::function<std::shared_ptr<ServerHandler>()>;

  McpHttpService(boost::asio::any_io_executor executor, HandlerFactory factory, McpHttpOptions options);
  // Ends every session and its streams.
  ~McpHttpService();
  McpHttpService(const McpHttpService&) = delete;
  McpHttpService& operator=(const McpHttpService&) = delete;

  // Serves MCP on `path` and every path below it (served as `path` itself).
  // The routes hold the service's state, which ends with the last of them.
  void mount(base::http::Router& router, std::string_view path) const;
  // Sessions open right now (racy by nature).
  std::size_t sessions_approx() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Whether a Host header names this server: "localhost" in any case,
// "127.0.0.1", "[::1]" or "::1", or `listen_host` as written, each with or
// without a port. No header at all is refused like a foreign host.
bool host_allowed(std::optional<std::string_view> host, std::string_view listen_host);

// The accept filter of the loopback MCP servers: a connection is served
// only when the socket at its other end belongs to this process's effective
// user. A refusal is logged at DEBUG (another user) or WARN (no owner found).
bool accept_same_user(const base::net::TcpEndpoint& local, const base::net::TcpEndpoint& remote);

// Holds a started server until the calling task is cancelled; then stops it
// (requests in flight get 200 ms) and the cancellation goes on.
boost::asio::awaitable<void> serve_until_cancelled(base::http::Server& server);

}  // namespace velmar::mcp::protocol
