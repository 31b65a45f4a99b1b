#include "gateway/src/adapters/acp_server/prompt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include <limits>
#include <random>

#include "base/async/errors.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto/random.hpp"
#include "base/log/log.hpp"
#include "base/time/sleep.hpp"
#include "core/src/acp/errors.hpp"
#include "core/src/acp/payload.hpp"
#include "core/src/adapter/error_display.hpp"
#include "core/src/gateway/wire.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/connection_context.hpp"
#include "gateway/src/adapters/acp_server/reply_sink.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "gateway/src/adapters/session_automation/session_automation.hpp"
#include "gateway/src/adapters/session_requests/session_requests.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace asio = boost::asio;
using acp_schema::RequestId;
using base::log::kv;

namespace {

constexpr std::string_view kResumeGeneration = "_runtimeResumeGeneration";

bool text_in(const json::object& o, std::string_view key, std::initializer_list<std::string_view> texts) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return false;
  for (auto t : texts) {
    if (v->get_string() == t) return true;
  }
  return false;
}

bool flag(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

bool positive(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return false;
  if (const auto* u = v->if_uint64()) return *u > 0;
  if (const auto* i = v->if_int64()) return *i > 0;
  return false;
}

// Whether the session cannot take a prompt now: a cancel or a configuration
// under way, a runtime state other than the idle ones, an operation running
// or a request of the session still open.
bool runtime_busy(const lib::AppState& state, const std::string& channel, const json::object& probe) {
  auto& ops = *state.session_operations;
  if (flag(ops.snapshot(channel), "cancelling")) return true;
  if (positive(ops.snapshot(channel), "configuring")) return true;
  if (!text_in(probe, "state", {"interrupted", "dormant", "idle", "unknown"})) return true;
  if (const auto* op = probe.if_contains("operation"); op && op->is_string() && op->get_string() != "none") {
    return true;
  }
  return state.session_requests && !state.session_requests->pending(channel).empty();
}

std::string agent_message_chunk_text(std::string_view session_id, std::string_view text) {
  std::string out = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":)";
  core::gateway::append_json_string(out, session_id);
  out += R"(,"update":{"content":{"text":)";
  core::gateway::append_json_string(out, text);
  out += R"(,"type":"text"},"sessionUpdate":"agent_message_chunk"}}})";
  return out;
}

std::string prompt_accepted_text(const RequestId& id, std::string_view session_id) {
  std::string out = R"({"jsonrpc":"2.0","method":"_velmar/session/prompt_accepted","params":{"requestId":)";
  id.append_to(out);
  out += R"(,"sessionId":)";
  core::gateway::append_json_string(out, session_id);
  out += "}}";
  return out;
}

json::value error_object(const acp_schema::JsonRpcError& e) {
  json::object o;
  o["code"] = e.code;
  o["message"] = e.message;
  if (e.data) o["data"] = *e.data;
  return o;
}

json::value outcome_of(const acp_schema::JsonRpcResponse& r) {
  json::object o;
  o["error"] = r.failure ? error_object(*r.failure) : json::value(nullptr);
  o["result"] = r.result ? *r.result : json::value(nullptr);
  return o;
}

std::size_t pick(std::size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return static_cast<std::size_t>(rng()) % n;
}

// The receive loop's state and its end.
struct Received {
  std::size_t delivered = 0;
  std::optional<acp_schema::StopReason> stop;
  bool timed_out = false;
  std::optional<acp_schema::JsonRpcError> failure;
  // The router's usage record without its "sessionUpdate".
  std::optional<json::object> usage;
  // No earlier conversation was restored for this turn; `told_fresh` when
  // the turn sent the notice itself, so the agent side's copy is counted as
  // sent and not sent again.
  bool unrestored = false;
  bool told_fresh = false;
};

// Closes the turn's chunk queue when the turn ends, so later sends fail.
struct QueueCloser {
  std::shared_ptr<base::async::UnboundedQueue<ReplyChunk>> queue;
  ~QueueCloser() {
    if (queue) queue->close();
  }
};

enum class Wake { Chunk, Cancel, Idle };

// What one wait of the receive loop took from the chunk queue: nothing yet,
// the end of the queue (an empty inner value) or a chunk.
using ChunkSlot = std::optional<std::optional<ReplyChunk>>;

using ChunkQueue = base::async::UnboundedQueue<ReplyChunk>;

// What the turn copies from the session's record under the table lock.
struct SessionCopy {
  std::string channel;
  std::vector<json::value> mcp_servers;
  std::optional<json::object> session_meta;
  std::optional<ClientRequestHandle> client;
  bool unrestored = false;
};

// What a turn holds until it ends: the session's prompt slot and the sink
// it activated. `release` gives them back in order (the sink goes idle,
// then the slot is free); an exit that skips it, an exception from any
// wait among them, still gets them back from the destructor.
class TurnHold final {
 public:
  explicit TurnHold(const PromptTurn& turn) : table_(turn.table), session_id_(turn.session_id) {}
  TurnHold(const TurnHold&) = delete;
  TurnHold& operator=(const TurnHold&) = delete;
  ~TurnHold() { release_now(); }

  // The record's flag, for a release that cannot wait for the table.
  void holds_slot(std::shared_ptr<std::atomic<bool>> in_flight) { in_flight_ = std::move(in_flight); }
  void holds_sink(ReplyRegistry* registry, std::string channel, std::string event_id) {
    registry_ = registry;
    channel_ = std::move(channel);
    event_id_ = std::move(event_id);
  }

  asio::awaitable<void> release() {
    idle_sink();
    co_await release_prompt(table_, session_id_);
    released_ = true;
  }

  // The same without waiting: the table's lock when it is free, else the
  // flag alone (the next admission replaces the notifier anyway).
  void release_now() noexcept {
    if (released_) return;
    released_ = true;
    idle_sink();
    if (auto guard = table_->mutex.try_lock()) {
      if (const auto it = table_->sessions.find(session_id_); it != table_->sessions.end()) {
        it->second.prompt_in_flight->store(false);
        it->second.cancel.reset();
      }
      return;
    }
    if (in_flight_) in_flight_->store(false);
  }

 private:
  // A gone client's idle sink goes altogether.
  void idle_sink() noexcept {
    if (!registry_) return;
    remove_reply_sink_if_owner(*registry_, channel_, event_id_);
    remove_sink_of_gone_client(*registry_, channel_);
    registry_ = nullptr;
  }

  std::shared_ptr<SessionTable> table_;
  std::string session_id_;
  std::shared_ptr<std::atomic<bool>> in_flight_;
  ReplyRegistry* registry_ = nullptr;
  std::string channel_;
  std::string event_id_;
  bool released_ = false;
};

void answer(const PromptTurn& turn, acp_schema::JsonRpcResponse r) { (void)turn.outgoing->push(r.to_text()); }

// The channel, pass-through and relay handle of the session; none when the
// table no longer holds it.
asio::awaitable<std::optional<SessionCopy>> look_up_session(const PromptTurn& turn, TurnHold& hold) {
  auto guard = co_await turn.table->mutex.lock();
  const auto it = turn.table->sessions.find(turn.session_id);
  if (it == turn.table->sessions.end()) co_return std::nullopt;
  hold.holds_slot(it->second.prompt_in_flight);
  co_return SessionCopy{it->second.channel_id, it->second.mcp_servers, it->second.session_meta, it->second.client,
                        it->second.unrestored};
}

// The refusal of a session whose runtime state cannot take a prompt now:
// -32001 when it is busy, -32603 with the hook's text when the hook failed.
asio::awaitable<std::optional<acp_schema::JsonRpcError>> refuse_busy_runtime(const lib::AppState& state,
                                                                             const std::string& channel) {
  if (!state.session_state_hook || !state.session_operations) co_return std::nullopt;
  json::object probe;
  std::optional<std::string> probe_failure;
  try {
    probe = co_await state.session_state_hook(channel);
  } catch (const base::Error& e) {
    probe_failure = e.message();
  }
  if (probe_failure) co_return acp_schema::JsonRpcError{-32603, std::move(*probe_failure), {}};
  if (runtime_busy(state, channel, probe)) co_return acp_schema::JsonRpcError{-32001, "Runtime session is busy", {}};
  co_return std::nullopt;
}

// The gateway event of the turn: the last prompt text is its content, the
// texts before it its leading text.
schema::GatewayEvent build_prompt_event(PromptParams prompt, const SessionCopy& session) {
  schema::ChannelInfo where;
  where.id = session.channel;
  where.type = "dm";
  where.mcp_servers = session.mcp_servers;
  if (session.session_meta) where.session_meta = json::value(*session.session_meta);
  schema::SenderInfo sender{"acp_client", "acp_client", "ACP Client", false};
  std::string last = std::move(prompt.texts.back());
  prompt.texts.pop_back();
  std::vector<std::string> mentions;
  auto event = schema::GatewayEvent::create("acp", std::move(where), std::move(sender), std::move(last),
                                            "acpmsg_" + base::crypto::uuid_v4(), std::move(mentions));
  event.leading_text = std::move(prompt.texts);
  return event;
}

// The generation a continuation prompt of automation carries.
std::optional<std::uint64_t> resume_generation_of(const std::optional<json::value>& params) {
  const auto* g = params_member(params, kResumeGeneration);
  if (!g) return std::nullopt;
  if (const auto* u = g->if_uint64()) return *u;
  if (const auto* i = g->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// A session under runtime authority carries its pass-through into the
// continuations automation starts.
std::optional<session_automation::Context> continuation_passthrough(const SessionCopy& session) {
  if (!session.session_meta) return std::nullopt;
  const auto* authority = session.session_meta->if_contains("tarkel-ext/runtimeAuthority");
  const bool two = authority && ((authority->is_int64() && authority->get_int64() == 2) ||
                                 (authority->is_uint64() && authority->get_uint64() == 2));
  if (!two) return std::nullopt;
  return session_automation::Context{session.mcp_servers, json::value(*session.session_meta)};
}

// Activates the sink with the turn's chunk sender, marks the prompt
// accepted, acknowledges it when asked and publishes the event, under the
// automation's lock; the dispatch error text, or none. `accepted` says
// whether it got as far as marking the prompt accepted.
std::optional<std::string> dispatch_prompt(const PromptTurn& turn, const SessionCopy& session,
                                           const schema::GatewayEvent& event, ChunkSender sender,
                                           ReplyRegistry* registry, TurnHold& hold, bool& accepted) {
  const auto& state = *turn.state;
  const std::string& channel = session.channel;
  std::optional<ChunkSender> sink_sender(std::move(sender));
  // The work runs under the automation's lock and never waits.
  auto work = [&]() -> std::optional<std::string> {
    if (state.session_operations && flag(state.session_operations->snapshot(channel), "cancelling")) {
      return std::string("Runtime session is busy");
    }
    if (registry) {
      ReplySink sink;
      sink.session_id = turn.session_id;
      sink.connection_id = turn.connection_id;
      sink.active_turn = event.event_id;
      sink.outgoing = turn.outgoing;
      sink.chunks = std::move(sink_sender);
      sink.connection_generation = turn.connection_generation;
      sink.client = session.client;
      sink_sender.reset();
      if (!activate_reply_sink(*registry, channel, std::move(sink))) return std::string(lib::kSinkUnavailable);
      hold.holds_sink(registry, channel, event.event_id);
    }
    accepted = true;
    if (state.session_requests) state.session_requests->open(channel);
    if (state.session_operations) state.session_operations->accepted(channel);
    const auto* meta = params_member(turn.params, "_meta");
    const auto* meta_obj = meta ? meta->if_object() : nullptr;
    if (meta_obj && flag(*meta_obj, "tarkel-ext/acknowledgePrompt")) {
      (void)turn.outgoing->push(prompt_accepted_text(turn.request_id, turn.session_id));
    }
    std::string text;
    try {
      text = schema::write_event(event);
    } catch (const std::exception&) {
      return std::string("Internal error");
    }
    if (!state.event_tx || state.event_tx->receiver_count() == 0 || !state.event_tx->send(std::move(text))) {
      return std::string("No agent backend connected");
    }
    // Without a registry nobody feeds the turn: its channel closes now.
    sink_sender.reset();
    return std::nullopt;
  };
  if (!state.automation) return work();
  return state.automation->dispatch(channel, resume_generation_of(turn.params), continuation_passthrough(session),
                                    event.event_id, work);
}

// The client's error for a failed turn: -32603 with the broker's text and
// the agent's error as its data; an agent's -32000 ("authentication
// required") as the agent said it, the code ACP clients start a sign-in on.
acp_schema::JsonRpcError turn_failure(ReplyError e) {
  const auto* agent = e.data ? e.data->if_object() : nullptr;
  const auto* code = agent ? agent->if_contains("code") : nullptr;
  const auto* message = agent ? agent->if_contains("message") : nullptr;
  if (code && code->is_int64() && code->get_int64() == -32000 && message && message->is_string()) {
    std::optional<json::value> data;
    if (const auto* d = agent->if_contains("data")) data = *d;
    return acp_schema::JsonRpcError{-32000, std::string(message->get_string()), std::move(data)};
  }
  return acp_schema::JsonRpcError{-32603, std::move(e.message), std::move(e.data)};
}

// One chunk of the running turn, written to its client's queue `out`; true
// when it ends the turn.
bool take_chunk(const PromptTurn& turn, OutboundQueue& out, Received& got, ReplyChunk chunk) {
  if (auto* t = std::get_if<ReplyText>(&chunk)) {
    if (const auto d = stream_delta(got.delivered, t->text)) {
      (void)out.push(agent_message_chunk_text(turn.session_id, *d));
      got.delivered = t->text.size();
    }
    return false;
  }
  if (auto* u = std::get_if<ReplyUpdate>(&chunk)) {
    if (is_turn_usage(u->update)) {
      got.usage = std::move(u->update.as_object());
      got.usage->erase("sessionUpdate");
      return false;
    }
    const bool fresh = core::acp::is_fresh_session_chunk(u->update);
    got.unrestored = got.unrestored || fresh;
    if (!fresh || !got.told_fresh) (void)out.push(session_update_text(turn.session_id, u->update));
    if (const auto* o = u->update.if_object(); o && text_in(*o, "sessionUpdate", {"agent_message_chunk"})) {
      const auto* content = o->if_contains("content");
      const auto* c = content ? content->if_object() : nullptr;
      const auto* text = c ? c->if_contains("text") : nullptr;
      if (text && text->is_string()) got.delivered += text->get_string().size();
    }
    return false;
  }
  if (auto* e = std::get_if<ReplyError>(&chunk)) {
    got.failure = turn_failure(std::move(*e));
    return true;
  }
  if (auto* d = std::get_if<ReplyDone>(&chunk)) {
    if (d->stop_reason) got.stop = d->stop_reason;
    return true;
  }
  return true;
}

// Waits for the next chunk until the deadline (or without one). Both
// results of the race are read, so a chunk that came with the deadline is
// kept.
asio::awaitable<ChunkSlot> wait_for_chunk(ChunkQueue& chunks, const base::time::Clock& clock,
                                          std::optional<base::time::SteadyTime> deadline) {
  ChunkSlot arrived;
  if (!deadline) {
    arrived.emplace(co_await chunks.receive());
    co_return arrived;
  }
  if (&clock == &base::time::real_clock()) {
    // On the real clock the deadline joins the process's shared deadlines:
    // a chunk that comes first leaves no timer to cancel behind it. A
    // chunk handed over as the deadline passed is still returned.
    const auto left = *deadline - clock.now_steady();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return arrived;
    try {
      auto got = co_await base::async::with_timeout(chunks.receive(), left);
      arrived.emplace(std::move(got));
    } catch (const base::async::TimeoutError&) {
    }
    co_return arrived;
  }
  auto ex = co_await asio::this_coro::executor;
  auto next_chunk = asio::co_spawn(ex, chunks.receive(), asio::deferred);
  auto timer = asio::co_spawn(ex, base::time::sleep_until(clock, *deadline), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(next_chunk), std::move(timer));
  auto [order, received_error, received, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_error;
  if (!received_error) arrived.emplace(std::move(received));
  co_return arrived;
}

// The receive loop's inputs beside the turn.
struct Receiving {
  const PromptTurn& turn;
  const std::string& channel;
  const std::string& event_id;
  ReplyRegistry* registry;
  ChunkQueue& chunks;
  std::optional<base::async::WatchReceiver<std::uint64_t>> cancel_rx;
  Received got;
  // Chunks handled without a wait in between; after a run of them the turn
  // lets the other tasks of its thread go first.
  std::size_t unwaited = 0;
};

enum class Pass { Next, Ended };

// Where the turn's frames go now: its sink's route, which a resume moves to
// the connection that took the session over; its own connection without one.
std::shared_ptr<OutboundQueue> current_route(const PromptTurn& turn, const ReplyRegistry* registry,
                                             const std::string& channel, const std::string& event_id) {
  auto route = registry ? turn_route(*registry, channel, event_id) : nullptr;
  return route ? route : turn.outgoing;
}

// One pass: whichever of the chunk, the notifier and the deadline comes
// first; when several are ready at once, a coin decides. The notifier is
// looked at between waits only: nothing signals it while a turn waits.
asio::awaitable<Pass> receive_one(Receiving& r, std::optional<base::time::SteadyTime> deadline) {
  const auto& clock = *r.turn.cancel_timings.clock;
  for (;;) {
    ChunkSlot arrived;
    bool chunk_ready = r.chunks.len() > 0 || r.chunks.is_closed();
    // Seen only when the cancel is the wake taken: a chunk that wins the
    // coin leaves the cancel for the next pass instead of losing it.
    const bool cancel_ready = r.cancel_rx && r.cancel_rx->has_changed();
    bool idle_ready = deadline && clock.now_steady() >= *deadline;
    if (!chunk_ready && !cancel_ready && !idle_ready) {
      r.unwaited = 0;
      arrived = co_await wait_for_chunk(r.chunks, clock, deadline);
      chunk_ready = arrived.has_value();
      // A chunk that came with the deadline starts the limit again.
      idle_ready = !chunk_ready && deadline && clock.now_steady() >= *deadline;
      if (!chunk_ready && !idle_ready) continue;
    }
    std::vector<Wake> options;
    if (chunk_ready) options.push_back(Wake::Chunk);
    if (cancel_ready) options.push_back(Wake::Cancel);
    if (idle_ready) options.push_back(Wake::Idle);
    const Wake wake = options.size() == 1 ? options.front() : options[pick(options.size())];
    if (wake == Wake::Chunk) {
      std::optional<ReplyChunk> chunk = arrived ? std::move(*arrived) : r.chunks.try_receive();
      if (!chunk) {
        r.got.failure = acp_schema::JsonRpcError{-32603, "Agent reply stream closed before completion", {}};
        co_return Pass::Ended;
      }
      const auto out = current_route(r.turn, r.registry, r.channel, r.event_id);
      co_return take_chunk(r.turn, *out, r.got, std::move(*chunk)) ? Pass::Ended : Pass::Next;
    }
    if (wake == Wake::Cancel) {
      (void)r.cancel_rx->get();
      r.got.stop = acp_schema::StopReason::Cancelled;
      co_return Pass::Ended;
    }
    // The idle limit. A permission relay of the channel in flight holds it.
    if (r.registry && relays_in_flight(*r.registry, r.channel) > 0) {
      VLOG_DEBUG(kLogTarget, "ACP: idle limit reached while a permission request waits; waiting on",
                 kv("session", redact_id(r.turn.session_id)));
      co_return Pass::Next;
    }
    VLOG_WARN(kLogTarget, "ACP: prompt timed out waiting for reply", kv("session", redact_id(r.turn.session_id)));
    r.got.timed_out = true;
    co_return Pass::Ended;
  }
}

// Drains the turn's chunks until it ends; each wait against the idle
// limit, which starts again with every chunk.
asio::awaitable<Received> receive_replies(const PromptTurn& turn, const std::string& channel, const std::string& event_id,
                                          ReplyRegistry* registry, ChunkQueue& chunks, bool told_fresh) {
  Receiving r{turn, channel, event_id, registry, chunks, std::nullopt, {}, 0};
  r.got.unrestored = r.got.told_fresh = told_fresh;
  if (turn.cancel) r.cancel_rx.emplace(turn.cancel->subscribe());
  const auto& clock = *turn.cancel_timings.clock;
  const auto idle = turn.idle_limit;
  constexpr std::size_t kChunksBeforeYield = 64;
  for (;;) {
    const auto now = clock.now_steady();
    std::optional<base::time::SteadyTime> deadline;
    if (idle.count() >= 0 && (base::time::SteadyTime::max() - now) > idle) deadline = now + idle;
    if (co_await receive_one(r, deadline) == Pass::Ended) break;
    if (++r.unwaited >= kChunksBeforeYield) {
      r.unwaited = 0;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
  co_return std::move(r.got);
}

// The first turn of a session resumed with no conversation behind it
// starts with the fresh-session notice; false when the session is gone.
asio::awaitable<bool> tell_nothing_restored(const PromptTurn& turn) {
  {
    auto guard = co_await turn.table->mutex.lock();
    const auto it = turn.table->sessions.find(turn.session_id);
    if (it == turn.table->sessions.end()) co_return false;
    it->second.unrestored = false;
  }
  (void)turn.outgoing->push(session_update_text(turn.session_id, core::acp::fresh_session_chunk()));
  co_return true;
}

// The answer to session/prompt: the kept failure, the time-out, or the stop
// reason ("end_turn" when none was given) with the turn's usage.
acp_schema::JsonRpcResponse prompt_answer(const RequestId& id, Received got) {
  if (got.failure) {
    auto response = acp_schema::JsonRpcResponse::error(id, got.failure->code, got.failure->message);
    response.failure->data = std::move(got.failure->data);
    return response;
  }
  if (got.timed_out) return acp_schema::JsonRpcResponse::error(id, -32603, "Timed out waiting for agent backend");
  acp_schema::PromptResponse pr;
  pr.stop_reason = got.stop.value_or(acp_schema::StopReason::EndTurn);
  if (got.usage) {
    pr.meta.emplace();
    (*pr.meta)["velmar-ext/turnUsage"] = std::move(*got.usage);
  }
  if (got.unrestored) {
    if (!pr.meta) pr.meta.emplace();
    (*pr.meta)["velmar-ext/sessionRestored"] = false;
  }
  return acp_schema::JsonRpcResponse::success(id, pr.to_json());
}

// The turn's end as a client that resumed its session during the turn
// hears it (the answer itself belongs to the request's own connection):
// {"stopReason"} or {"error"}.
json::object turn_ended(const acp_schema::JsonRpcResponse& response) {
  json::object ended;
  if (response.failure) {
    ended["error"] = error_object(*response.failure);
  } else if (const auto* result = response.result ? response.result->if_object() : nullptr) {
    if (const auto* stop = result->if_contains("stopReason")) ended["stopReason"] = *stop;
  }
  return ended;
}

// Waits out a steering delivery, cancels a timed-out agent turn, gives back
// what the turn holds, records the outcome and answers; a client that took
// the session over meanwhile is told the turn ended.
asio::awaitable<void> end_turn(const PromptTurn& turn, const std::string& channel, const std::string& event_id,
                               TurnHold& hold, Received got) {
  const auto& state = *turn.state;
  if (state.session_operations) co_await state.session_operations->wait_for_steering(channel);
  if (got.timed_out) {
    auto ex = co_await asio::this_coro::executor;
    cancel_timed_out_prompt(turn.state, channel, turn.cancel_timings, ex);
  }
  const auto route = current_route(turn, reply_registry(state), channel, event_id);
  co_await hold.release();
  auto response = prompt_answer(turn.request_id, std::move(got));
  if (state.session_operations) state.session_operations->outcome(channel, outcome_of(response));
  if (route != turn.outgoing) {
    (void)route->push(session_update_text(turn.session_id, session_info_update("velmar-ext/turnEnded", turn_ended(response))));
  }
  answer(turn, std::move(response));
}

// The turn's steps, in order; every early answer gives back what the turn
// holds first, so the session is free once its client reads the answer.
asio::awaitable<void> run_prompt_turn(const PromptTurn& turn, TurnHold& hold) {
  const auto& state = *turn.state;
  auto read = extract_prompt_params(turn.params);
  if (auto* refusal = std::get_if<std::string>(&read)) {
    co_await hold.release();
    answer(turn, acp_schema::JsonRpcResponse::error(turn.request_id, -32602, *refusal));
    co_return;
  }
  const auto session = co_await look_up_session(turn, hold);
  if (!session) {
    answer(turn, acp_schema::JsonRpcResponse::error(turn.request_id, -32602, "Unknown session: " + redact_id(turn.session_id)));
    co_return;
  }
  const std::string& channel = session->channel;
  std::optional<session_operations::PromptGuard> operation;
  if (state.session_operations) operation.emplace(state.session_operations->prompt(channel));
  if (auto busy = co_await refuse_busy_runtime(state, channel)) {
    co_await hold.release();
    answer(turn, acp_schema::JsonRpcResponse::error(turn.request_id, busy->code, std::move(busy->message)));
    co_return;
  }

  const auto event = build_prompt_event(std::move(std::get<PromptParams>(read)), *session);
  auto [sender, chunks] = chunk_channel();
  QueueCloser closer{chunks};
  ReplyRegistry* registry = reply_registry(state);
  bool accepted = false;
  if (auto failure = dispatch_prompt(turn, *session, event, std::move(sender), registry, hold, accepted)) {
    auto r = acp_schema::JsonRpcResponse::error(turn.request_id, -32603, *failure);
    if (accepted && state.session_operations) state.session_operations->outcome(channel, outcome_of(r));
    co_await hold.release();
    answer(turn, std::move(r));
    co_return;
  }
  VLOG_DEBUG(kLogTarget, "ACP: prompt dispatched", kv("session", redact_id(turn.session_id)),
             kv("channel", redact_id(channel)));

  bool told_fresh = false;
  if (session->unrestored) told_fresh = co_await tell_nothing_restored(turn);
  auto got = co_await receive_replies(turn, channel, event.event_id, registry, *chunks, told_fresh);
  co_await end_turn(turn, channel, event.event_id, hold, std::move(got));
}

}  // namespace

asio::awaitable<void> release_prompt(std::shared_ptr<SessionTable> table, std::string session_id) {
  auto guard = co_await table->mutex.lock();
  const auto it = table->sessions.find(session_id);
  if (it == table->sessions.end()) co_return;
  it->second.prompt_in_flight->store(false);
  it->second.cancel.reset();
}

asio::awaitable<void> handle_session_prompt(PromptTurn turn) {
  TurnHold hold(turn);
  std::exception_ptr failure;
  try {
    co_await run_prompt_turn(turn, hold);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A turn stopped from outside (its runtime ending) answers nobody; any
  // other failure is the client's "Internal error", after the release.
  hold.release_now();
  if (base::async::is_cancellation(failure)) std::rethrow_exception(failure);
  VLOG_WARN(kLogTarget, "ACP prompt turn failed", kv("session", redact_id(turn.session_id)),
            kv("error", base::error_from(failure).one_line()));
  answer(turn, acp_schema::JsonRpcResponse::error(turn.request_id, -32603, "Internal error"));
}

asio::awaitable<void> admit_session_prompt(Connection& conn, RequestId id, std::optional<json::value> params) {
  // The first failing check is answered.
  if (params_member(params, kResumeGeneration)) {
    conn.answer_error(std::move(id), -32602, "Reserved runtime parameter");
    co_return;
  }
  if (!conn.initialized) {
    conn.answer_error(std::move(id), -32002, "Not initialized");
    co_return;
  }
  const auto* sid = params_member(params, "sessionId");
  std::optional<std::string_view> session_id;
  if (sid && sid->is_string()) session_id.emplace(sid->get_string());
  if (!conn.scope.owns_session(session_id)) {
    conn.answer_error(std::move(id), -32003, "Session belongs to another runtime binding");
    co_return;
  }
  if (conn.state->shutting_down && conn.state->shutting_down()) {
    conn.answer_error(std::move(id), -32603, "broker is shutting down");
    co_return;
  }
  if (conn.running_requests() >= kMaxRequestTasks) {
    conn.answer_error(std::move(id), -32000, "Too many in-flight prompts (max 32)");
    co_return;
  }
  if (!session_id) {
    conn.answer_error(std::move(id), -32602, "Missing sessionId");
    co_return;
  }
  const std::string session(*session_id);
  const auto* app = conn.state->app.get();
  // Past its share of the pool a connection is answered as the full pool
  // answers, and the chat platforms keep the rest.
  if (app && app->acp_busy_share > 0 && conn.prompt_tasks->load() >= app->acp_busy_share) {
    conn.answer_error(std::move(id), -32603,
                      core::adapter::format_user_error(core::acp::SessionStartError::pool_exhausted(app->acp_busy_share)));
    co_return;
  }
  std::optional<session_operations::PromptGuard> admission;
  if (const auto channel = derive_channel_id(session); channel && app && app->session_operations) {
    admission.emplace(app->session_operations->prompt(*channel));
  }
  auto notifier = std::make_shared<base::async::Watch<std::uint64_t>>(0);
  {
    auto guard = co_await conn.table->mutex.lock();
    const auto it = conn.table->sessions.find(session);
    if (it == conn.table->sessions.end()) {
      guard.unlock();
      conn.answer_error(std::move(id), -32602, "Unknown session: " + redact_id(session));
      co_return;
    }
    if (it->second.prompt_in_flight->load()) {
      guard.unlock();
      conn.answer_error(std::move(id), -32001, "Session busy: a prompt is already in progress");
      co_return;
    }
    it->second.prompt_in_flight->store(true);
    it->second.cancel = notifier;
    if (conn.mcp_servers) refresh_session_passthrough(it->second, params);
  }
  if (!conn.state->app) {
    // No gateway state behind this endpoint: nobody can answer a prompt.
    conn.answer_error(std::move(id), -32603, "No agent backend connected");
    co_await release_prompt(conn.table, session);
    co_return;
  }
  PromptTurn turn;
  turn.state = conn.state->app;
  turn.session_id = session;
  turn.request_id = std::move(id);
  turn.table = conn.table;
  turn.outgoing = conn.client.outgoing;
  turn.cancel = std::move(notifier);
  turn.connection_id = conn.id;
  turn.params = std::move(params);
  turn.connection_generation = conn.generation;
  turn.admission = std::move(admission);
  turn.idle_limit = conn.state->timings.idle_limit();
  turn.cancel_timings.poll = conn.state->timings.native_cancel_poll;
  turn.cancel_timings.resend = conn.state->timings.native_cancel_resend;
  turn.cancel_timings.bound = conn.state->timings.native_cancel_bound;
  turn.cancel_timings.stop_after = conn.state->timings.native_cancel_stop;
  turn.cancel_timings.clock = conn.state->timings.clock;
  auto ex = co_await asio::this_coro::executor;
  // Counted while it runs; not tied to the connection, which it may outlive.
  auto counter = conn.prompt_tasks;
  counter->fetch_add(1);
  auto task = [](PromptTurn t, std::shared_ptr<std::atomic<std::size_t>> count) -> asio::awaitable<void> {
    struct Done {
      std::shared_ptr<std::atomic<std::size_t>> count;
      ~Done() { count->fetch_sub(1); }
    } done{std::move(count)};
    co_await handle_session_prompt(std::move(t));
  };
  base::async::spawn(ex, task(std::move(turn), std::move(counter)), "acp prompt turn");
}

}  // namespace velmar::gateway::adapters::acp_server
