/*
 * Carries an agent's permission request to the chat adapter and the decision back to the agent,
 * and sorts incoming messages by session and running prompt. handle_permission_request works in
 * two stages, asking and then writing. A failure in either stage is stored and examined after the
 * handler, because co_await is not allowed inside a catch block; it is rethrown when the coroutine
 * was cancelled and otherwise logged and absorbed. The classifiers share one method test and one
 * session test and change nothing, except that route_idle_permission starts a wait on the activity
 * it is given.
 */
#include "core/src/reactions/permission_relay.hpp"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>

#include "base/log/log.hpp"
#include "core/src/acp/payload.hpp"
#include "core/src/reactions/detail.hpp"

namespace velmar::core::reactions {

namespace asio = boost::asio;
namespace json = boost::json;
namespace log = base::log;

namespace {

using detail::cancelled_here;
using detail::kTarget;

bool is_permission_method(const acp::JsonRpcMessage& m) { return m.method && *m.method == kPermissionMethod; }

// The params' "sessionId" equals the session id (a string, byte for byte).
bool names_session(const acp::JsonRpcMessage& m, std::string_view session_id) {
  if (!m.params) return false;
  // Params that are an array, or a sessionId that is missing or not a string, count as no match:
  // the number 7 does not match the session "7".
  const auto* obj = m.params->if_object();
  const json::value* sid = obj ? obj->if_contains("sessionId") : nullptr;
  return sid && sid->is_string() && std::string_view(sid->get_string()) == session_id;
}

json::value cancelled_answer() { return json::object{{"outcome", json::object{{"outcome", "cancelled"}}}}; }

}  // namespace

// Asio keeps one cancellation state for a chain of awaited coroutines, so awaiting this reports on
// the caller.
Task<bool> detail::cancelled_here() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The responder made for the null id serves as a prototype: answers go through for_id with the
// request's own id.
AgentInput::AgentInput(const acp::AcpConnection& connection) : proto_(connection.permission_responder(nullptr)) {}

acp::PermissionResponder AgentInput::responder(json::value request_id) const {
  return proto_.for_id(std::move(request_id));
}

Task<bool> handle_permission_request(chat::ChatAdapterPtr adapter, const chat::ChannelRef& channel,
                                     const AgentInput& input, const acp::JsonRpcMessage& message,
                                     bool relay_required) {
  if (!is_permission_method(message)) co_return false;
  // Without an id no response can be addressed, so the adapter is not asked.
  if (!message.id) {
    VLOG_WARN(kTarget, "agent emitted session/request_permission without an id; ignoring invalid request");
    co_return true;
  }
  json::value id = *message.id;
  json::value params = message.params ? *message.params : json::value(json::object{});

  json::value answer;
  std::exception_ptr failure;
  try {
    answer = co_await adapter->request_agent_permission(channel, relay_required, std::move(params));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (co_await cancelled_here()) std::rethrow_exception(failure);
    VLOG_WARN(kTarget, "agent permission relay failed; cancelling tool use",
              log::kv("error", base::error_from(failure).one_line()));
    // Goes through the same write as a real decision, so the agent is sent a response even when
    // the relay fails.
    answer = cancelled_answer();
  }

  std::exception_ptr write_failure;
  try {
    auto responder = input.responder(std::move(id));
    co_await responder.respond(std::move(answer));
  } catch (...) {
    write_failure = std::current_exception();
  }
  if (write_failure) {
    if (co_await cancelled_here()) std::rethrow_exception(write_failure);
    VLOG_WARN(kTarget, "failed to return permission decision to agent",
              log::kv("error", base::error_from(write_failure).one_line()));
  }
  co_return true;
}

bool is_permission_for_session(const acp::JsonRpcMessage& message, std::string_view session_id) {
  return is_permission_method(message) && message.id && names_session(message, session_id);
}

IdleRoute route_idle_permission(const acp::JsonRpcMessage& message, std::string_view session_id,
                                acp::SessionActivity& activity) {
  if (!is_permission_method(message)) return IdleRoute::NotPermission;
  if (!message.id || !names_session(message, session_id)) return IdleRoute::NotScoped;
  // Reached for a matching request alone, so one for another session leaves the activity
  // untouched.
  activity.begin_agent_permission_wait();
  return IdleRoute::Scoped;
}

bool is_current_prompt_activity(const acp::JsonRpcMessage& message, std::uint64_t prompt_request_id,
                                std::string_view session_id) {
  if (is_permission_method(message)) return is_permission_for_session(message, session_id);
  // Only a response (an id and no method) can answer the prompt: the agent
  // numbers its own requests independently, so their ids collide.
  if (message.is_response()) {
    // With prompt id 7, a response numbered 7 is the prompt's; one numbered 8, or with a
    // non-numeric id, falls through and fails the method test below.
    auto id = message.numeric_id();
    if (id && *id == prompt_request_id) return true;
  }
  if (!message.method || !names_session(message, session_id)) return false;
  if (*message.method == "session/update") return acp::classify_notification(message).has_value();
  return false;
}

}  // namespace velmar::core::reactions
