/*
 * Opens an MCP client session over a transport and forwards requests through it. connect starts
 * the Session with a Dispatch that passes incoming traffic to the ClientHandler, then runs the
 * initialize handshake under a time limit and returns the client only when that succeeds. The
 * handshake stores the server's answer in the client and the server's name in the Dispatch, from
 * where it accompanies the handler's callbacks. After that, request, ping, set_logging_level and
 * close delegate to the Session.
 */
#include "mcp/src/protocol/client.hpp"

#include <exception>
#include <mutex>

#include <boost/json/string.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/json/strict.hpp"

namespace velmar::mcp::protocol {

namespace asio = boost::asio;
namespace bj = boost::json;

// Adapter between the Session, which knows methods and JSON, and the ClientHandler. It is shared
// by the client and its session, and it exists before the server is known, so callbacks that
// arrive during the handshake may see a default PeerContext.
struct ClientSession::Dispatch final : RequestHandler {
  explicit Dispatch(std::shared_ptr<ClientHandler> h) : handler(std::move(h)) {}

  asio::awaitable<bj::value> handle_request(std::string method, bj::value params, RequestContext context) override {
    (void)context;
    co_return co_await handler->handle_request(std::move(method), std::move(params), peer());
  }

  void handle_notification(std::string method, bj::value params) override {
    // Other notifications are dropped silently; a new kind needs a branch here to reach the
    // handler.
    if (method == "notifications/message") {
      handler->on_logging_message(read_logging(params), peer());
    } else if (method == "notifications/tools/list_changed") {
      handler->on_tool_list_changed(peer());
    }
  }

  // Tolerant by design of its checks: a missing or mistyped field keeps the default of
  // LoggingMessage, and params that are not an object give a message of defaults.
  static LoggingMessage read_logging(const bj::value& params) {
    LoggingMessage m;
    const auto* o = params.if_object();
    if (o == nullptr) return m;
    if (const auto* l = o->if_contains("level"); l != nullptr && l->is_string()) {
      m.level_text = std::string(l->get_string());
      static constexpr LoggingLevel kAll[] = {LoggingLevel::Debug,   LoggingLevel::Info,     LoggingLevel::Notice,
                                              LoggingLevel::Warning, LoggingLevel::Error,    LoggingLevel::Critical,
                                              LoggingLevel::Alert,   LoggingLevel::Emergency};
      // An unknown level such as "trace" matches nothing: `level` keeps its default while
      // level_text still holds the word the server sent.
      for (auto lv : kAll)
        if (level_name(lv) == m.level_text) m.level = lv;
    }
    if (const auto* g = o->if_contains("logger"); g != nullptr && g->is_string()) m.logger = std::string(g->get_string());
    if (const auto* d = o->if_contains("data")) m.data = *d;
    return m;
  }

  // Returns a copy, so the lock is released before the handler runs and a handler may take its
  // time or call back without holding it.
  PeerContext peer() const {
    std::lock_guard lock(mu);
    return peer_ctx;
  }
  void set_peer(PeerContext p) {
    std::lock_guard lock(mu);
    peer_ctx = std::move(p);
  }

  std::shared_ptr<ClientHandler> handler;
  mutable std::mutex mu;
  PeerContext peer_ctx;
};

namespace {

// "2024-11-05" passes only for a transport whose accepts_legacy_version was true; the other three
// pass on each transport.
bool supported_version(std::string_view v, bool legacy) {
  return v == "2025-11-25" || v == "2025-06-18" || v == "2025-03-26" || (legacy && v == "2024-11-05");
}

// Runs the initialize exchange in its required order: request, check of the answer, storing of the
// results, then the "initialized" notification. The reference parameters point into objects that
// connect keeps alive while it awaits this coroutine.
asio::awaitable<void> handshake(ClientSession& client, std::shared_ptr<Session> session,
                                ClientSession::Dispatch& dispatch, bj::object info, bool legacy,
                                std::chrono::milliseconds limit, bj::object& result_out, std::string& version_out) {
  bj::value params(std::move(info));
  bj::value result = co_await session->request("initialize", std::move(params), limit);
  if (!result.is_object()) throw RequestError::unexpected("the initialize result is not an object");
  const auto& o = result.get_object();
  const auto* v = o.if_contains("protocolVersion");
  // Keeps a readable text for the error below: a number 1 shows as "1", an absent field as
  // "(none)".
  const std::string version = v != nullptr && v->is_string() ? std::string(v->get_string())
                              : v != nullptr                 ? base::json::serialize(*v)
                                                             : std::string("(none)");
  if (v == nullptr || !v->is_string() || !supported_version(version, legacy)) {
    throw base::Error(fmt::format("unsupported protocol version {}", version));
  }
  PeerContext peer;
  if (const auto* si = o.if_contains("serverInfo"); si != nullptr && si->is_object()) {
    if (const auto* n = si->get_object().if_contains("name"); n != nullptr && n->is_string())
      peer.server_name = std::string(n->get_string());
  }
  // Set before "initialized" goes out, so callbacks for what the server sends in response to it
  // already carry the server's name.
  dispatch.set_peer(std::move(peer));
  result_out = o;
  version_out = version;
  // The transport has to know the agreed version before the next message is sent, which is the
  // notification below.
  session->transport().set_protocol_version(version);
  bj::value none;
  co_await session->notify("notifications/initialized", std::move(none));
  session->transport().on_initialized();
  (void)client;
}

}  // namespace

asio::awaitable<std::shared_ptr<ClientSession>> ClientSession::connect(asio::any_io_executor ex,
                                                                       std::unique_ptr<Transport> transport,
                                                                       std::shared_ptr<ClientHandler> handler,
                                                                       std::chrono::milliseconds limit) {
  auto dispatch = std::make_shared<Dispatch>(handler);
  // Must be read before std::move hands the transport to Session::start, which leaves this pointer
  // null.
  const bool legacy = transport->accepts_legacy_version();
  std::shared_ptr<ClientSession> client(new ClientSession());
  client->dispatch_ = dispatch;
  client->session_ = Session::start(ex, std::move(transport), dispatch);
  // C++ does not allow co_await inside a catch handler, so the handlers only record what happened
  // and the session is closed after them.
  std::exception_ptr failure;
  bool timed_out = false;
  bj::object info = handler->get_info();
  try {
    auto steps = handshake(*client, client->session_, *dispatch, std::move(info), legacy, limit,
                           client->initialize_result_, client->protocol_version_);
    // The limit covers the whole handshake, while the same limit inside it covers the initialize
    // request alone. Whichever expires first, both forms of timeout end in the one message below.
    co_await base::async::with_timeout(std::move(steps), limit);
  } catch (const base::async::TimeoutError&) {
    timed_out = true;
  } catch (const RequestError& e) {
    if (e.kind() == RequestError::Kind::Timeout) {
      timed_out = true;
    } else {
      failure = std::current_exception();
    }
  } catch (const boost::system::system_error&) {
    throw;  // the caller gave up: the session ends with the client
  } catch (...) {
    failure = std::current_exception();
  }
  if (timed_out || failure) {
    co_await client->session_->close();
    if (timed_out) throw base::Error("timed out after " + format_limit(limit));
    // Rethrowing the stored pointer keeps the original type, so a caller can still catch a
    // RequestError as such.
    std::rethrow_exception(failure);
  }
  co_return client;
}

ClientSession::~ClientSession() = default;

const PeerContext& ClientSession::peer() const noexcept { return dispatch_->peer_ctx; }

asio::awaitable<bj::value> ClientSession::request(std::string method, bj::value params,
                                                  std::chrono::milliseconds timeout) {
  co_return co_await session_->request(std::move(method), std::move(params), timeout);
}

asio::awaitable<void> ClientSession::set_logging_level(LoggingLevel level, std::chrono::milliseconds timeout) {
  bj::value params = bj::object{{"level", level_name(level)}};
  bj::value result = co_await session_->request("logging/setLevel", std::move(params), timeout);
  // Success is exactly an empty object: {} passes, while null or {"ok":true} throws with the
  // answer in the text.
  if (!result.is_object() || !result.get_object().empty()) {
    throw RequestError::unexpected("logging/setLevel answered " + base::json::serialize(result));
  }
}

// Returns the answer unchecked, unlike set_logging_level; a caller that just wants to know whether
// the server responds can ignore the value.
asio::awaitable<bj::value> ClientSession::ping(std::chrono::milliseconds timeout) {
  bj::value none;
  co_return co_await session_->request("ping", std::move(none), timeout);
}

asio::awaitable<void> ClientSession::close() { co_await session_->close(); }

}  // namespace velmar::mcp::protocol
