#include "src/ctl.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/json/fields.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/utf8.hpp"

namespace velmar::app::ctl {
namespace {

constexpr const char* kCtlTarget = "velmar::ctl";
namespace asio = boost::asio;
using local = asio::local::stream_protocol;

boost::json::object parse_object(std::string_view line) {
  if (!base::text::is_valid_utf8(line)) throw base::Error("invalid UTF-8 in the request line");
  boost::json::value v = base::json::parse_strict(line);
  if (!v.is_object()) throw base::json::type_error("", "an object", v);
  return std::move(v.as_object());
}

std::optional<std::string> optional_text(const base::json::ObjectReader& r, std::string_view key) {
  auto s = r.optional_string(key);
  if (!s) return std::nullopt;
  return std::string(*s);
}

// Reads up to the first line feed (or the end of the stream), without the
// line feed and one carriage return before it. nullopt when the stream ended
// before any byte. Throws when the line grows past `max_line` (0: no limit).
asio::awaitable<std::optional<std::string>> read_line(local::socket& socket, std::size_t max_line) {
  std::string line;
  bool any = false;
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      any = true;
      std::string_view chunk(buf, n);
      auto lf = chunk.find('\n');
      line.append(chunk.substr(0, lf));
      if (max_line != 0 && line.size() > max_line) {
        throw base::Error(fmt::format("request line exceeds {} bytes", max_line));
      }
      if (lf != std::string_view::npos) break;
    }
    if (ec == asio::error::eof) break;
    if (ec) throw base::os_error("cannot read from the control socket", ec);
  }
  if (!any) co_return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

// What is at the path before binding: a socket nobody answers on is stale
// and removed; a live one means another broker owns the path.
enum class Stale { Free, InUse, Blocked };

Stale clear_stale_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Stale::Free;
  if (!S_ISSOCK(st.st_mode)) return Stale::Blocked;  // left alone; bind reports it
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return Stale::Blocked;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Stale::Blocked;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) return Stale::InUse;
  if (err == ECONNREFUSED) {
    ::unlink(path.c_str());
    return Stale::Free;
  }
  return Stale::Blocked;
}

asio::awaitable<void> accept_loop(std::unique_ptr<local::acceptor> acceptor, std::shared_ptr<CtlHandler> handler,
                                  ServerLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      VLOG_WARN(kCtlTarget, "control socket accept error", base::log::kv("error", ec.message()));
      // A short pause keeps a lasting failure (no descriptors left) from spinning.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      auto [pec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (pec == asio::error::operation_aborted) co_return;
      continue;
    }
    base::async::spawn(ex, handle_conn(std::move(socket), handler, limits), "control socket connection");
  }
}

}  // namespace

std::string Request::to_json() const {
  boost::json::object o;
  o["action"] = action == Action::Set ? "set" : "get";
  o["key"] = key;
  if (value) {
    o["value"] = *value;
  } else {
    o["value"] = nullptr;
  }
  if (thread_id) o["thread_id"] = *thread_id;
  return boost::json::serialize(o);
}

Request Request::parse(std::string_view line) {
  boost::json::object o = parse_object(line);
  base::json::ObjectReader r(o);
  Request req;
  std::string_view action = r.string("action");
  if (action == "set") {
    req.action = Action::Set;
  } else if (action == "get") {
    req.action = Action::Get;
  } else {
    throw base::Error(fmt::format("action: expected \"set\" or \"get\", found {}", boost::json::serialize(r.at("action"))));
  }
  req.key = std::string(r.string("key"));
  req.value = optional_text(r, "value");
  req.thread_id = optional_text(r, "thread_id");
  return req;
}

std::string Response::to_json() const {
  boost::json::object o;
  o["ok"] = ok;
  o["message"] = message;
  if (value) o["value"] = *value;
  return boost::json::serialize(o);
}

Response Response::parse(std::string_view line) {
  boost::json::object o = parse_object(line);
  base::json::ObjectReader r(o);
  Response resp;
  resp.ok = r.boolean("ok");
  resp.message = std::string(r.string("message"));
  resp.value = optional_text(r, "value");
  return resp;
}

std::string socket_path() { return base::text::env_var("VELMAR_SOCK").value_or("/tmp/velmar.sock"); }

struct ServerHandle::State {
  explicit State(asio::any_io_executor ex) : tasks(std::move(ex)) {}
  base::async::TaskSet tasks;
};

ServerHandle::~ServerHandle() { stop(); }

void ServerHandle::stop() {
  if (!state_) return;
  state_->tasks.abort();
  state_.reset();
  // Another broker may have taken the path since; its socket is not ours to remove.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

std::unique_ptr<ServerHandle> spawn_server_at(const asio::any_io_executor& ex, std::string path,
                                              std::shared_ptr<CtlHandler> handler, ServerLimits limits) {
  auto handle = std::make_unique<ServerHandle>();
  handle->path_ = path;
  auto bind_failed = [&](const std::string& error) {
    VLOG_ERROR(kCtlTarget, "failed to bind control socket", base::log::kv("path", path), base::log::kv("error", error));
    return std::move(handle);
  };
  switch (clear_stale_socket(path)) {
    case Stale::InUse:
      return bind_failed("control socket already in use");
    case Stale::Free:
    case Stale::Blocked:
      break;
  }
  auto acceptor = std::make_unique<local::acceptor>(ex);
  boost::system::error_code ec;
  acceptor->open(local(), ec);
  if (ec) return bind_failed(ec.message());
  local::endpoint endpoint;
  try {
    endpoint = local::endpoint(path);
  } catch (const boost::system::system_error& e) {
    return bind_failed(e.code().message());
  }
  // No window in which the socket file is wider than 0600: the mask is set
  // around bind (process-wide, and it only narrows what others create).
  mode_t old_mask = ::umask(077);
  acceptor->bind(endpoint, ec);
  ::umask(old_mask);
  if (ec) return bind_failed(ec.message());
  struct stat st {};
  if (::chmod(path.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw base::Error(fmt::format("control socket {}: cannot set permissions: {}", path, std::strerror(err)));
  }
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) {
    int err = errno;
    ::unlink(path.c_str());
    throw base::Error(fmt::format("control socket {}: cannot set permissions: {}", path,
                                  err != 0 ? std::strerror(err) : fmt::format("mode is {:o}", st.st_mode & 07777)));
  }
  handle->dev_ = st.st_dev;
  handle->ino_ = st.st_ino;
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return bind_failed(ec.message());
  }
  VLOG_INFO(kCtlTarget, "control socket listening", base::log::kv("path", path));
  handle->state_ = std::make_shared<ServerHandle::State>(ex);
  handle->state_->tasks.spawn(accept_loop(std::move(acceptor), std::move(handler), limits), "control socket");
  return handle;
}

std::unique_ptr<ServerHandle> spawn_server(const asio::any_io_executor& ex, std::shared_ptr<CtlHandler> handler) {
  return spawn_server_at(ex, socket_path(), std::move(handler));
}

asio::awaitable<void> handle_conn(base::net::UnixSocket socket, std::shared_ptr<CtlHandler> handler,
                                  ServerLimits limits) {
  try {
    // Only the broker's own user may change its settings.
    auto peer = base::net::peer_credentials(socket);
    if (peer.uid != ::geteuid()) throw base::Error(fmt::format("peer runs as uid {}, refused", peer.uid));
    auto line = co_await base::async::with_timeout(read_line(socket, limits.max_line), limits.read_timeout);
    if (!line) co_return;
    Request req = Request::parse(*line);
    Response resp;
    if (req.action == Action::Set) {
      std::string value = req.value.value_or(std::string());
      resp = co_await handler->handle_set(std::move(req.key), std::move(value), std::move(req.thread_id));
    } else {
      resp = co_await handler->handle_get(std::move(req.key), std::move(req.thread_id));
    }
    std::string out = resp.to_json();
    out.push_back('\n');
    co_await base::async::with_timeout(asio::async_write(socket, asio::buffer(out), asio::use_awaitable),
                                       limits.read_timeout);
  } catch (...) {
    VLOG_DEBUG(kCtlTarget, "control socket connection error",
               base::log::kv("error", base::error_from(std::current_exception()).one_line()));
  }
  boost::system::error_code ignored;
  socket.shutdown(local::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<Response> send_request_to(std::string path, Request request) {
  auto ex = co_await asio::this_coro::executor;
  local::socket socket(ex);
  auto cannot_connect = [&](const std::string& error) {
    return base::Error(fmt::format("cannot connect to velmar at {}: {} (is `velmar run` running? It opens this socket only with [discord] or [slack] configured)", path, error));
  };
  local::endpoint endpoint;
  try {
    endpoint = local::endpoint(path);
  } catch (const boost::system::system_error& e) {
    throw cannot_connect(e.code().message());
  }
  auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (cec) throw cannot_connect(cec.message());
  auto server = base::net::peer_credentials(socket);
  if (server.uid != ::geteuid()) {
    throw base::Error(fmt::format("refusing to use {}: the listening process runs as uid {}", path, server.uid));
  }
  std::string out = request.to_json();
  out.push_back('\n');
  auto [wec, n] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (wec) throw base::os_error("cannot write to the control socket", wec);
  boost::system::error_code sec;
  socket.shutdown(local::socket::shutdown_send, sec);
  if (sec) throw base::os_error("cannot shut down the control socket", sec);
  auto line = co_await read_line(socket, 0);
  if (!line) throw base::Error("no response from velmar");
  co_return Response::parse(*line);
}

asio::awaitable<Response> send_request(Request request) {
  co_return co_await send_request_to(socket_path(), std::move(request));
}

}  // namespace velmar::app::ctl
