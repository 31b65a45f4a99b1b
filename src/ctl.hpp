// The control socket: one JSON request line and one JSON response line per
// connection over a local stream socket, so that `velmar set` / `velmar get`
// can reach a running broker. Only processes of the broker's own user are
// served; the socket file is 0600 from the moment it exists.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/net/unix_socket.hpp"

namespace velmar::app::ctl {

enum class Action { Set, Get };

struct Request {
  Action action = Action::Get;
  std::string key;
  std::optional<std::string> value;
  std::optional<std::string> thread_id;

  // {"action":..,"key":..,"value":..|null[,"thread_id":..]} without the line feed.
  std::string to_json() const;
  // Throws base::Error with the JSON reader's text.
  static Request parse(std::string_view line);
};

struct Response {
  bool ok = false;
  std::string message;
  std::optional<std::string> value;

  std::string to_json() const;
  static Response parse(std::string_view line);
  static Response success(std::string message) { return Response{true, std::move(message), std::nullopt}; }
  static Response failure(std::string message) { return Response{false, std::move(message), std::nullopt}; }
};

// Answers requests; shared by every connection task at once. Never fails:
// every outcome is a Response.
class CtlHandler {
 public:
  virtual ~CtlHandler() = default;
  virtual boost::asio::awaitable<Response> handle_set(std::string key, std::string value,
                                                      std::optional<std::string> thread_id) = 0;
  virtual boost::asio::awaitable<Response> handle_get(std::string key, std::optional<std::string> thread_id) = 0;
};

// VELMAR_SOCK when set (even empty), else "/tmp/velmar.sock".
std::string socket_path();

struct ServerLimits {
  std::size_t max_line = 64 * 1024;
  std::chrono::milliseconds read_timeout{10'000};
};

// The running server: the accept loop and the socket file it bound.
class ServerHandle {
 public:
  ServerHandle() = default;
  ~ServerHandle();
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;

  bool listening() const noexcept { return state_ != nullptr; }
  const std::string& path() const noexcept { return path_; }
  // Stops accepting (connections in progress finish on their own) and
  // removes the socket file when it is still the one this server bound.
  void stop();

 private:
  friend std::unique_ptr<ServerHandle> spawn_server_at(const boost::asio::any_io_executor&, std::string,
                                                       std::shared_ptr<CtlHandler>, ServerLimits);
  struct State;
  std::shared_ptr<State> state_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Binds at `path` on the calling task, then starts the accept loop as a task
// of its own. A bind failure (a live server at the path, a file in the way)
// is logged and gives a handle that is not listening; a socket whose
// permissions cannot be set to 0600 throws
// "control socket {path}: cannot set permissions: {error}".
std::unique_ptr<ServerHandle> spawn_server_at(const boost::asio::any_io_executor& ex, std::string path,
                                              std::shared_ptr<CtlHandler> handler, ServerLimits limits = {});
std::unique_ptr<ServerHandle> spawn_server(const boost::asio::any_io_executor& ex, std::shared_ptr<CtlHandler> handler);

// One exchange on an accepted connection.
boost::asio::awaitable<void> handle_conn(base::net::UnixSocket socket, std::shared_ptr<CtlHandler> handler,
                                         ServerLimits limits);

// The client side: one request, one response. Refuses a server that runs as
// another user.
boost::asio::awaitable<Response> send_request_to(std::string path, Request request);
boost::asio::awaitable<Response> send_request(Request request);

}  // namespace velmar::app::ctl
