#include "gateway/src/adapters/acp_server/continuation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/async/errors.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task_set.hpp"
#include "base/crypto/random.hpp"
#include "base/log/log.hpp"
#include "base/time/sleep.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/connection_context.hpp"
#include "gateway/src/adapters/acp_server/prompt.hpp"
#include "gateway/src/adapters/acp_server/records.hpp"
#include "gateway/src/adapters/acp_server/reply_sink.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "gateway/src/adapters/session_requests/session_requests.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace asio = boost::asio;
using base::log::kv;
using session_automation::ContinuationOutcome;

namespace {

using Response = base::async::Oneshot<json::object>;

// The attached client, copied from the session's sink when it is idle and
// its client's channel open.
struct AttachedClient {
  std::string session_id;
  std::string connection_id;
  std::shared_ptr<OutboundQueue> outgoing;
  std::uint64_t connection_generation = 0;
  std::optional<ClientRequestHandle> client;
};

std::optional<AttachedClient> attached_client(ReplyRegistry* registry, const std::string& channel) {
  if (!registry) return std::nullopt;
  std::lock_guard lock(registry->mutex);
  const auto it = registry->sinks.find(channel);
  if (it == registry->sinks.end()) return std::nullopt;
  const auto& s = it->second;
  if (!s.idle() || !s.outgoing || s.outgoing->is_closed()) return std::nullopt;
  return AttachedClient{s.session_id, s.connection_id, s.outgoing, s.connection_generation, s.client};
}

std::optional<std::string_view> text_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

std::int64_t whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The prompt turn; its end closes the channel it writes to.
asio::awaitable<void> run_turn(PromptTurn turn, std::shared_ptr<OutboundQueue> fresh) {
  struct Closer {
    std::shared_ptr<OutboundQueue> queue;
    ~Closer() { queue->close(); }
  } closer{std::move(fresh)};
  co_await handle_session_prompt(std::move(turn));
}

// The reader of the turn's channel: the response ends it, every other frame
// goes on to the client; a channel closed before the response answers for
// the turn.
asio::awaitable<void> read_turn(std::shared_ptr<OutboundQueue> fresh, std::shared_ptr<OutboundQueue> client,
                                std::string request_id, std::shared_ptr<Response> response) {
  for (;;) {
    auto text = co_await fresh->receive();
    if (!text) {
      json::object closed;
      closed["error"] = json::object{{"message", "Continuation transport closed"}};
      response->send(std::move(closed));
      co_return;
    }
    fresh->written(text->size());
    if (text->find(request_id) != std::string::npos) {
      auto value = parse_json(*text);
      auto* o = value ? value->if_object() : nullptr;
      if (o && !o->contains("method") && text_member(*o, "id") == std::optional<std::string_view>(request_id) &&
          (o->contains("result") || o->contains("error"))) {
        response->send(std::move(*o));
        co_return;
      }
    }
    (void)client->push(std::move(*text));
  }
}

// The response, or nothing once `deadline` has come.
asio::awaitable<std::optional<json::object>> response_by(std::shared_ptr<Response> response,
                                                         const base::time::Clock& clock,
                                                         base::time::SteadyTime deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto receive = asio::co_spawn(ex, response->receive(), asio::deferred);
  auto timer = asio::co_spawn(ex, base::time::sleep_until(clock, deadline), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(receive), std::move(timer));
  auto [order, received_error, received, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_error;
  if (received_error || !received) co_return std::nullopt;
  co_return std::move(*received);
}

// Puts the client's channel back on the session's sink when the sink still
// routes to the turn's own channel; a client gone by then takes its idle
// sink with it. The turn's end, an abort's included, has idled the sink by
// now, or handed it to a resume that waited for it.
void restore_client(ReplyRegistry& registry, const std::string& channel, const std::shared_ptr<OutboundQueue>& fresh,
                    const std::shared_ptr<OutboundQueue>& client) {
  std::optional<ReplySink> removed;  // released after the lock
  std::lock_guard lock(registry.mutex);
  const auto it = registry.sinks.find(channel);
  if (it == registry.sinks.end() || it->second.outgoing != fresh) return;
  if (client->is_closed() && it->second.idle()) {
    removed = std::move(it->second);
    registry.sinks.erase(it);
  } else {
    it->second.outgoing = client;
  }
}

// One continuation prompt for `items`, to the attached client.
asio::awaitable<ContinuationOutcome> continue_once(std::shared_ptr<const lib::AppState> state, std::string channel,
                                                   std::uint64_t generation, session_automation::Context context,
                                                   AttachedClient attached, std::vector<std::string> items) {
  auto ex = co_await asio::this_coro::executor;
  const auto& clock = state->automation->clock();
  const auto timings = state->automation->timings();
  const std::string request_id = "runtime_resume_" + base::crypto::uuid_v4();

  json::object block;
  block["text"] = session_automation::continuation_prompt(items);
  block["type"] = "text";
  json::object params;
  params["_runtimeResumeGeneration"] = generation;
  params["prompt"] = json::array{json::value(std::move(block))};
  params["sessionId"] = attached.session_id;

  auto fresh = std::make_shared<OutboundQueue>();
  auto cancel = std::make_shared<base::async::Watch<std::uint64_t>>(0);
  auto table = std::make_shared<SessionTable>();
  {
    AcpSession session;
    session.channel_id = channel;
    session.mcp_servers = std::move(context.mcp_servers);
    if (context.session_meta && context.session_meta->is_object()) {
      session.session_meta = context.session_meta->get_object();
    }
    session.cancel = cancel;
    session.client = attached.client;
    session.prompt_in_flight->store(true);
    table->sessions.emplace(attached.session_id, std::move(session));
  }
  PromptTurn turn;
  turn.state = state;
  turn.session_id = attached.session_id;
  turn.request_id = acp_schema::RequestId{json::value(request_id), {}};
  turn.table = table;
  turn.outgoing = fresh;
  turn.cancel = cancel;
  turn.connection_id = attached.connection_id;
  turn.params = json::value(std::move(params));
  turn.connection_generation = attached.connection_generation;
  turn.idle_limit = std::chrono::seconds(acp_prompt_idle_timeout_secs());

  auto response = std::make_shared<Response>();
  base::async::TaskSet parts(ex);
  parts.spawn(run_turn(std::move(turn), fresh), "continuation prompt");
  parts.spawn(read_turn(fresh, attached.outgoing, request_id, response), "continuation reader");

  // The response, the limit, or a warning at each tick before it.
  const auto start = clock.now_steady();
  const auto limit_at = start + timings.limit;
  std::optional<json::object> answered;
  for (std::int64_t ticks = 1;; ++ticks) {
    const auto tick_at = start + ticks * timings.tick;
    const bool ticking = tick_at < limit_at;
    const auto wake_at = ticking ? tick_at : limit_at;
    answered = co_await response_by(response, clock, wake_at);
    if (answered || !ticking) break;
    VLOG_WARN(kLogTarget, "background continuation still waiting for the runtime", kv("channel", redact_id(channel)),
              kv("elapsed_secs", ticks * whole_seconds(timings.tick)), kv("timeout_secs", whole_seconds(timings.limit)));
  }
  // At the limit the turn is told to stop and given its own end; only a
  // turn that does not end by then is aborted.
  if (!answered) {
    cancel->send(cancel->get() + 1);
    const auto stop_at = clock.now_steady() + timings.stop;
    const auto settled = co_await response_by(response, clock, stop_at);
    if (!settled) parts.abort();
  }
  co_await parts.join();
  if (auto* registry = reply_registry(*state)) restore_client(*registry, channel, fresh, attached.outgoing);

  if (!answered) co_return ContinuationOutcome{ContinuationOutcome::Kind::TimedOut, {}, std::nullopt};
  std::optional<std::string> message;
  if (const auto* error = answered->if_contains("error"); error && error->is_object()) {
    if (const auto text = text_member(error->get_object(), "message")) message.emplace(*text);
  }
  if (message == "Runtime session is busy" || message == lib::kSinkUnavailable) {
    co_return ContinuationOutcome{ContinuationOutcome::Kind::Retry, {}, std::nullopt};
  }
  co_return ContinuationOutcome{ContinuationOutcome::Kind::Answered, std::move(items), std::move(message)};
}

// One cycle after the poll; false when the task ends.
asio::awaitable<bool> cycle(std::shared_ptr<const lib::AppState> state, std::string channel, std::uint64_t generation) {
  auto& automation = *state->automation;
  auto context = automation.begin_cycle(channel, generation);
  if (!context || !state->session_state_hook) co_return false;
  json::object runtime;
  std::exception_ptr failure;
  try {
    runtime = co_await state->session_state_hook(channel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (base::async::is_cancellation(failure)) std::rethrow_exception(failure);
    co_return true;  // read again at the next poll
  }
  const auto phase = text_member(runtime, "state");
  if (phase == "dormant" || phase == "interrupted") {
    automation.provider_ended(channel, generation);
    co_return false;
  }
  const auto* operation = runtime.if_contains("operation");
  const bool no_operation = !operation || !operation->is_string() || operation->get_string() == "none";
  if (phase != "idle" || !no_operation) co_return true;
  if (state->session_requests && !state->session_requests->pending(channel).empty()) co_return true;
  auto attached = attached_client(reply_registry(*state), channel);
  if (!attached) {
    automation.blocked_on(channel, generation, std::string("connection"));
    co_return true;
  }
  automation.blocked_on(channel, generation, std::nullopt);
  auto items = automation.start_running(channel, generation);
  if (!items) co_return true;
  const auto outcome =
      co_await continue_once(state, channel, generation, std::move(*context), std::move(*attached), std::move(*items));
  const bool recorded = automation.finish_running(channel, generation, outcome);
  if (recorded && outcome.kind == ContinuationOutcome::Kind::TimedOut) {
    VLOG_WARN(kLogTarget, "background continuation timed out waiting for the runtime", kv("channel", redact_id(channel)),
              kv("timeout_secs", whole_seconds(automation.timings().limit)));
  }
  co_return true;
}

}  // namespace

void observe_runtime_reply(const std::shared_ptr<const lib::AppState>& state, const schema::GatewayReply& reply,
                           const session_automation::AcceptedReply& accepted,
                           const session_automation::ObservedUpdate& update) {
  if (!state || !state->automation) return;
  if (!reply.command || *reply.command != "agent_update" || reply.channel.id != accepted.channel_id) return;
  const auto generation = state->automation->observe_update(accepted.channel_id, accepted.turn_id, update);
  if (!generation) return;
  std::weak_ptr<const lib::AppState> weak = state;
  state->automation->spawn(run_continuation(std::move(weak), accepted.channel_id, *generation));
}

asio::awaitable<void> run_continuation(std::weak_ptr<const lib::AppState> weak, std::string channel,
                                       std::uint64_t generation) {
  const base::time::Clock* clock = nullptr;
  std::chrono::milliseconds poll{0};
  {
    const auto state = weak.lock();
    if (!state || !state->automation) co_return;
    clock = &state->automation->clock();
    poll = state->automation->timings().poll;
  }
  for (;;) {
    co_await base::time::sleep_for(*clock, poll);
    auto state = weak.lock();
    if (!state || !state->automation) co_return;
    const bool go_on = co_await cycle(std::move(state), channel, generation);
    if (!go_on) co_return;
  }
}

}  // namespace velmar::gateway::adapters::acp_server
