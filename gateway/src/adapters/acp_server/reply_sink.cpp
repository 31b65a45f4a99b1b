#include "gateway/src/adapters/acp_server/reply_sink.hpp"

#include <boost/system/system_error.hpp>

#include "base/log/log.hpp"
#include "core/src/acp/protocol.hpp"
#include "base/json/write.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/continuation.hpp"
#include "gateway/src/adapters/acp_server/records.hpp"
#include "gateway/src/adapters/acp_server/runtime_snapshot.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "gateway/src/adapters/session_automation/session_automation.hpp"
#include "gateway/src/adapters/session_snapshot/session_snapshot.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/schema/schema.hpp"
#include "base/json/write.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace asio = boost::asio;
using base::log::kv;

ReplyRegistry* reply_registry(const lib::AppState& state) {
  return dynamic_cast<ReplyRegistry*>(state.reply_sinks.get());
}

bool install_reply_sink(ReplyRegistry& registry, std::string_view channel_id, ReplySink sink) {
  std::optional<ReplySink> superseded;  // released after the lock
  std::unique_lock lock(registry.mutex);
  const std::string channel(channel_id);
  const auto it = registry.sinks.find(channel);
  const auto waiting = registry.waiting.find(channel);
  if (sink.idle() && waiting != registry.waiting.end()) {
    // This install supersedes a resume that was waiting.
    superseded = std::move(waiting->second);
    registry.waiting.erase(waiting);
  }
  if (it == registry.sinks.end()) {
    registry.sinks.emplace(channel, std::move(sink));
    return true;
  }
  auto& held = it->second;
  // An idle sink is replaced; a running turn whose client has gone has its
  // sink taken over by a resume.
  const bool client_gone = !held.outgoing || held.outgoing->is_closed();
  if (held.idle() || (sink.idle() && client_gone)) {
    take_over_reply_sink(held, std::move(sink));
    return true;
  }
  if (sink.idle() && sink.connection_id != held.connection_id) {
    // The turn's client may be gone without the broker having read its close
    // yet: the resume waits for that connection's end or the turn's.
    registry.waiting.insert_or_assign(channel, std::move(sink));
    return false;
  }
  lock.unlock();  // the refused sink (its chunk sender, its handle) goes outside the lock
  return false;
}

void remove_reply_sink_if_owner(ReplyRegistry& registry, std::string_view channel_id, std::string_view turn_id) {
  std::optional<ChunkSender> dropped;
  std::lock_guard lock(registry.mutex);
  const auto it = registry.sinks.find(std::string(channel_id));
  if (it == registry.sinks.end() || !it->second.active_turn || *it->second.active_turn != turn_id) return;
  it->second.active_turn.reset();
  dropped = std::move(it->second.chunks);
  it->second.chunks.reset();
  // A resume that waited for the turn's end gets the idle sink, as it would
  // have replaced it then.
  take_waiting_resume(registry, it->first);
}

void remove_idle_reply_sink(ReplyRegistry& registry, std::string_view channel_id) {
  std::optional<ReplySink> dropped;  // released after the lock
  std::lock_guard lock(registry.mutex);
  const std::string channel(channel_id);
  // The session is closed: a resume waiting for it has nothing to wait for.
  if (const auto w = registry.waiting.find(channel); w != registry.waiting.end()) {
    dropped = std::move(w->second);
    registry.waiting.erase(w);
  }
  const auto it = registry.sinks.find(channel);
  if (it != registry.sinks.end() && it->second.idle()) registry.sinks.erase(it);
}

void remove_sink_of_gone_client(ReplyRegistry& registry, std::string_view channel_id) {
  std::lock_guard lock(registry.mutex);
  const auto it = registry.sinks.find(std::string(channel_id));
  if (it == registry.sinks.end() || !it->second.idle()) return;
  if (!it->second.outgoing || it->second.outgoing->is_closed()) registry.sinks.erase(it);
}

std::optional<SinkView> find_reply_sink(const ReplyRegistry& registry, std::string_view channel_id) {
  std::lock_guard lock(registry.mutex);
  const auto it = registry.sinks.find(std::string(channel_id));
  if (it == registry.sinks.end()) return std::nullopt;
  const auto& s = it->second;
  return SinkView{s.session_id, s.connection_id, s.active_turn, s.outgoing};
}

std::shared_ptr<OutboundQueue> turn_route(const ReplyRegistry& registry, const std::string& channel_id,
                                          std::string_view turn_id) {
  std::lock_guard lock(registry.mutex);
  const auto it = registry.sinks.find(channel_id);
  // The turn's last reply idles the sink before the turn has written it.
  if (it == registry.sinks.end() || (it->second.active_turn && *it->second.active_turn != turn_id)) return nullptr;
  return it->second.outgoing;
}

bool permission_relay_requested(const std::optional<json::value>& params) {
  if (!params) return false;
  const auto* obj = params->if_object();
  const auto* meta = obj ? obj->if_contains("_meta") : nullptr;
  const auto* meta_obj = meta ? meta->if_object() : nullptr;
  const auto* policy = meta_obj ? meta_obj->if_contains("velmar-ext/permissionPolicy") : nullptr;
  return policy && policy->is_string() && policy->get_string() == "relay";
}

RelayGuard::RelayGuard(std::shared_ptr<ReplyRegistry> registry, std::string channel_id)
    : registry_(std::move(registry)), channel_(std::move(channel_id)) {
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex);
  ++registry_->relays_in_flight[channel_];
}

RelayGuard::~RelayGuard() {
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex);
  const auto it = registry_->relays_in_flight.find(channel_);
  if (it == registry_->relays_in_flight.end()) return;
  if (--it->second == 0) registry_->relays_in_flight.erase(it);
}

std::size_t relays_in_flight(const ReplyRegistry& registry, std::string_view channel_id) {
  std::lock_guard lock(registry.mutex);
  const auto it = registry.relays_in_flight.find(std::string(channel_id));
  return it == registry.relays_in_flight.end() ? 0 : it->second;
}

std::optional<std::string_view> stream_delta(std::size_t sent, std::string_view text) noexcept {
  if (sent != 0) {
    if (sent > text.size()) return std::nullopt;
    if (sent < text.size() && (static_cast<unsigned char>(text[sent]) & 0xC0) == 0x80) return std::nullopt;
  }
  if (sent == text.size()) return std::nullopt;
  return text.substr(sent);
}

std::string session_update_text(std::string_view session_id, const json::value& update) {
  std::string out = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":)";
  base::json::append_json_string(out, session_id);
  out += R"(,"update":)";
  base::json::append_sorted_json(out, update);
  out += "}}";
  return out;
}

json::object session_info_update(std::string_view key, json::value value) {
  json::object meta;
  meta[key] = std::move(value);
  json::object update;
  update["_meta"] = std::move(meta);
  update["sessionUpdate"] = "session_info_update";
  return update;
}

namespace {

bool update_kind_is(const json::value& update, std::string_view kind) noexcept {
  const auto* o = update.if_object();
  const auto* k = o ? o->if_contains("sessionUpdate") : nullptr;
  return k && k->is_string() && k->get_string() == kind;
}

}  // namespace

bool is_turn_usage(const json::value& update) noexcept { return update_kind_is(update, "turn_usage"); }

json::value wire_update(json::value update) {
  if (!update_kind_is(update, "velmar_session_interrupted")) return update;
  auto& o = update.as_object();
  o.erase("sessionUpdate");
  return session_info_update("velmar-ext/sessionInterrupted", std::move(update));
}

namespace {

constexpr std::string_view kFinishTurn = "finish_turn:";

void log_stale(std::string_view channel) {
  VLOG_DEBUG(kLogTarget, "ACP dropping stale reply from a superseded turn", kv("channel", redact_id(channel)));
}

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// A removal after a failed delivery to the turn: the sink goes unless a
// newer turn holds it.
void remove_after_failed_send(ReplyRegistry& registry, std::string_view channel, std::string_view turn) {
  std::lock_guard lock(registry.mutex);
  const auto it = registry.sinks.find(std::string(channel));
  if (it == registry.sinks.end()) return;
  if (it->second.active_turn && *it->second.active_turn != turn) return;
  registry.sinks.erase(it);
}

// The runtime-state notification for a session under automation; never
// stops the reply behind it.
asio::awaitable<void> publish_runtime_state(const lib::AppState& state, ReplyRegistry& registry,
                                            const std::string& channel) {
  std::optional<json::object> snapshot;
  std::exception_ptr failure;
  try {
    snapshot = co_await read_runtime_snapshot(state, channel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    VLOG_DEBUG(kLogTarget, "ACP runtime state could not be read", kv("channel", redact_id(channel)),
               kv("error", base::error_from(failure).one_line()));
    co_return;
  }
  if (!snapshot || !state.session_snapshots) co_return;
  const auto sink = find_reply_sink(registry, channel);
  if (!sink || !sink->outgoing) co_return;
  if (!state.session_snapshots->should_publish(channel, *snapshot, sink->connection_id)) co_return;
  const json::value update = session_info_update("velmar-ext/runtimeState", std::move(*snapshot));
  (void)sink->outgoing->push(session_update_text(sink->session_id, update));
}

}  // namespace

asio::awaitable<void> handle_reply_with_error(std::shared_ptr<const lib::AppState> shared,
                                              const schema::GatewayReply& reply, std::optional<json::value> error) {
  if (!shared) co_return;
  const lib::AppState& state = *shared;
  ReplyRegistry* registry = reply_registry(state);
  if (!registry) co_return;
  const std::string& channel = reply.channel.id;
  // The runtime state of a session under automation goes out first.
  const bool automated = state.automation && state.automation->enabled(channel);
  if (automated && state.session_state_hook) co_await publish_runtime_state(state, *registry, channel);
  // Only ACP channels; the router's placeholders carry nothing.
  if (!channel.starts_with("acp_")) co_return;
  const std::string& text = reply.content.text;
  if (text == "\xE2\x80\xA6" || text == "draft") co_return;
  const std::string_view command = reply.command ? std::string_view(*reply.command) : std::string_view();

  // The sink, copied under the lock: a reply for another turn, or anything
  // but an update between turns, is stale.
  std::optional<std::string> turn;
  std::optional<ChunkSender> chunks;
  std::string session_id;
  std::shared_ptr<OutboundQueue> outgoing;
  bool stale = false;
  {
    std::lock_guard lock(registry->mutex);
    const auto it = registry->sinks.find(channel);
    if (it == registry->sinks.end()) co_return;
    const auto& sink = it->second;
    if (sink.idle()) {
      if (command == "agent_update") {
        session_id = sink.session_id;
        outgoing = sink.outgoing;
      } else {
        stale = true;
      }
    } else if (!reply.reply_to.empty() && reply.reply_to != "draft" && reply.reply_to != *sink.active_turn) {
      stale = true;
    } else {
      turn = sink.active_turn;
      chunks = sink.chunks;
    }
  }
  if (stale) {
    log_stale(channel);
    co_return;
  }

  std::optional<session_automation::AcceptedReply> accepted;
  // What automation reads of the update, taken before the value moves on.
  std::optional<session_automation::ObservedUpdate> observed;
  if (turn) {
    // The running turn gets the reply in its queue; a final one lets go of the sink.
    const ChunkSender& tx = *chunks;
    if (command.empty() || command == "send_message") {
      tx.send(ReplyText{text});
      tx.send(ReplyDone{});
      remove_reply_sink_if_owner(*registry, channel, *turn);
    } else if (command.starts_with(kFinishTurn)) {
      tx.send(ReplyText{text});
      tx.send(ReplyDone{stop_reason(command.substr(kFinishTurn.size()))});
      remove_reply_sink_if_owner(*registry, channel, *turn);
    } else if (command == "agent_error") {
      tx.send(ReplyError{text, std::move(error)});
      remove_reply_sink_if_owner(*registry, channel, *turn);
    } else if (command == "edit_message") {
      if (!tx.send(ReplyText{text})) {
        VLOG_DEBUG(kLogTarget, "ACP reply send failed (client likely disconnected)", kv("channel", redact_id(channel)));
        remove_after_failed_send(*registry, channel, *turn);
      }
    } else if (command == "agent_update") {
      if (auto value = parse_json(text)) {
        if (automated) observed = session_automation::observed_update(*value);
        if (tx.send(ReplyUpdate{wire_update(std::move(*value))})) {
          accepted = session_automation::AcceptedReply{channel, *turn};
        }
      }
    }
  } else if (outgoing) {
    // Between turns, an update goes straight to the client; a turn's usage
    // has no turn to answer with it any more.
    auto value = parse_json(text);
    if (!value || is_turn_usage(*value)) co_return;
    if (automated) observed = session_automation::observed_update(*value);
    if (outgoing->push(session_update_text(session_id, wire_update(std::move(*value))))) {
      accepted = session_automation::AcceptedReply{channel, reply.reply_to};
    }
  }
  // What the client accepted is what session automation sees.
  if (accepted && observed) observe_runtime_reply(shared, reply, *accepted, *observed);
}

}  // namespace velmar::gateway::adapters::acp_server

namespace velmar::gateway::adapters::acp_server {

lib::OrError<bool> ReplyRegistry::permission_relay_required(std::string_view channel_id) const {
  std::lock_guard lock(mutex);
  const auto it = sinks.find(std::string(channel_id));
  if (it == sinks.end()) return lib::OrError<bool>::failure(std::string(lib::kSinkUnavailable));
  return lib::OrError<bool>::ok(it->second.client.has_value());
}

}  // namespace velmar::gateway::adapters::acp_server
