#include "gateway/src/adapters/acp_server/connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <random>

#include "base/async/allocator.hpp"
#include "base/async/errors.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/async/watch.hpp"
#include "base/crypto/random.hpp"
#include "base/log/log.hpp"
#include "base/time/sleep.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/connection_context.hpp"
#include "gateway/src/adapters/acp_server/extensions.hpp"
#include "gateway/src/adapters/acp_server/initialize.hpp"
#include "gateway/src/adapters/acp_server/prompt.hpp"
#include "gateway/src/adapters/acp_server/records.hpp"
#include "gateway/src/adapters/acp_server/reply_sink.hpp"
#include "gateway/src/adapters/acp_server/runtime_snapshot.hpp"
#include "gateway/src/adapters/acp_server/sessions.hpp"
#include "gateway/src/adapters/runtime_job/jobs.hpp"
#include "gateway/src/adapters/runtime_login/signin.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::log::kv;
using Socket = base::http::WebSocket;

// What the reader hands over: a message, the end of the socket, or a
// message over the layer's limit.
struct ReaderEvent {
  std::optional<base::http::WsMessage> message;
  bool too_large = false;
};

// The methods the loop knows, and whether each needs an id.
struct KnownMethod {
  std::string_view name;
  bool request_only;
};
constexpr std::array<KnownMethod, 24> kMethods{{
    {"initialize", true},
    {"session/new", true},
    {"session/resume", true},
    {"session/close", true},
    {"session/cancel", false},
    {"session/set_config_option", true},
    {"_velmar/agent/config_options", true},
    {"_velmar/session/config_options", true},
    {"session/prompt", true},
    {"_velmar/session/steer", true},
    {"_velmar/session/state", true},
    {"_velmar/session/requests", true},
    {"_velmar/session/credentials", false},
    {"_velmar/runtime/state", true},
    {"_velmar/runtime/login", true},
    {"_velmar/runtime/login/input", true},
    {"_velmar/runtime/login/cancel", true},
    {"_velmar/runtime/job", true},
    {"_velmar/runtime/job/cancel", true},
    {"_velmar/runtime/terminal/start", true},
    {"_velmar/runtime/terminal/input", true},
    {"_velmar/runtime/terminal/resize", true},
    {"_velmar/runtime/terminal/close", true},
    {"_velmar/runtime/terminal/ack", true},
}};

const KnownMethod* known_method(std::string_view name) noexcept {
  for (const auto& m : kMethods) {
    if (m.name.size() == name.size() && m.name == name) return &m;
  }
  return nullptr;
}

// The next message, the end of the socket, or a message over the layer's limit.
asio::awaitable<ReaderEvent> read_event(base::http::WsReceiver& rx) {
  ReaderEvent ev;
  try {
    ev.message = co_await rx.receive();
  } catch (const base::http::WebSocketError& e) {
    ev.too_large = e.kind() == base::http::WebSocketError::Kind::TooLarge;
  }
  co_return ev;
}

// The only caller of receive() on a connection whose loop also waits on its
// binding's revocation: one message per ask, until the socket ends.
asio::awaitable<void> run_reader(base::http::WsReceiver rx, std::shared_ptr<base::async::UnboundedQueue<bool>> asks,
                                 std::shared_ptr<base::async::UnboundedQueue<ReaderEvent>> events) {
  while (co_await asks->receive()) {
    ReaderEvent ev = co_await read_event(rx);
    const bool ended = !ev.message;
    events->send(std::move(ev));
    if (ended) break;
  }
  events->close();
}

void trace_if(bool trace, const std::string& connection, std::string_view dir, std::string_view text) {
  if (!trace) return;
  std::string storage;
  VLOG_DEBUG(kLogTarget, "ACP frame", kv("connection", connection), kv("dir", dir),
             kv("frame", std::string(trace_frame(text, storage))));
}

// Seeds for the coins that pick which source is looked at first: fairness
// only, so one generator per thread, seeded once, serves every connection.
std::uint_fast32_t coin_seed() {
  thread_local std::minstd_rand seeds(std::random_device{}());
  return seeds();
}

// The writer's stop, asked after a revocation: it can be looked at without
// waiting, and it wakes a writer waiting on the queue with the queue's nudge,
// so that the writer waits on one source only.
struct WriterStop {
  explicit WriterStop(std::shared_ptr<OutboundQueue> q) : queue(std::move(q)) {}
  std::atomic<bool> asked{false};
  std::shared_ptr<OutboundQueue> queue;
  void ask() {
    asked.store(true);
    queue->nudge();
  }
};

// What the writer takes next: a text, the queue's end (nullopt), or the stop.
struct WriterNext {
  bool stop = false;
  std::optional<std::string> text;
};

// The queue without waiting: a text, its end, or nothing yet (false).
bool poll_queue(OutboundQueue& queue, WriterNext& next) {
  if (auto text = queue.try_receive()) {
    next.text = std::move(text);
    return true;
  }
  if (!queue.is_closed()) return false;
  next.text = queue.try_receive();  // pushed just before the close
  return true;
}

// Owns copies of all it uses: it may outlive the connection's frame by an abort.
//
// The queue and the stop are looked at in a random order each time, so that
// neither starves the other; only when neither has anything does the writer
// wait, on the queue alone (the stop nudges it).
asio::awaitable<void> run_writer(base::http::WsSender tx, std::shared_ptr<OutboundQueue> queue,
                                 std::shared_ptr<WriterStop> stop, bool trace, std::string connection) {
  std::minstd_rand coin(coin_seed());
  while (true) {
    WriterNext next;
    const bool stop_first = (coin() & 1) != 0;
    bool decided = false;
    if (stop_first && stop->asked.load()) {
      next.stop = decided = true;
    }
    if (!decided) decided = poll_queue(*queue, next);
    if (!decided && stop->asked.load()) {
      next.stop = decided = true;
    }
    if (!decided) next.text = co_await queue->receive();
    // The stop's nudge: the stop is looked at on the next round.
    if (next.text && next.text->empty()) continue;
    if (next.stop) {
      base::http::WsClose close{4401, "binding revoked"};
      try {
        co_await tx.close(std::move(close));
      } catch (const base::http::WebSocketError&) {
      }
      break;
    }
    if (!next.text) break;
    trace_if(trace, connection, "out", *next.text);
    const std::size_t n = next.text->size();
    bool sent = true;
    try {
      co_await tx.send_text(std::move(*next.text));
    } catch (const base::http::WebSocketError&) {
      sent = false;
    }
    queue->written(n);
    if (!sent) break;
  }
  queue->close();
}

// Drops the last pushed snapshot of every session no longer in the table
// (`present`, sorted by session id as the table is): it would outlive its
// session, and a resume of the session would not be told its state.
void forget_gone_sessions(std::map<std::string, json::object>& last_pushed,
                          const std::vector<std::pair<std::string, std::string>>& present) {
  auto p = present.begin();
  for (auto it = last_pushed.begin(); it != last_pushed.end();) {
    while (p != present.end() && p->first < it->first) ++p;
    if (p == present.end() || p->first != it->first) {
      it = last_pushed.erase(it);
    } else {
      ++it;
    }
  }
}

// Pushes a session's runtime snapshot when the client asked for snapshots
// and it changed since the last push. Sessions whose sink another
// connection holds are that connection's to report. While the client has not
// asked, the task sleeps on the flag and takes no timer.
asio::awaitable<void> run_snapshots(std::shared_ptr<AcpEndpoint> state, std::shared_ptr<SessionTable> table,
                                    std::shared_ptr<OutboundQueue> out,
                                    std::shared_ptr<base::async::Watch<bool>> wanted, std::string connection) {
  const base::time::Clock& clock = *state->timings.clock;
  std::map<std::string, json::object> last_pushed;
  auto asked = wanted->subscribe();
  bool tick_first = false;
  while (!out->is_closed()) {
    if (!asked.get()) {
      if (!co_await asked.changed()) co_return;
      tick_first = false;
      continue;
    }
    if (tick_first) co_await base::time::sleep_for(clock, state->timings.snapshot_tick);
    tick_first = true;
    // Without a gateway state there is no session to report on.
    if (!asked.get() || !state->app) continue;
    std::vector<std::pair<std::string, std::string>> pairs;  // (session id, channel id)
    {
      auto guard = co_await table->mutex.lock();
      for (const auto& [sid, session] : table->sessions) pairs.emplace_back(sid, session.channel_id);
    }
    for (const auto& [sid, channel] : pairs) {
      if (state->reply_sinks) {
        std::lock_guard lock(state->reply_sinks->mutex);
        const auto it = state->reply_sinks->sinks.find(channel);
        if (it != state->reply_sinks->sinks.end() && it->second.connection_id != connection) continue;
      }
      std::optional<json::object> snapshot;
      std::exception_ptr failure;
      try {
        snapshot = co_await read_runtime_snapshot(*state->app, channel);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (base::async::is_cancellation(failure)) std::rethrow_exception(failure);
        // One failed read skips the session this tick; the task goes on.
        VLOG_DEBUG(kLogTarget, "ACP runtime snapshot could not be read", kv("connection", connection),
                   kv("channel", redact_id(channel)), kv("error", base::error_from(failure).one_line()));
        continue;
      }
      if (!snapshot) continue;
      const auto it = last_pushed.find(sid);
      if (it != last_pushed.end() && it->second == *snapshot) continue;
      const json::value update = session_info_update("velmar-ext/runtimeState", *snapshot);
      (void)out->push(session_update_text(sid, update));
      last_pushed[sid] = std::move(*snapshot);
    }
    forget_gone_sessions(last_pushed, pairs);
  }
}

// One text frame, handled to its end.
asio::awaitable<void> handle_frame(Connection& conn, std::string_view text) {
  trace_if(conn.trace, conn.id, "in", text);
  auto parsed_or_error = parse_frame(text);
  if (auto* err = std::get_if<std::string>(&parsed_or_error)) {
    conn.answer_error(RequestId{}, -32700, "Parse error: " + *err);
    co_return;
  }
  auto& frame = std::get<ParsedFrame>(parsed_or_error);
  // A batch, empty or not, is one Invalid Request: JSON-RPC lets a server
  // that takes no batches answer so, and a client waits for nothing else.
  if (frame.value.is_array()) {
    conn.answer_error(RequestId{}, -32600, "Invalid Request");
    co_return;
  }
  const auto* obj = frame.value.if_object();
  const json::value* id_member = obj ? obj->if_contains("id") : nullptr;
  const bool has_id = id_member != nullptr;
  if (id_member && (id_member->is_bool() || id_member->is_array() || id_member->is_object())) {
    conn.answer_error(RequestId{}, -32600, "Invalid Request: id must be a string, number, or null");
    co_return;
  }
  if (const auto method = oversized_for_its_kind(text.size(), frame.value)) {
    VLOG_WARN(kLogTarget, "ACP frame too large for its method; rejecting", kv("connection", conn.id),
              kv("method", *method), kv("bytes", text.size()), kv("max", kMaxMethodFrameBytes));
    if (has_id) {
      conn.answer_error(request_id_of(frame), -32000,
                        "Frame too large: " + std::to_string(text.size()) + " exceeds the " +
                            std::to_string(kMaxMethodFrameBytes) + "-byte limit for `" + *method + "`");
    }
    co_return;
  }
  if (has_id && !obj->contains("method") && (obj->contains("result") || obj->contains("error"))) {
    if (const auto rid = response_id(*id_member)) {
      std::shared_ptr<base::async::Oneshot<json::value>> slot;
      {
        auto guard = co_await conn.client.pending->mutex.lock();
        const auto it = conn.client.pending->entries.find(*rid);
        if (it != conn.client.pending->entries.end()) {
          slot = std::move(it->second);
          conn.client.pending->entries.erase(it);
        }
      }
      if (slot) {
        slot->send(std::move(frame.value));
      } else {
        VLOG_DEBUG(kLogTarget, "acp: client response arrived after its request was abandoned; discarding",
                   kv("id", *rid));
      }
      co_return;
    }
  }
  JsonRpcRequest request;
  try {
    request = read_json_rpc_request(std::move(frame.value));
  } catch (const acp_schema::RecordError& e) {
    if (has_id) conn.answer_error(RequestId{}, -32600, "Invalid Request: " + e.message());
    co_return;
  }
  const KnownMethod* known = known_method(request.method);
  if (!has_id) {
    if (request.jsonrpc != "2.0") co_return;
    if (known && known->request_only) {
      VLOG_DEBUG(kLogTarget, "ACP request-only method sent without id (notification) \xE2\x80\x94 ignored",
                 kv("method", request.method));
    }
    if (request.method == "session/cancel") co_await handle_session_cancel(conn, std::nullopt, std::move(request.params));
    if (request.method == "_velmar/session/credentials") {
      co_await handle_extension(conn, request.method, std::nullopt, std::move(request.params));
    }
    co_return;
  }
  RequestId id = request_id_of(frame);
  if (request.method == "initialize") {
    auto response = handle_initialize(std::move(id), request.params, conn.mcp_servers);
    if (!response.failure) {
      InitializeFlags flags;
      flags.session_config = conn.state->pool_config_tx;
      flags.credential_refresh = conn.state->credentials_hook;
      flags.session_authority = conn.state->session_state_hook;
      flags.runtime_terminal = conn.state->settings && conn.state->settings->terminals &&
                               conn.state->settings->terminals->enabled();
      if (conn.state->settings) flags.runtime_jobs = conn.state->settings->jobs.names();
      add_connection_flags(response, flags);
    }
    conn.push(response.to_text());
    if (!response.failure) {
      conn.initialized = true;
      conn.snapshots->send(wants_session_snapshots(request.params));
    }
    co_return;
  }
  const std::string_view method = request.method;
  if (method == "session/new") {
    co_await handle_session_new(conn, std::move(id), std::move(request.params));
  } else if (method == "session/resume") {
    co_await handle_session_resume(conn, std::move(id), std::move(request.params));
  } else if (method == "session/close") {
    co_await handle_session_close(conn, std::move(id), std::move(request.params));
  } else if (method == "session/cancel") {
    std::optional<RequestId> with_id(std::move(id));
    co_await handle_session_cancel(conn, std::move(with_id), std::move(request.params));
  } else if (method == "session/prompt") {
    co_await admit_session_prompt(conn, std::move(id), std::move(request.params));
  } else if (method == "session/set_config_option" || method == "_velmar/session/config_options") {
    handle_session_config(conn, std::string(method), std::move(id), std::move(request.params));
  } else if (method == "_velmar/agent/config_options") {
    handle_agent_config(conn, std::move(id), std::move(request.params));
  } else if (is_extension_method(method)) {
    co_await handle_extension(conn, method, std::move(id), std::move(request.params));
  } else {
    conn.answer_error(std::move(id), -32601, "Method not found: " + request.method);
  }
}

}  // namespace

std::chrono::milliseconds AcpTimings::idle_limit() const {
  if (prompt_idle) return *prompt_idle;
  return std::chrono::seconds(acp_prompt_idle_timeout_secs());
}

// What a closed connection held: its pending requests, sign-in attempt and
// jobs, its snapshot, configuration, job and tunnel tasks, then the session
// table's sinks and tunnels.
namespace {

boost::asio::awaitable<void> release_connection_state(Connection& conn, base::async::TaskSet& snapshots,
                                                      const AcpEndpoint& state) {
  {
    auto guard = co_await conn.client.pending->mutex.lock();
    for (auto& [rid, slot] : conn.client.pending->entries) slot->close();
    conn.client.pending->entries.clear();
  }
  // The sign-in attempt and the jobs this connection started end with it.
  runtime_login::cancel_for_connection(conn.id);
  runtime_job::cancel_for_connection(conn.id);
  // A snapshot task still waiting for the client to ask ends on the closed
  // flag by itself, without a cancellation raised through its frames; one
  // that ticks is aborted.
  conn.snapshots->close();
  snapshots.abort();
  conn.closed->store(true);
  // Configuration tasks, job runs and tunnel tasks end with the connection;
  // a prompt turn whose client went away runs to its end (its agent is still
  // answering; its frames are dropped with the closed queue).
  conn.config_tasks.abort();
  conn.job_runs.abort();
  conn.tunnel_tasks.abort();
  std::vector<std::string> channels;
  {
    auto guard = co_await conn.table->mutex.lock();
    for (const auto& [sid, s] : conn.table->sessions) channels.push_back(s.channel_id);
  }
  if (state.reply_sinks) state.reply_sinks->remove_idle_sinks_of(channels, conn.id);
  if (state.tunnels) state.tunnels->remove_tunnels_of(channels, conn.id);
  VLOG_DEBUG(kLogTarget, "ACP connection cleanup complete", kv("connection", conn.id),
             kv("sessions_cleaned", channels.size()));
}

}  // namespace

boost::asio::awaitable<void> handle_acp_connection(Socket socket, std::shared_ptr<AcpEndpoint> state,
                                                   runtime_credentials::Principal principal) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<CredentialStore> store = state->settings ? state->settings->credentials : nullptr;
  std::optional<std::string> scope_binding;
  if (const auto s = principal.session_scope()) scope_binding.emplace(*s);
  Connection conn(state, principal, store, SessionScope(scope_binding, store, state->reply_sinks), ex);
  // The watch follows the principal's binding ("legacy" included), not the scope.
  std::optional<std::string> watched;
  std::optional<CredentialStore::Revocations> revocations;
  bool revoked = false;
  if (store && principal.kind == runtime_credentials::Principal::Kind::Binding) {
    watched = principal.binding_id;
    revocations.emplace(store->subscribe());  // before contains: a revocation in between is not missed
    revoked = !store->contains(*watched);
  }
  auto [tx, rx] = socket.split();
  conn.id = "acp_conn_" + base::crypto::uuid_v4();
  conn.generation = TUNNEL_GENERATION.fetch_add(1);
  VLOG_INFO(kLogTarget, "ACP client connected", kv("connection", conn.id));
  ACP_ACTIVE_CONNECTIONS.fetch_add(1);
  // Counted out once even when the task is destroyed before its clean-up.
  struct Counted {
    bool out = false;
    ~Counted() {
      if (!out) ACP_ACTIVE_CONNECTIONS.fetch_sub(1);
    }
  } counted;
  std::shared_ptr<runtime_terminal::Service> terminal_service;
  if (state->settings) terminal_service = state->settings->terminals;
  conn.terminals = runtime_terminal::Terminals::create(std::move(terminal_service));
  conn.trace = acp_trace_enabled();
  conn.mcp_servers = acp_mcp_servers_enabled();
  conn.client = ClientRequestHandle{std::make_shared<OutboundQueue>(state->timings.max_queued_bytes),
                                    std::make_shared<PendingRequests>(),
                                    std::make_shared<std::atomic<std::uint64_t>>(1)};
  conn.client.outgoing->on_overflow([socket, id = conn.id, max = state->timings.max_queued_bytes](std::size_t n) {
    VLOG_WARN(kLogTarget, "ACP client is not reading; closing connection", kv("connection", id),
              kv("queued_bytes", n), kv("max", max));
    socket.abort();  // no close frame: the client is not reading
  });

  base::async::TaskSet snapshots(ex);
  snapshots.spawn(run_snapshots(state, conn.table, conn.client.outgoing, conn.snapshots, conn.id), "acp snapshots");
  auto writer_stop = std::make_shared<WriterStop>(conn.client.outgoing);
  base::async::TaskSet writer(ex);
  writer.spawn(run_writer(tx, conn.client.outgoing, writer_stop, conn.trace, conn.id), "acp writer");
  // Without a revocation to wait on, the loop itself reads the socket (it is
  // never cancelled); with one, a reader task hands messages over so that the
  // loop can wait on both. Either reader ends with the socket.
  std::shared_ptr<base::async::UnboundedQueue<bool>> asks;
  std::shared_ptr<base::async::UnboundedQueue<ReaderEvent>> events;
  if (revocations) {
    asks = std::make_shared<base::async::UnboundedQueue<bool>>();
    events = std::make_shared<base::async::UnboundedQueue<ReaderEvent>>();
    base::async::spawn(ex, run_reader(rx, asks, events), "acp reader");
  }
  if (state->timings.on_connected) state->timings.on_connected(conn.client);

  bool abort_socket = false;
  std::minstd_rand coin(coin_seed());
  while (!revoked) {
    std::optional<ReaderEvent> ev;
    if (revocations) {
      asks->send(true);
      // Neither source has priority: the order is chosen at random each time.
      if (coin() & 1) {
        auto next = co_await (store->revoked(revocations, watched) || events->receive());
        if (next.index() == 0) {
          revoked = true;
          break;
        }
        ev = std::move(std::get<1>(next));
      } else {
        auto next = co_await (events->receive() || store->revoked(revocations, watched));
        if (next.index() == 1) {
          revoked = true;
          break;
        }
        ev = std::move(std::get<0>(next));
      }
    } else {
      ev = co_await read_event(rx);
    }
    if (!ev) break;
    if (ev->too_large) {
      VLOG_WARN(kLogTarget, "ACP frame too large; closing connection", kv("connection", conn.id),
                kv("bytes_at_least", kWebSocketMessageLimit + 1), kv("max", kMaxFrameBytes));
      break;
    }
    if (!ev->message) break;
    if (!ev->message->is_text()) continue;
    const std::string& text = ev->message->data;
    if (text.size() > kMaxFrameBytes) {
      VLOG_WARN(kLogTarget, "ACP frame too large; closing connection", kv("connection", conn.id),
                kv("bytes", text.size()), kv("max", kMaxFrameBytes));
      abort_socket = true;
      break;
    }
    co_await handle_frame(conn, text);
  }

  if (revoked) {
    VLOG_INFO(kLogTarget, "ACP connection closed: its binding was revoked", kv("connection", conn.id));
    writer_stop->ask();
    auto drained = [&writer]() -> asio::awaitable<void> { co_await writer.join(); };  // coawait-ok: named, awaited at once
    auto wait = drained();
    try {
      co_await base::async::with_timeout(std::move(wait), state->timings.revoke_drain);
    } catch (const base::async::TimeoutError&) {
    }
  }
  co_await release_connection_state(conn, snapshots, *state);
  writer.abort();
  conn.client.outgoing->close();
  if (asks) asks->close();
  // Otherwise the reader has already ended; after a revocation the close
  // frame has had its time.
  if (abort_socket || revoked) socket.abort();
  conn.client.outgoing->on_overflow(nullptr);
  co_await writer.join();
  co_await snapshots.join();
  co_await conn.config_tasks.join();
  co_await conn.job_runs.join();
  co_await conn.tunnel_tasks.join();
  counted.out = true;
  ACP_ACTIVE_CONNECTIONS.fetch_sub(1);
  VLOG_INFO(kLogTarget, "ACP client disconnected", kv("connection", conn.id));
  // The connection's buffers and sessions were freed on many threads.
  base::async::release_free_memory();
}

}  // namespace velmar::gateway::adapters::acp_server
