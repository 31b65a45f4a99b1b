#include "mcp/src/protocol/session.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/errors.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task_set.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "mcp/src/protocol/jsonrpc.hpp"
#include "mcp/src/protocol/log_detail.hpp"

namespace velmar::mcp::protocol {

namespace asio = boost::asio;
namespace bj = boost::json;
using detail::kTarget;

namespace {
using Outcome = std::variant<bj::value, RequestError>;
using Slot = std::shared_ptr<base::async::Oneshot<Outcome>>;

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }
}  // namespace

struct Session::State {
  State(asio::any_io_executor executor, std::unique_ptr<Transport> t, std::shared_ptr<RequestHandler> h,
        SessionOptions o)
      : ex(executor),
        transport(std::move(t)),
        handler(std::move(h)),
        options(o),
        permits(o.max_concurrent_requests == 0 ? 1 : o.max_concurrent_requests),
        reader(executor),
        workers(executor) {}

  asio::any_io_executor ex;
  std::unique_ptr<Transport> transport;
  std::shared_ptr<RequestHandler> handler;
  SessionOptions options;
  base::async::Semaphore permits;

  std::mutex mu;
  std::map<std::int64_t, Slot> pending;
  // The peer's requests being answered, by their id as compact JSON, for
  // the peer's notifications/cancelled.
  std::map<std::string, base::async::TaskSet::TaskId, std::less<>> answering;
  bool is_closed = false;
  std::string close_reason;
  std::atomic<std::int64_t> next_id{1};

  // Declared last: their tasks hold this state, and aborting them first on
  // destruction keeps nothing of it in use.
  base::async::TaskSet reader;
  base::async::TaskSet workers;

  // Marks the session closed and fails every request still waiting.
  void mark_closed(std::string reason) {
    std::map<std::int64_t, Slot> waiting;
    {
      std::lock_guard lock(mu);
      if (!is_closed) {
        is_closed = true;
        close_reason = std::move(reason);
      }
      waiting.swap(pending);
    }
    for (auto& [id, slot] : waiting) slot->send(RequestError::closed(close_reason_copy()));
  }
  std::string close_reason_copy() {
    std::lock_guard lock(mu);
    return close_reason;
  }
  Slot take_pending(std::int64_t id) {
    std::lock_guard lock(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    Slot s = std::move(it->second);
    pending.erase(it);
    return s;
  }
};

namespace {

using State = Session::State;

asio::awaitable<void> send_cancelled(std::shared_ptr<State> st, std::int64_t id, std::string reason) {
  bj::object params{{"requestId", id}, {"reason", reason}};
  SendInfo info;
  info.timeout = st->options.send_timeout;
  std::string text = write_notification("notifications/cancelled", params);
  try {
    co_await st->transport->send(std::move(text), info);
  } catch (const RequestError& e) {
    VLOG_DEBUG(kTarget, "notifications/cancelled not sent", base::log::kv("error", e.message()));
  }
}

void spawn_cancelled(const std::shared_ptr<State>& st, std::int64_t id, std::string reason) {
  {
    std::lock_guard lock(st->mu);
    if (st->is_closed) return;
  }
  st->workers.spawn(send_cancelled(st, id, std::move(reason)), "mcp cancel notification");
}

// Forgets a request of the peer once its task ends, unless a later request
// with the same id has taken its place.
struct AnsweringGuard {
  std::shared_ptr<State> st;
  std::string key;
  base::async::TaskSet::TaskId task = 0;
  ~AnsweringGuard() {
    std::lock_guard lock(st->mu);
    auto it = st->answering.find(key);
    if (it != st->answering.end() && it->second == task) st->answering.erase(it);
  }
};

asio::awaitable<void> answer(std::shared_ptr<State> st, Message m, std::shared_ptr<const RequestHead> head,
                             base::async::Semaphore::Guard permit, std::shared_ptr<AnsweringGuard> known) {
  (void)known;
  std::string reply;
  bool aborted = false;
  try {
    RequestContext context{std::move(head)};
    bj::value result = co_await st->handler->handle_request(m.method, std::move(m.params), std::move(context));
    reply = write_result(m.id, result);
  } catch (const RpcError& e) {
    reply = write_error(m.id, e.code(), e.message(), e.data());
  } catch (const boost::system::system_error& e) {
    if (is_aborted(e)) {
      aborted = true;
    } else {
      reply = write_error(m.id, RpcError::kInternalError, e.what(), std::nullopt);
    }
  } catch (const std::exception& e) {
    reply = write_error(m.id, RpcError::kInternalError, e.what(), std::nullopt);
  }
  if (aborted) {
    st->transport->peer_request_dropped(m.id);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  permit.release();
  SendInfo info;
  info.timeout = st->options.send_timeout;
  info.answers = &m.id;
  try {
    co_await st->transport->send(std::move(reply), info);
  } catch (const RequestError& e) {
    VLOG_DEBUG(kTarget, "answer to the peer's request not sent", base::log::kv("method", m.method),
               base::log::kv("error", e.message()));
  }
}

void deliver(const std::shared_ptr<State>& st, std::int64_t id, Outcome outcome) {
  if (Slot slot = st->take_pending(id)) {
    slot->send(std::move(outcome));
  } else {
    VLOG_DEBUG(kTarget, "response with an unknown id dropped", base::log::kv("id", id));
  }
}

// Runs the answer to one request of the peer in a task of its own, known by
// the request's id until it ends.
void start_answer(const std::shared_ptr<State>& st, Message m, std::shared_ptr<const RequestHead> head,
                  base::async::Semaphore::Guard permit) {
  auto known = std::make_shared<AnsweringGuard>();
  known->st = st;
  known->key = base::json::serialize(m.id);
  // Held while spawning: the task's own end (which takes the lock) cannot
  // forget its id before the id is known.
  std::lock_guard lock(st->mu);
  known->task = st->workers.spawn(answer(st, std::move(m), std::move(head), std::move(permit), known),
                                  "mcp peer request");
  st->answering.insert_or_assign(known->key, known->task);
}

// The peer gave up one of its requests: its task is cancelled and no answer goes out.
void cancel_answer(State& st, const bj::value& params) {
  const auto* o = params.if_object();
  const bj::value* id = o != nullptr ? o->if_contains("requestId") : nullptr;
  if (id == nullptr) return;
  const std::string key = base::json::serialize(*id);
  std::lock_guard lock(st.mu);
  auto it = st.answering.find(key);
  if (it != st.answering.end()) st.workers.cancel(it->second);
}

asio::awaitable<void> read_loop(std::shared_ptr<State> st) {
  for (;;) {
    std::optional<Incoming> in = co_await st->transport->receive();
    if (!in) break;
    if (in->failure) {
      deliver(st, in->failure->first, std::move(in->failure->second));
      continue;
    }
    Message m = classify(std::move(in->message));
    switch (m.kind) {
      case Message::Kind::Request: {
        auto permit = co_await st->permits.acquire(1);
        start_answer(st, std::move(m), std::move(in->head), std::move(permit));
        break;
      }
      case Message::Kind::Notification:
        if (m.method == "notifications/cancelled") cancel_answer(*st, m.params);
        st->handler->handle_notification(std::move(m.method), std::move(m.params));
        break;
      case Message::Kind::Response:
      case Message::Kind::ErrorResponse: {
        const auto id = integer_id(m.id);
        if (!id) {
          VLOG_DEBUG(kTarget, "response with an unknown id dropped", base::log::kv("id", base::json::serialize(m.id)));
          break;
        }
        if (m.kind == Message::Kind::Response) {
          deliver(st, *id, Outcome(std::move(m.result)));
        } else {
          deliver(st, *id, Outcome(RequestError::json_rpc(m.error_code, std::move(m.error_message), std::move(m.error_data))));
        }
        break;
      }
      case Message::Kind::Invalid:
        VLOG_DEBUG(kTarget, "message that is not JSON-RPC dropped");
        break;
    }
  }
  st->mark_closed(st->transport->closed_reason());
}

asio::awaitable<Outcome> exchange(std::shared_ptr<State> st, std::string text, std::int64_t id,
                                  std::chrono::milliseconds timeout, Slot slot) {
  SendInfo info;
  info.request_id = id;
  info.timeout = timeout;
  co_await st->transport->send(std::move(text), info);
  std::optional<Outcome> got = co_await slot->receive();
  if (!got) co_return Outcome(RequestError::closed(st->close_reason_copy()));
  co_return std::move(*got);
}

// Takes a request out of the pending map however it ends.
struct PendingGuard {
  std::shared_ptr<State> st;
  std::int64_t id;
  ~PendingGuard() {
    st->take_pending(id);
    st->transport->request_done(id);
  }
};

}  // namespace

std::shared_ptr<Session> Session::start(asio::any_io_executor ex, std::unique_ptr<Transport> transport,
                                        std::shared_ptr<RequestHandler> handler, SessionOptions options) {
  auto st = std::make_shared<State>(ex, std::move(transport), std::move(handler), options);
  st->reader.spawn(read_loop(st), "mcp session reader");
  return std::shared_ptr<Session>(new Session(std::move(st)));
}

std::shared_ptr<Session> Session::start(asio::any_io_executor ex, std::unique_ptr<Transport> transport,
                                        std::shared_ptr<RequestHandler> handler) {
  return start(std::move(ex), std::move(transport), std::move(handler), SessionOptions{});
}

Session::~Session() { abort(); }

void Session::abort() noexcept {
  state_->mark_closed("session ended");
  state_->reader.abort();
  state_->workers.abort();
}

bool Session::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->is_closed;
}

Transport& Session::transport() noexcept { return *state_->transport; }

asio::awaitable<bj::value> Session::request(std::string method, bj::value params, std::chrono::milliseconds timeout) {
  auto st = state_;
  const std::int64_t id = st->next_id.fetch_add(1);
  auto slot = std::make_shared<base::async::Oneshot<Outcome>>();
  {
    std::lock_guard lock(st->mu);
    if (st->is_closed) throw RequestError::closed(st->close_reason);
    st->pending.emplace(id, slot);
  }
  PendingGuard guard{st, id};
  std::string text = write_request(id, method, params);
  std::optional<Outcome> got;
  bool timed_out = false;
  bool abandoned = false;
  try {
    got = co_await base::async::with_timeout(exchange(st, std::move(text), id, timeout, slot), timeout);
  } catch (const base::async::TimeoutError&) {
    timed_out = true;
  } catch (const RequestError& e) {
    if (e.kind() != RequestError::Kind::Timeout) throw;
    timed_out = true;
  } catch (const boost::system::system_error& e) {
    if (!is_aborted(e)) throw;
    abandoned = true;
  }
  if (timed_out) {
    // Sent before the caller hears of the time-out, so a caller that then
    // closes the session does not cut the notification off.
    bool closed = false;
    {
      std::lock_guard lock(st->mu);
      closed = st->is_closed;
    }
    if (!closed) co_await send_cancelled(st, id, "request timeout");
    throw RequestError::timeout(timeout);
  }
  if (abandoned) {
    spawn_cancelled(st, id, "cancelled by the client");
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (auto* err = std::get_if<RequestError>(&*got)) throw std::move(*err);
  co_return std::move(std::get<bj::value>(*got));
}

asio::awaitable<void> Session::notify(std::string method, bj::value params) {
  auto st = state_;
  {
    std::lock_guard lock(st->mu);
    if (st->is_closed) throw RequestError::closed(st->close_reason);
  }
  SendInfo info;
  info.timeout = st->options.send_timeout;
  std::string text = write_notification(method, params);
  co_await st->transport->send(std::move(text), info);
}

asio::awaitable<void> Session::close() {
  auto st = state_;
  st->mark_closed("session closed");
  co_await st->transport->close();
  st->reader.abort();
  st->workers.abort();
  try {
    co_await base::async::with_timeout(st->reader.join(), std::chrono::seconds(5));
  } catch (const std::exception& e) {
    VLOG_DEBUG(kTarget, "session reader did not end", base::log::kv("error", e.what()));
  }
}

}  // namespace velmar::mcp::protocol
