#include "mcp/src/protocol/http_service.hpp"

#include <unistd.h>

#include <list>
#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/async/errors.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/unbounded_queue.hpp"
#include "base/crypto/random.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/net/tcp_peer.hpp"
#include "base/text/unicode.hpp"
#include "mcp/src/protocol/jsonrpc.hpp"
#include "mcp/src/protocol/log_detail.hpp"

namespace velmar::mcp::protocol {

namespace asio = boost::asio;
namespace bj = boost::json;
using base::http::Header;
using base::http::ServerRequest;
using base::http::ServerResponse;
using base::http::SseWriter;
using detail::kTarget;

namespace {

using Answer = base::async::Oneshot<std::string>;

// What the route and the session's transport share for one MCP session.
struct Exchange {
  std::mutex mu;
  // The POSTed requests waiting for their answer, by id as compact JSON.
  std::map<std::string, std::shared_ptr<Answer>, std::less<>> waiting;
  // The open GET stream's messages, null while none is open.
  std::shared_ptr<base::async::UnboundedQueue<std::string>> standing;
  bool closed = false;
  base::async::UnboundedQueue<Incoming> incoming;

  // Ends everything that waits on this session.
  void close() {
    std::map<std::string, std::shared_ptr<Answer>, std::less<>> gone;
    std::shared_ptr<base::async::UnboundedQueue<std::string>> stream;
    {
      std::lock_guard lock(mu);
      closed = true;
      gone.swap(waiting);
      stream = std::move(standing);
    }
    incoming.close();
    for (auto& [id, answer] : gone) answer->close();
    if (stream) stream->close();
  }
  std::shared_ptr<Answer> take(std::string_view key) {
    std::lock_guard lock(mu);
    auto it = waiting.find(key);
    if (it == waiting.end()) return nullptr;
    auto answer = std::move(it->second);
    waiting.erase(it);
    return answer;
  }
};

// The session's side: what the handler answers goes to the stream of the
// POST that carried the request; anything else to the GET stream, if open.
class ServerHttpTransport final : public Transport {
 public:
  explicit ServerHttpTransport(std::shared_ptr<Exchange> exchange) : ex_(std::move(exchange)) {}

  asio::awaitable<void> send(std::string message, SendInfo info) override {
    if (info.answers != nullptr) {
      if (auto answer = ex_->take(base::json::serialize(*info.answers))) answer->send(std::move(message));
      co_return;
    }
    std::shared_ptr<base::async::UnboundedQueue<std::string>> stream;
    {
      std::lock_guard lock(ex_->mu);
      stream = ex_->standing;
    }
    // Without an open stream a message of the server has nowhere to go.
    if (stream) stream->send(std::move(message));
  }
  asio::awaitable<std::optional<Incoming>> receive() override { co_return co_await ex_->incoming.receive(); }
  void peer_request_dropped(const bj::value& id) noexcept override {
    if (auto answer = ex_->take(base::json::serialize(id))) answer->close();
  }
  asio::awaitable<void> close() override {
    ex_->close();
    co_return;
  }
  std::string closed_reason() const override { return "the MCP session ended"; }

 private:
  std::shared_ptr<Exchange> ex_;
};

struct McpSessionEntry {
  std::string id;
  std::shared_ptr<Exchange> exchange;
  std::shared_ptr<ServerSession> server;
  std::list<std::string>::iterator lru;

  void end() {
    exchange->close();
    server->abort();
  }
};

using EntryPtr = std::shared_ptr<McpSessionEntry>;

std::string rpc_error_body(std::int64_t code, std::string_view message) {
  return write_error(bj::value(nullptr), code, message, std::nullopt);
}

ServerResponse refuse(int status, std::int64_t code, std::string_view message) {
  return ServerResponse::json(status, rpc_error_body(code, message));
}

// Whether a comma-separated Accept (or Content-Type) list names `type`,
// parameters and case aside.
bool lists_media_type(std::optional<std::string_view> header, std::string_view type) {
  if (!header) return false;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    item = base::text::trim(item.substr(0, item.find(';')));
    if (base::text::ascii_iequals(item, type)) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

bool content_type_is_json(std::optional<std::string_view> header) {
  if (!header) return false;
  std::string_view type = base::text::trim(header->substr(0, header->find(';')));
  return base::text::ascii_iequals(type, "application/json");
}

std::shared_ptr<const RequestHead> head_of(const ServerRequest& request) {
  auto head = std::make_shared<RequestHead>();
  head->method = request.method;
  head->target = request.target;
  head->headers = request.headers;
  return head;
}

// What one POSTed message is, read without taking it apart.
struct Posted {
  enum class Kind { Request, Other, Invalid } kind = Kind::Invalid;
  std::string method;
  const bj::value* id = nullptr;
};

Posted read_posted(const bj::value& v) {
  Posted p;
  const auto* o = v.if_object();
  if (o == nullptr) return p;
  const auto* jsonrpc = o->if_contains("jsonrpc");
  if (jsonrpc == nullptr || !jsonrpc->is_string() || jsonrpc->get_string() != "2.0") return p;
  const auto* method = o->if_contains("method");
  const auto* id = o->if_contains("id");
  if (method != nullptr) {
    if (!method->is_string()) return p;
    p.method = std::string(method->get_string());
    p.kind = id != nullptr ? Posted::Kind::Request : Posted::Kind::Other;
    p.id = id;
    return p;
  }
  if (id != nullptr && (o->contains("result") || o->contains("error"))) p.kind = Posted::Kind::Other;
  return p;
}

}  // namespace

struct McpHttpService::State : std::enable_shared_from_this<McpHttpService::State> {
  State(asio::any_io_executor e, HandlerFactory f, McpHttpOptions o)
      : executor(std::move(e)), factory(std::move(f)), options(std::move(o)) {}
  ~State() { end_all(); }

  asio::any_io_executor executor;
  HandlerFactory factory;
  McpHttpOptions options;

  mutable std::mutex mu;
  std::map<std::string, EntryPtr, std::less<>> sessions;
  std::list<std::string> lru;  // least recently used first

  EntryPtr open_session() {
    auto entry = std::make_shared<McpSessionEntry>();
    entry->id = base::crypto::uuid_v4();
    entry->exchange = std::make_shared<Exchange>();
    entry->server = ServerSession::start(executor, std::make_unique<ServerHttpTransport>(entry->exchange), factory());
    EntryPtr dropped;
    {
      std::lock_guard lock(mu);
      if (sessions.size() >= options.max_sessions && !lru.empty()) {
        auto it = sessions.find(lru.front());
        dropped = it->second;
        sessions.erase(it);
        lru.pop_front();
      }
      entry->lru = lru.insert(lru.end(), entry->id);
      sessions.emplace(entry->id, entry);
    }
    if (dropped) dropped->end();
    return entry;
  }
  // The session, marked as used now; null when unknown.
  EntryPtr find(std::string_view id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    lru.splice(lru.end(), lru, it->second->lru);
    return it->second;
  }
  EntryPtr remove(std::string_view id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    auto entry = it->second;
    lru.erase(entry->lru);
    sessions.erase(it);
    return entry;
  }
  void end_all() {
    std::map<std::string, EntryPtr, std::less<>> all;
    {
      std::lock_guard lock(mu);
      all.swap(sessions);
      lru.clear();
    }
    for (auto& [id, entry] : all) entry->end();
  }
};

namespace {

using StatePtr = std::shared_ptr<McpHttpService::State>;

// The session a GET, DELETE or non-initialize POST names, or the refusal.
struct Named {
  EntryPtr entry;
  std::optional<ServerResponse> refusal;
};

Named named_session(McpHttpService::State& st, const ServerRequest& request) {
  Named out;
  const auto id = request.header("Mcp-Session-Id");
  if (!id) {
    out.refusal = refuse(400, -32000, "Bad Request: Mcp-Session-Id header is required");
    return out;
  }
  const auto version = request.header("MCP-Protocol-Version");
  if (version && !server_supports_protocol_version(*version)) {
    out.refusal = refuse(400, -32000, fmt::format("Bad Request: Unsupported protocol version: {}", *version));
    return out;
  }
  out.entry = st.find(*id);
  if (!out.entry) out.refusal = refuse(404, -32001, "Session not found");
  return out;
}

// Forgets the POST's request however its stream ends; a stream that ends
// before the answer (the client left) cancels the request.
struct PendingAnswer {
  std::shared_ptr<Exchange> exchange;
  std::string key;
  bj::value id;
  bool answered = false;
  ~PendingAnswer() {
    if (answered) return;
    if (!exchange->take(key)) return;  // already answered or dropped
    Incoming cancel;
    cancel.message = bj::object{{"jsonrpc", "2.0"},
                                {"method", "notifications/cancelled"},
                                {"params", bj::object{{"requestId", id}, {"reason", "the client closed the stream"}}}};
    exchange->incoming.send(std::move(cancel));
  }
};

// The event stream of one POSTed request: comments while the handler runs,
// then its answer with the reconnection delay, then the end.
// What waiting on a stream's source came to.
struct Next {
  enum class Kind { Message, Closed, ClientGone } kind;
  std::string text;
};

// The source's next message, with a comment on the stream every keep-alive
// period while none comes.
template <class Source>
asio::awaitable<Next> next_or_keep_alive(Source& source, std::chrono::milliseconds keep_alive, SseWriter& writer) {
  for (;;) {
    std::optional<std::string> got;
    bool quiet = false;
    try {
      got = co_await base::async::with_timeout(source.receive(), keep_alive);
    } catch (const base::async::TimeoutError&) {
      quiet = true;
    }
    if (!quiet) {
      if (!got) co_return Next{Next::Kind::Closed, {}};
      co_return Next{Next::Kind::Message, std::move(*got)};
    }
    const bool alive = co_await writer.comment();
    if (!alive) co_return Next{Next::Kind::ClientGone, {}};
  }
}

asio::awaitable<void> answer_stream(std::shared_ptr<PendingAnswer> pending, std::shared_ptr<Answer> answer,
                                    McpHttpOptions options, SseWriter& writer) {
  Next next = co_await next_or_keep_alive(*answer, options.keep_alive, writer);
  if (next.kind == Next::Kind::ClientGone) co_return;
  pending->answered = true;
  // Closed without an answer: the request was cancelled or the session ended.
  if (next.kind == Next::Kind::Closed) co_return;
  base::http::SseEvent event;
  event.data = std::move(next.text);
  event.retry = options.retry;
  writer.finish_with(std::move(event));
}

// The session's own stream: the reconnection delay, then the server's
// messages and a comment every keep-alive period, until either side ends it.
asio::awaitable<void> standing_stream(std::shared_ptr<Exchange> exchange,
                                      std::shared_ptr<base::async::UnboundedQueue<std::string>> messages,
                                      McpHttpOptions options, SseWriter& writer) {
  struct Release {
    std::shared_ptr<Exchange> exchange;
    std::shared_ptr<base::async::UnboundedQueue<std::string>> messages;
    ~Release() {
      std::lock_guard lock(exchange->mu);
      if (exchange->standing == messages) exchange->standing.reset();
    }
  } release{exchange, messages};
  const bool open = co_await writer.retry(options.retry);
  if (!open) co_return;
  for (;;) {
    Next next = co_await next_or_keep_alive(*messages, options.keep_alive, writer);
    if (next.kind != Next::Kind::Message) co_return;
    base::http::SseEvent event;
    event.data = std::move(next.text);
    const bool sent = co_await writer.send(std::move(event));
    if (!sent) co_return;
  }
}

ServerResponse post_request(McpHttpService::State& st, EntryPtr entry, Posted posted, bj::value message,
                            std::shared_ptr<const RequestHead> head, bool opened) {
  auto pending = std::make_shared<PendingAnswer>();
  pending->exchange = entry->exchange;
  pending->key = base::json::serialize(*posted.id);
  pending->id = *posted.id;
  auto answer = std::make_shared<Answer>();
  {
    std::lock_guard lock(entry->exchange->mu);
    if (entry->exchange->closed) {
      pending->answered = true;
      return refuse(404, -32001, "Session not found");
    }
    if (!entry->exchange->waiting.emplace(pending->key, answer).second) {
      pending->answered = true;
      return refuse(400, -32600, "Invalid Request: a request with this id is already in progress");
    }
  }
  Incoming in;
  in.message = std::move(message);
  in.head = std::move(head);
  entry->exchange->incoming.send(std::move(in));
  auto body = [pending, answer, options = st.options](SseWriter& writer) {
    return answer_stream(pending, answer, options, writer);
  };
  std::vector<Header> headers;
  if (opened) headers.push_back({"Mcp-Session-Id", entry->id});
  auto response = ServerResponse::event_stream(std::move(body), std::move(headers));
  response.keep_alive_after_stream = true;
  // Most answers come at once: head, answer and end go out in one write.
  response.head_with_first_piece = true;
  return response;
}

ServerResponse handle_post(McpHttpService::State& st, const ServerRequest& request) {
  const auto accept = request.header("Accept");
  if (!lists_media_type(accept, "application/json") || !lists_media_type(accept, "text/event-stream")) {
    return refuse(406, -32000, "Not Acceptable: Client must accept both application/json and text/event-stream");
  }
  if (!content_type_is_json(request.header("Content-Type"))) {
    return refuse(415, -32000, "Unsupported Media Type: Content-Type must be application/json");
  }
  bj::value message;
  try {
    message = parse_message(request.body);
  } catch (const base::Error& e) {
    return refuse(400, -32700, "Parse error: " + e.message());
  }
  if (message.is_array()) return refuse(400, -32600, "Invalid Request: batch requests are not supported");
  const Posted posted = read_posted(message);
  if (posted.kind == Posted::Kind::Invalid) return refuse(400, -32600, "Invalid Request: not a JSON-RPC message");
  const bool initialize = posted.kind == Posted::Kind::Request && posted.method == "initialize";
  EntryPtr entry;
  if (initialize) {
    if (request.header("Mcp-Session-Id")) {
      return refuse(400, -32600, "Invalid Request: initialize must not carry a session id");
    }
    entry = st.open_session();
  } else {
    Named named = named_session(st, request);
    if (named.refusal) return std::move(*named.refusal);
    entry = std::move(named.entry);
  }
  if (posted.kind == Posted::Kind::Request) {
    return post_request(st, std::move(entry), posted, std::move(message), head_of(request), initialize);
  }
  Incoming in;
  in.message = std::move(message);
  in.head = head_of(request);
  entry->exchange->incoming.send(std::move(in));
  return ServerResponse::empty(202);
}

ServerResponse handle_get(McpHttpService::State& st, const ServerRequest& request) {
  if (!lists_media_type(request.header("Accept"), "text/event-stream")) {
    return refuse(406, -32000, "Not Acceptable: Client must accept text/event-stream");
  }
  Named named = named_session(st, request);
  if (named.refusal) return std::move(*named.refusal);
  auto exchange = named.entry->exchange;
  auto messages = std::make_shared<base::async::UnboundedQueue<std::string>>();
  {
    std::lock_guard lock(exchange->mu);
    if (exchange->closed) return refuse(404, -32001, "Session not found");
    if (exchange->standing) return refuse(409, -32000, "Conflict: Only one SSE stream is allowed per session");
    exchange->standing = messages;
  }
  auto body = [exchange, messages, options = st.options](SseWriter& writer) {
    return standing_stream(exchange, messages, options, writer);
  };
  std::vector<Header> headers{{"Mcp-Session-Id", named.entry->id}};
  return ServerResponse::event_stream(std::move(body), std::move(headers));
}

ServerResponse handle_delete(McpHttpService::State& st, const ServerRequest& request) {
  Named named = named_session(st, request);
  if (named.refusal) return std::move(*named.refusal);
  if (auto entry = st.remove(named.entry->id)) entry->end();
  return ServerResponse::empty(200);
}

asio::awaitable<ServerResponse> route(StatePtr st, ServerRequest request) {
  if (!host_allowed(request.header("Host"), st->options.listen_host)) {
    co_return ServerResponse::text(403, "Forbidden: Host header is not allowed");
  }
  if (request.method == "POST") co_return handle_post(*st, request);
  if (request.method == "GET") co_return handle_get(*st, request);
  if (request.method == "DELETE") co_return handle_delete(*st, request);
  auto r = refuse(405, -32000, "Method not allowed.");
  r.headers.push_back({"Allow", "GET, POST, DELETE"});
  co_return r;
}

// The host of a Host header value without its port; "[::1]" keeps its brackets.
std::optional<std::string_view> host_part(std::string_view value) {
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = value.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return std::nullopt;
    return value.substr(0, close + 1);
  }
  const auto colon = value.find(':');
  // Two colons or more without brackets: an IPv6 address with no port.
  if (colon != std::string_view::npos && value.find(':', colon + 1) != std::string_view::npos) return value;
  if (colon == std::string_view::npos) return value;
  const auto port = value.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return value.substr(0, colon);
}

}  // namespace

bool host_allowed(std::optional<std::string_view> host, std::string_view listen_host) {
  if (!host) return false;
  const auto name = host_part(base::text::trim(*host));
  if (!name || name->empty()) return false;
  if (base::text::ascii_iequals(*name, "localhost")) return true;
  if (*name == "127.0.0.1" || *name == "[::1]" || *name == "::1") return true;
  if (listen_host.empty()) return false;
  if (*name == listen_host) return true;
  // An IPv6 listen host is written without brackets; a Host header has them.
  return name->size() == listen_host.size() + 2 && name->front() == '[' && name->substr(1, listen_host.size()) == listen_host;
}

bool accept_same_user(const base::net::TcpEndpoint& local, const base::net::TcpEndpoint& remote) {
  try {
    const auto uid = base::net::tcp_peer_uid(local, remote);
    if (!uid) {
      VLOG_WARN(kTarget, "cannot tell which user a connection comes from; connection refused",
                base::log::kv("error", "no socket of this machine has that connection's end"));
      return false;
    }
    if (*uid != ::geteuid()) {
      VLOG_DEBUG(kTarget, "refused a connection from another user", base::log::kv("uid", *uid));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "cannot tell which user a connection comes from; connection refused",
              base::log::kv("error", base::error_from(e).one_line()));
    return false;
  }
}

McpHttpService::McpHttpService(asio::any_io_executor executor, HandlerFactory factory, McpHttpOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(factory), std::move(options))) {}

McpHttpService::~McpHttpService() { state_->end_all(); }

void McpHttpService::mount(base::http::Router& router, std::string_view path) const {
  auto st = state_;
  base::http::RouteOptions options;
  options.body_limit = st->options.body_limit;
  router.prefix(path, [st](ServerRequest request) { return route(st, std::move(request)); }, std::move(options));
}

std::size_t McpHttpService::sessions_approx() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions.size();
}

asio::awaitable<void> serve_until_cancelled(base::http::Server& server) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
  std::exception_ptr ended;
  try {
    co_await forever.async_wait(asio::use_awaitable);
  } catch (...) {
    ended = std::current_exception();
  }
  // Cancelled: requests in flight still get their moment.
  co_await asio::this_coro::reset_cancellation_state();
  co_await server.stop(std::chrono::milliseconds(200));
  if (ended) std::rethrow_exception(ended);
}

}  // namespace velmar::mcp::protocol
