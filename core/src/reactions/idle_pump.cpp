/*
 * Drains the two message channels of an agent session, first the finished turn's and then the idle
 * one, and passes messages one at a time through handle. There a message is dropped, answered as a
 * permission request or, if it carries this session's id and an update, forwarded to the adapter.
 * handle also sets the relayed flag, which run_idle_pump reads after both channels have closed to
 * decide whether a lost connection is reported.
 */
#include "core/src/reactions/idle_pump.hpp"

#include <exception>
#include <utility>

#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "core/src/reactions/detail.hpp"

namespace velmar::core::reactions {

namespace json = boost::json;
namespace log = base::log;

namespace {

using detail::kTarget;

// The "sessionId" of the message's params when it is a string.
std::optional<std::string_view> session_of(const acp::JsonRpcMessage& m) {
  if (!m.params) return std::nullopt;
  const auto* obj = m.params->if_object();
  const json::value* sid = obj ? obj->if_contains("sessionId") : nullptr;
  if (!sid || !sid->is_string()) return std::nullopt;
  return std::string_view(sid->get_string());
}

// A message that names another session: one agent process may carry more
// than one session, and their traffic must not reach this conversation.
bool for_other_session(const acp::JsonRpcMessage& m, std::string_view session_id) {
  if (!m.params || !m.params->is_object()) return false;
  const json::value* sid = m.params->get_object().if_contains("sessionId");
  // A message without a sessionId is not treated as foreign, but one whose sessionId is not a
  // string is.
  if (!sid) return false;
  return !sid->is_string() || std::string_view(sid->get_string()) != session_id;
}

// Failures end here as a debug log line, so one update that cannot be delivered does not stop the
// pump.
Task<void> forward(const IdlePump& p, json::value update, const char* failure_message) {
  std::exception_ptr failure;
  try {
    co_await p.adapter->forward_agent_update(p.channel, std::move(update));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) VLOG_DEBUG(kTarget, failure_message, log::kv("error", base::error_from(failure).one_line()));
}

Task<void> handle(IdlePump& p, bool& relayed, const acp::JsonRpcMessage& m) {
  const IdleRoute route = route_idle_permission(m, p.session_id, *p.activity);
  if (route == IdleRoute::NotScoped) {
    VLOG_WARN(kTarget, "ignoring idle permission request not scoped to the session");
    co_return;
  }
  if (route == IdleRoute::NotPermission && for_other_session(m, p.session_id)) co_return;
  relayed = true;
  p.activity->mark_agent_relay();
  const bool was_permission = co_await handle_permission_request(p.adapter, p.channel, p.input, m, p.relay_required);
  if (route == IdleRoute::Scoped) {
    p.activity->end_agent_permission_wait();
    p.activity->mark_agent_relay();
  }
  if (was_permission) co_return;
  // Only the session's own updates are forwarded; the method is not looked at.
  if (session_of(m) != std::optional<std::string_view>(p.session_id)) co_return;
  // params is known to be an object here, since session_of returned an id. A message without a
  // sessionId passes the earlier filter and marks relay activity, but stops before this point.
  const json::value* update = m.params->get_object().if_contains("update");
  if (!update) co_return;
  json::value copy = *update;
  co_await forward(p, std::move(copy), "failed to forward autonomous ACP session update");
}

}  // namespace

json::object agent_relay_interrupted_update(std::optional<std::string_view> message) {
  json::object o;
  if (message) o["message"] = *message;
  o["reason"] = "connection_closed";
  o["sessionUpdate"] = "velmar_session_interrupted";
  return o;
}

Task<void> run_idle_pump(IdlePump pump) {
  bool relayed = false;
  // Everything the turn left in its own channel comes before the idle traffic.
  while (auto m = co_await pump.prompt_messages.receive()) co_await handle(pump, relayed, *m);
  while (auto m = co_await pump.idle_messages.receive()) co_await handle(pump, relayed, *m);

  auto death = pump.activity->process_death();
  // Closed channels alone are not reported: the connection must have ended, and either a message
  // was relayed or a process death was recorded.
  if ((relayed || death) && pump.activity->connection_ended()) {
    std::optional<std::string_view> text;
    // The view points into death, which must live until the update has copied the text.
    if (death) text = *death;
    json::value update = agent_relay_interrupted_update(text);
    co_await forward(pump, std::move(update), "failed to forward autonomous ACP interruption");
  }
}

void start_idle_pump(const boost::asio::any_io_executor& ex, IdlePump pump) {
  base::async::spawn(ex, run_idle_pump(std::move(pump)), "idle notification pump");
}

}  // namespace velmar::core::reactions
