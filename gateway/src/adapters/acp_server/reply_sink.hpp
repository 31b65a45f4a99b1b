// The reply sinks' operations and the ACP reply writer.
//
// A session's sink is idle between turns (it only knows how to reach the
// client) and active while a turn runs (it also holds the turn's event id
// and the sending half of its chunk channel). The writer turns each reply of
// the unified adapter for an "acp_" channel into chunks for the running turn,
// or into a notification between turns. Every operation takes the registry
// lock once and never across a wait: the writer copies what it needs and
// sends after releasing it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "gateway/src/adapters/acp_server/registries.hpp"

namespace velmar::gateway::lib {
struct AppState;
}
namespace velmar::gateway::schema {
struct GatewayReply;
}

namespace velmar::gateway::adapters::acp_server {

// The endpoint's registry behind the gateway state's view; null when the
// state has none (or holds another implementation).
ReplyRegistry* reply_registry(const lib::AppState& state);

// Stores the sink under the channel unless a running turn holds it: false,
// and the new sink dropped, then. An idle sink coming for a channel whose
// turn still runs but whose client has gone (its outgoing queue closed)
// takes the turn's sink over: the turn keeps its id and chunks, the way to
// the client becomes the new one's.
bool install_reply_sink(ReplyRegistry& registry, std::string_view channel_id, ReplySink sink);
inline bool activate_reply_sink(ReplyRegistry& registry, std::string_view channel_id, ReplySink sink) {
  return install_reply_sink(registry, channel_id, std::move(sink));
}
// Idles the sink when its running turn is exactly `turn_id`.
void remove_reply_sink_if_owner(ReplyRegistry& registry, std::string_view channel_id, std::string_view turn_id);
void remove_idle_reply_sink(ReplyRegistry& registry, std::string_view channel_id);
// Removes the channel's sink when it is idle and its client has gone.
void remove_sink_of_gone_client(ReplyRegistry& registry, std::string_view channel_id);
// The sink's session id and a running turn, copied; nullopt without a sink.
struct SinkView {
  std::string session_id;
  std::string connection_id;
  std::optional<std::string> active_turn;
  std::shared_ptr<OutboundQueue> outgoing;
};
std::optional<SinkView> find_reply_sink(const ReplyRegistry& registry, std::string_view channel_id);
// The way to the client of the channel's turn `turn_id`: the connection
// that resumed its session when the turn's own client went; none when the
// channel has no sink or its sink runs another turn.
std::shared_ptr<OutboundQueue> turn_route(const ReplyRegistry& registry, const std::string& channel_id,
                                          std::string_view turn_id);

// Whether the params' _meta has "velmar-ext/permissionPolicy" exactly "relay".
bool permission_relay_requested(const std::optional<json::value>& params);

// Permission relays of a channel in flight: taken for a relay's whole run,
// counted under the registry lock. While one is held a turn of the channel
// does not end at its idle limit.
class RelayGuard final {
 public:
  RelayGuard(std::shared_ptr<ReplyRegistry> registry, std::string channel_id);
  RelayGuard(const RelayGuard&) = delete;
  RelayGuard& operator=(const RelayGuard&) = delete;
  ~RelayGuard();

 private:
  std::shared_ptr<ReplyRegistry> registry_;
  std::string channel_;
};
std::size_t relays_in_flight(const ReplyRegistry& registry, std::string_view channel_id);

// The part of `text` after the `sent` bytes already streamed; none when
// nothing is new or `sent` does not fall on a character boundary inside it.
std::optional<std::string_view> stream_delta(std::size_t sent, std::string_view text) noexcept;

// "end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled" exactly.
inline std::optional<acp_schema::StopReason> stop_reason(std::string_view text) noexcept {
  return parse_stop_reason(text);
}

// {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":…,"update":…}}.
std::string session_update_text(std::string_view session_id, const json::value& update);

// The broker's own news about a session, in a form every ACP client reads:
// {"_meta":{key: value},"sessionUpdate":"session_info_update"}.
json::object session_info_update(std::string_view key, json::value value);

// The router's record of a turn's usage ({"sessionUpdate":"turn_usage",
// "usage", "quota", "stopReason"}), which is no ACP update: the turn answers
// with it in its result's "_meta" instead.
bool is_turn_usage(const json::value& update) noexcept;

// An update of the gateway core as it goes on the wire: the idle pump's
// interruption notice becomes a session_info_update; every other update,
// the agent's own among them, goes as it came.
json::value wire_update(json::value update);

// The "acp" branch of the unified adapter's reply dispatch: one call per
// reply, in the order the router produces them; `error` is what an
// "agent_error" reply carries. Never fails and never waits on the client.
// An agent update of a session under automation is also shown to the
// session's automation, which may start a continuation task holding `state`
// weakly.
boost::asio::awaitable<void> handle_reply_with_error(std::shared_ptr<const lib::AppState> state,
                                                     const schema::GatewayReply& reply, std::optional<json::value> error);

}  // namespace velmar::gateway::adapters::acp_server
