#include "gateway/src/adapters/acp_server/runtime_snapshot.hpp"

#include <boost/json/array.hpp>

#include "gateway/src/adapters/acp_server/reply_sink.hpp"
#include "gateway/src/adapters/session_automation/session_automation.hpp"
#include "gateway/src/adapters/session_operations/session_operations.hpp"
#include "gateway/src/adapters/session_requests/session_requests.hpp"
#include "gateway/src/adapters/session_snapshot/session_snapshot.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace json = boost::json;

namespace {

bool text_is(const json::object& o, std::string_view key, std::string_view text) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() && v->get_string() == text;
}

}  // namespace

boost::asio::awaitable<std::optional<json::object>> read_runtime_snapshot(const lib::AppState& state,
                                                                         std::string channel_id) {
  if (!state.session_state_hook) co_return std::nullopt;
  json::object r = co_await state.session_state_hook(channel_id);
  if (state.automation) {
    std::optional<std::string> epoch;
    if (const auto* e = r.if_contains("epoch"); e && e->is_string()) epoch.emplace(e->get_string());
    state.automation->observe_provider_epoch(channel_id, std::move(epoch));
  }
  json::object gateway = state.session_operations ? state.session_operations->snapshot(channel_id) : json::object();
  const auto* cancelling = gateway.if_contains("cancelling");
  const bool is_cancelling = cancelling && cancelling->is_bool() && cancelling->get_bool();
  r["gateway"] = std::move(gateway);
  auto* requests = state.session_requests.get();
  if (requests && text_is(r, "state", "active") && text_is(r, "operation", "none") && !is_cancelling) {
    requests->open(channel_id);
  }
  if (requests && (text_is(r, "state", "dormant") || text_is(r, "state", "interrupted")) &&
      !requests->pending(channel_id).empty()) {
    requests->cancel_pending(channel_id);
  }
  r["automation"] = state.automation ? json::value(state.automation->snapshot(channel_id)) : json::value(nullptr);
  json::array pending;
  if (requests) {
    for (auto& w : requests->pending(channel_id)) pending.push_back(std::move(w));
  }
  r["requests"] = std::move(pending);
  bool busy = state.session_operations && state.session_operations->pending(channel_id);
  if (!busy) {
    if (const auto* registry = reply_registry(state)) {
      const auto sink = find_reply_sink(*registry, channel_id);
      busy = sink && sink->active_turn.has_value();
    }
  }
  if (!state.session_snapshots) co_return std::nullopt;
  co_return state.session_snapshots->project(channel_id, std::move(r), busy);
}

}  // namespace velmar::gateway::adapters::acp_server
