#include "base/http/server.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/http/server_detail.hpp"
#include "base/http/stream_detail.hpp"
#include "base/http/text_detail.hpp"
#include "base/http/websocket_detail.hpp"
#include "base/log/log.hpp"

namespace velmar::base::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kTarget = "velmar::http";

// One open connection as the server's stop sees it. Touched on the
// connection's strand only, except `busy`.
struct Conn {
  asio::any_io_executor strand;
  std::function<void()> force_close;  // closes whatever now owns the socket
  std::atomic<bool> busy{false};      // a request is being handled
};

using detail::ascii_iequals;

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::any_io_executor ex, Router r, ServerOptions o)
      : executor(std::move(ex)),
        accept_strand(asio::make_strand(executor)),
        router(std::move(r)),
        options(std::move(o)),
        acceptor(accept_strand) {}

  asio::any_io_executor executor;
  asio::any_io_executor accept_strand;  // the acceptor's, so that stop may close it safely
  Router router;
  ServerOptions options;
  tcp::acceptor acceptor;
  tcp::endpoint local;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::uint64_t next_id = 0;

  std::uint64_t add(std::shared_ptr<Conn> c) {
    std::lock_guard lock(mutex);
    conns.emplace(++next_id, std::move(c));
    return next_id;
  }
  void close_acceptor() {
    asio::dispatch(accept_strand, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
    });
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    conns.erase(id);
  }
  // Closes every connection, or only those between requests.
  void close_connections(bool idle_only) {
    std::vector<std::shared_ptr<Conn>> list;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, c] : conns) list.push_back(c);
    }
    for (auto& c : list) {
      if (idle_only && c->busy.load()) continue;
      asio::post(c->strand, [c] {
        if (c->force_close) c->force_close();
      });
    }
  }
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;
using Request = bhttp::request<bhttp::string_body>;
using detail::Stream;

// The SSE writer over a connection's stream, valid while the handler runs.
// Pieces go out as chunks; bytes held for later (a head that waits for the
// first piece, a last event) go out with the next write or the end.
class SseCoreImpl final : public detail::SseCore {
 public:
  SseCoreImpl(Stream& stream, std::chrono::milliseconds write_timeout) : stream_(stream), timeout_(write_timeout) {}
  asio::awaitable<bool> write(std::string text) override {
    if (gone_) co_return false;
    std::string out = std::exchange(held_, {});
    append_chunk(out, text);
    stream_.expires_after(timeout_);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    (void)n;
    // The watch on the read side must not inherit the write deadline.
    stream_.expires_never();
    if (ec) gone_ = true;
    co_return !gone_;
  }
  void hold(std::string text) override { append_chunk(held_, text); }
  void hold_bytes(std::string bytes) { held_ += bytes; }
  // What is held, followed by the last chunk.
  std::string take_end() {
    std::string out = std::exchange(held_, {});
    out += "0\r\n\r\n";
    return out;
  }
  bool gone() const override { return gone_; }
  void set_gone() { gone_ = true; }

 private:
  // An empty chunk would end the body: nothing is written for an empty piece.
  static void append_chunk(std::string& out, std::string_view text) {
    if (text.empty()) return;
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", text.size());
    out += text;
    out += "\r\n";
  }
  Stream& stream_;
  std::chrono::milliseconds timeout_;
  std::string held_;
  bool gone_ = false;
};

// Completes when the client closes its side (or anything arrives that cannot
// belong to an event stream): that is how a vanished client is noticed.
// With `next` (a stream after which the connection stays open), bytes that
// arrive are the start of the client's next request: they are kept in
// `next` and the watch waits, quietly, for the body's end.
asio::awaitable<void> watch_client(Stream& stream, std::shared_ptr<SseCoreImpl> core, beast::flat_buffer* next) {
  char buf[512];
  for (;;) {
    auto into = next != nullptr ? next->prepare(4096) : asio::mutable_buffer(buf, sizeof buf);
    auto [ec, n] = co_await stream.async_read_some(into, asio::as_tuple(asio::use_awaitable));
    // Cancelled because the body ended: the client is still there and gets
    // the last chunk.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) break;
    if (next != nullptr) {
      next->commit(n);
      asio::steady_timer idle(stream.get_executor(), asio::steady_timer::time_point::max());
      co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
  }
  core->set_gone();
}

net::TcpEndpoint tcp_endpoint(const tcp::endpoint& e) {
  net::TcpEndpoint out;
  out.port = e.port();
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.address.bytes.begin());
  } else {
    out.address.v6 = true;
    const auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.address.bytes.begin());
  }
  return out;
}

// The two ends of a connection as a request shows them.
struct SocketEnds {
  std::string peer;
  std::string local;
  std::uint16_t local_port = 0;
};

ServerRequest make_request(const Request& req, const boost::urls::url_view& url, std::vector<Header> params,
                           const SocketEnds& ends) {
  ServerRequest out;
  out.peer_address = ends.peer;
  out.local_address = ends.local;
  out.local_port = ends.local_port;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.path = std::string(url.encoded_path());
  out.path_params = std::move(params);
  for (auto p : url.params()) out.query.push_back(Header{p.key, p.has_value ? p.value : std::string()});
  for (const auto& f : req) out.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  out.body = req.body();
  return out;
}

// The checks of a WebSocket opening handshake that Beast's accept would
// otherwise answer after the route had already decided.
std::optional<ServerResponse> upgrade_refusal(const Request& req) {
  if (!websocket::is_upgrade(req)) return ServerResponse::text(400, "expected a WebSocket upgrade request");
  auto key = req.find(bhttp::field::sec_websocket_key);
  if (key == req.end() || key->value().empty()) return ServerResponse::text(400, "missing Sec-WebSocket-Key");
  auto version = req.find(bhttp::field::sec_websocket_version);
  if (version == req.end() || version->value() != "13") {
    auto r = ServerResponse::text(426, "unsupported WebSocket version");
    r.headers.push_back({"Sec-WebSocket-Version", "13"});
    return r;
  }
  return std::nullopt;
}

asio::awaitable<bool> write_response(Stream& stream, const StatePtr& st, unsigned version, ServerResponse& r,
                                     bool keep_alive) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  for (auto& h : r.headers) res.insert(h.name, h.value);
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  stream.expires_after(st->options.write_timeout);
  auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

// A refusal sent while the client may still be sending its request: the
// sending side is shut (the client reads the answer, then the end) and what
// still arrives is read and dropped for a short while. Closing with unread
// bytes would reset the connection, and a client still sending would often
// lose the answer to that reset before reading it.
asio::awaitable<void> refuse_and_linger(Stream& stream, const StatePtr& st, unsigned version, ServerResponse& r) {
  if (!co_await write_response(stream, st, version, r, false)) co_return;
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  constexpr auto kLinger = std::chrono::seconds(2);
  const auto until = std::chrono::steady_clock::now() + kLinger;
  std::vector<char> scratch(64 * 1024);
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    stream.expires_after(until - now);
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (rec) break;
  }
}

asio::awaitable<ServerResponse> call_handler(const Router::Route& route, ServerRequest request) {
  try {
    co_return co_await route.handler(std::move(request));
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, "request handler failed", log::kv("route", route.pattern),
               log::kv("error", error_from(e).one_line()));
  }
  co_return ServerResponse::text(500, "internal server error");
}

// Returns whether the connection goes on to the client's next request.
asio::awaitable<bool> run_event_stream(Stream& stream, beast::flat_buffer& buffer, const StatePtr& st,
                                       unsigned version, ServerResponse r, bool keep_alive) {
  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  res.set(bhttp::field::content_type, "text/event-stream");
  res.set(bhttp::field::cache_control, "no-cache");
  // A header the handler gives replaces the default of that name.
  for (const auto& h : r.headers) res.erase(h.name);
  for (auto& h : r.headers) res.insert(h.name, h.value);
  keep_alive = keep_alive && r.keep_alive_after_stream;
  res.keep_alive(keep_alive);
  res.chunked(true);
  auto core = std::make_shared<SseCoreImpl>(stream, st->options.write_timeout);
  if (r.head_with_first_piece) {
    bhttp::fields::writer head(res, res.version(), res.result_int());
    core->hold_bytes(beast::buffers_to_string(head.get()));
  } else {
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    stream.expires_after(st->options.write_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
    stream.expires_never();
  }
  SseWriter writer(core);
  auto body = [&]() -> asio::awaitable<void> {
    // A body cancelled because its client left is no failure, whatever its
    // waits threw for the cancellation (several at once, for one).
    try {
      co_await r.event_stream_body(writer);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted && !core->gone()) {
        VLOG_ERROR(kTarget, "event stream failed", log::kv("error", error_from(e).one_line()));
      }
    } catch (const std::exception& e) {
      if (!core->gone()) VLOG_ERROR(kTarget, "event stream failed", log::kv("error", error_from(e).one_line()));
    }
  };
  // Whichever ends first ends the other: the client going away cancels the body.
  beast::flat_buffer* next = nullptr;
  if (keep_alive) next = &buffer;
  co_await (body() || watch_client(stream, core, next));
  if (core->gone()) co_return false;
  stream.expires_after(st->options.write_timeout);
  const std::string end = core->take_end();
  auto [lec, ln] = co_await asio::async_write(stream, asio::buffer(end), asio::as_tuple(asio::use_awaitable));
  (void)ln;
  co_return keep_alive && !lec && !st->stopping;
}

asio::awaitable<void> run_websocket(Stream stream, const StatePtr& st, const std::shared_ptr<Conn>& conn,
                                    const Request& req, ServerResponse r) {
  auto core = co_await detail::accept_websocket(std::move(stream), req, r.websocket_subprotocol, st->options.websocket,
                                                st->options.header_timeout);
  if (!core) co_return;  // the client went away during the switch
  std::weak_ptr<detail::WsCore> weak = core;
  conn->force_close = [weak] {
    if (auto alive = weak.lock()) alive->close_transport();
  };
  try {
    co_await r.websocket_session(WebSocket(std::move(core)));
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, "websocket session failed", log::kv("error", error_from(e).one_line()));
  }
}

// Reads until the buffer holds a whole request head (through its first empty
// line) or more bytes than the parser's limit, which it then reports.
// Answers whether a line of the head is folded (begins with a space or a
// tab), which the parser would silently join to the line before.
asio::awaitable<std::pair<boost::system::error_code, bool>> read_request_head(Stream& stream,
                                                                              beast::flat_buffer& buffer,
                                                                              std::size_t header_limit) {
  std::size_t searched = 0;
  for (;;) {
    const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    const auto end = bytes.find("\r\n\r\n", searched);
    if (end != std::string_view::npos) {
      for (auto at = bytes.find("\r\n"); at < end; at = bytes.find("\r\n", at + 2)) {
        if (bytes[at + 2] == ' ' || bytes[at + 2] == '\t') co_return std::pair{boost::system::error_code{}, true};
      }
      co_return std::pair{boost::system::error_code{}, false};
    }
    if (bytes.size() > header_limit) co_return std::pair{boost::system::error_code{}, false};
    searched = bytes.size() < 3 ? 0 : bytes.size() - 3;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::pair{ec, false};
    buffer.commit(n);
  }
}

// A message whose framing RFC 9112 tells a server to refuse, which Beast
// would read some other way: a Transfer-Encoding whose last coding is not
// "chunked" (Beast reads no body and the body as the next request), and an
// HTTP/1.1 request without Host.
bool framing_refused(const Request& head) {
  if (head.version() == 11 && head.find(bhttp::field::host) == head.end()) return true;
  auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return false;
  std::string_view coding;
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      const auto item = detail::trim_ows(list.substr(0, comma));
      if (!item.empty()) coding = item;
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  return !ascii_iequals(detail::trim_ows(coding.substr(0, coding.find(';'))), "chunked");
}

// Reads, routes and answers requests on one connection until it ends.
// Returns whether the transport should be shut down cleanly; `upgraded` is set
// when the stream was handed to a WebSocket session (and is gone from here).
asio::awaitable<bool> serve_requests(Stream& stream, StatePtr st, std::shared_ptr<Conn> conn, bool& upgraded,
                                     SocketEnds ends) {
  const auto& opt = st->options;
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    conn->busy = false;
    if (st->stopping) co_return true;
    // Wait for the start of the next request: the idle deadline between
    // requests, the header deadline for the first one.
    if (buffer.size() == 0) {
      stream.expires_after(first ? opt.header_timeout : opt.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      buffer.commit(n);
    }
    first = false;
    conn->busy = true;

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.header_limit, UINT32_MAX)));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(opt.header_timeout);
    auto [hec, folded] = co_await read_request_head(stream, buffer, opt.header_limit);
    if (!hec) {
      std::size_t hn = 0;
      std::tie(hec, hn) =
          co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)hn;
    }
    if (hec == bhttp::error::header_limit) {
      auto r = ServerResponse::text(431, "request header fields too large");
      co_await refuse_and_linger(stream, st, 11, r);
      co_return false;
    }
    if (hec == beast::error::timeout) {
      VLOG_DEBUG(kTarget, "client too slow sending its request header; closing");
      co_return false;
    }
    if (hec) {
      if (hec != bhttp::error::end_of_stream && hec != asio::error::eof) {
        auto r = ServerResponse::text(400, "bad request");
        co_await write_response(stream, st, 11, r, false);
      }
      co_return false;
    }

    const auto& head = parser.get();
    const unsigned version = head.version();
    // Refused before any route sees it, and the connection closed: what
    // follows cannot be told apart from a smuggled request.
    if (folded || framing_refused(head)) {
      auto r = ServerResponse::text(400, "bad request");
      co_await write_response(stream, st, version, r, false);
      co_return false;
    }
    auto url = boost::urls::parse_origin_form(head.target());
    Router::Match match;
    if (url) match = st->router.find(head.method_string(), url->encoded_path());
    const std::size_t limit = match.route && match.route->options.body_limit ? *match.route->options.body_limit
                                                                             : opt.body_limit;

    // The route's own answer layer covers the server's answers on its path.
    const std::function<void(ServerResponse&)>* layer = nullptr;
    if (match.route && match.route->options.answer_layer) layer = &match.route->options.answer_layer;
    if (match.on_path && match.on_path->options.answer_layer) layer = &match.on_path->options.answer_layer;
    if (auto length = parser.content_length(); length && *length > limit) {
      auto r = ServerResponse::text(413, "payload too large");
      if (layer) (*layer)(r);
      co_await refuse_and_linger(stream, st, version, r);
      co_return false;
    }
    if (auto expect = head.find(bhttp::field::expect);
        expect != head.end() && ascii_iequals(expect->value(), "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
      stream.expires_after(opt.write_timeout);
      auto [cec, cn] = co_await bhttp::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
      (void)cn;
      if (cec) co_return false;
    }
    parser.body_limit(limit);
    stream.expires_after(opt.body_timeout);
    auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)bn;
    if (bec == bhttp::error::body_limit) {
      auto r = ServerResponse::text(413, "payload too large");
      if (layer) (*layer)(r);
      co_await refuse_and_linger(stream, st, version, r);
      co_return false;
    }
    if (bec) {
      if (bec != beast::error::timeout && bec != asio::error::eof && bec != bhttp::error::partial_message) {
        auto r = ServerResponse::text(400, "bad request");
        co_await write_response(stream, st, version, r, false);
      }
      co_return false;
    }
    stream.expires_never();

    Request req = parser.release();
    ServerResponse response;
    if (!url) {
      response = ServerResponse::text(400, "bad request target");
    } else if (match.outcome == Router::Match::Outcome::NotFound) {
      response = ServerResponse::text(404, "not found");
    } else if (match.outcome == Router::Match::Outcome::MethodNotAllowed) {
      response = ServerResponse::text(405, "method not allowed");
      std::string allow;
      for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
      response.headers.push_back({"Allow", allow});
    } else if (auto refusal = match.route->websocket ? upgrade_refusal(req) : std::nullopt) {
      response = std::move(*refusal);
    } else {
      response = co_await call_handler(*match.route, make_request(req, *url, std::move(match.params), ends));
    }
    if (layer && match.outcome != Router::Match::Outcome::NotFound && !response.websocket_session) (*layer)(response);

    if (response.websocket_session) {
      if (!match.route || !match.route->websocket) {
        VLOG_ERROR(kTarget, "a WebSocket session was returned for a route that is not a WebSocket route");
        response = ServerResponse::text(500, "internal server error");
      } else {
        upgraded = true;
        co_await run_websocket(std::move(stream), st, conn, req, std::move(response));
        co_return false;
      }
    }
    if (response.event_stream_body) {
      const bool more = co_await run_event_stream(stream, buffer, st, version, std::move(response),
                                                  req.keep_alive() && !st->stopping);
      if (!more) co_return true;
      continue;
    }
    // Decided after the handler: a stop that began meanwhile ends the connection.
    const bool keep_alive = req.keep_alive() && !st->stopping;
    if (!co_await write_response(stream, st, version, response, keep_alive)) co_return false;
    if (!keep_alive) co_return true;
  }
}

asio::awaitable<void> serve_connection(StatePtr st, tcp::socket socket) {
  {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
  }
  auto conn = std::make_shared<Conn>();
  conn->strand = socket.get_executor();
  const auto id = st->add(conn);
  struct Unregister {
    StatePtr st;
    std::uint64_t id;
    ~Unregister() { st->remove(id); }
  } unregister{st, id};

  // Whatever path this coroutine leaves by, the closer must not outlive the
  // streams it points into (it only ever runs on this strand).
  struct ResetCloser {
    Conn& c;
    ~ResetCloser() { c.force_close = nullptr; }
  } reset_closer{*conn};

  SocketEnds ends;
  {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) ends.peer = remote.address().to_string();
    const auto local = socket.local_endpoint(ec);
    if (!ec) {
      ends.local = local.address().to_string();
      ends.local_port = local.port();
    }
    if (st->options.accept_filter) {
      boost::system::error_code lec, rec;
      const auto l = socket.local_endpoint(lec);
      const auto r = socket.remote_endpoint(rec);
      // Ends that cannot be read are judged as unknown ones: refused.
      if (lec || rec || !st->options.accept_filter(tcp_endpoint(l), tcp_endpoint(r))) {
        socket.close(ec);
        co_return;
      }
    }
  }
  beast::tcp_stream tcp(std::move(socket));
  const bool secure = st->options.tls != nullptr;
  Stream stream;
  if (secure) {
    stream = Stream::tls(std::move(tcp), *st->options.tls);
  } else {
    stream = Stream::plain(std::move(tcp));
  }
  conn->force_close = [&stream] { stream.close(); };
  if (st->stopping) co_return;  // stop ran before the closer was in place
  if (secure) {
    stream.expires_after(st->options.header_timeout);
    auto hec = co_await stream.handshake(true);
    if (hec) {
      VLOG_DEBUG(kTarget, "TLS handshake with a client failed", log::kv("error", hec.message()));
      co_return;
    }
  }
  bool upgraded = false;
  const bool shutdown = co_await serve_requests(stream, st, conn, upgraded, std::move(ends));
  if (!upgraded && shutdown) co_await stream.shutdown();
}

asio::awaitable<void> accept_loop(StatePtr st) {
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(asio::make_strand(st->executor),
                                                           asio::as_tuple(asio::use_awaitable));
    if (st->stopping || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      VLOG_WARN(kTarget, "accept failed", log::kv("error", ec.message()));
      // Out of descriptors and the like: do not spin.
      asio::steady_timer pause(st->executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_connection(st, std::move(socket)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        VLOG_ERROR(kTarget, "connection task failed", log::kv("error", error_from(ex).one_line()));
      }
    });
  }
}

}  // namespace

Server::Server(asio::any_io_executor executor, Router router, ServerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(router), std::move(options))) {}

Server::~Server() {
  state_->stopping = true;
  state_->close_acceptor();
  state_->close_connections(false);
}

asio::awaitable<void> Server::bind(const net::ListenAddress& address) {
  auto st = state_;
  tcp::resolver resolver(st->executor);
  const auto flags = address.kind == net::ListenAddress::Kind::Name ? tcp::resolver::passive
                                                                     : tcp::resolver::passive | tcp::resolver::numeric_host;
  auto [rec, results] = co_await resolver.async_resolve(address.host, std::to_string(address.port), flags,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) {
    throw Error(fmt::format("cannot listen on {}", address.to_string()), {"could not resolve to any address"});
  }
  boost::system::error_code last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(st->accept_strand);
    boost::system::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    st->local = acceptor.local_endpoint();
    st->acceptor = std::move(acceptor);
    co_return;
  }
  throw Error(fmt::format("cannot listen on {}", address.to_string()), {last.message()});
}

std::uint16_t Server::port() const { return state_->local.port(); }

std::string Server::local_address() const {
  const auto& ep = state_->local;
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void Server::start() {
  if (!state_->acceptor.is_open()) throw Error("the HTTP server is not bound to an address");
  auto st = state_;
  asio::co_spawn(st->accept_strand, accept_loop(st), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      VLOG_ERROR(kTarget, "HTTP server accept loop failed", log::kv("error", error_from(ex).one_line()));
    }
  });
}

asio::awaitable<void> Server::stop(std::chrono::milliseconds grace) {
  auto st = state_;
  st->stopping = true;
  st->close_acceptor();
  st->close_connections(true);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer tick(ex);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool forced = false;
  // Polling keeps the connections free of any stop bookkeeping; stops are rare.
  for (;;) {
    if (connections_approx() == 0) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (!forced && now >= deadline) {
      st->close_connections(false);
      forced = true;
    }
    if (forced && now >= deadline + std::chrono::seconds(5)) {
      VLOG_WARN(kTarget, "HTTP connections still open after stop", log::kv("count", connections_approx()));
      co_return;
    }
    if (!forced) st->close_connections(true);
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::size_t Server::connections_approx() const {
  std::lock_guard lock(state_->mutex);
  return state_->conns.size();
}

}  // namespace velmar::base::http
