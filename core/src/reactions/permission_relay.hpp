// The agent's "session/request_permission" requests: the conversation's
// adapter decides (relays to the chat side or answers by its default), and
// the answer goes back to the agent as the JSON-RPC response. An adapter
// failure gives the agent a cancelled outcome, so the tool use does not
// happen. Also the classifiers that tell which agent messages belong to the
// conversation's session and to the running prompt.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/src/acp/activity.hpp"
#include "core/src/acp/connection.hpp"
#include "core/src/acp/protocol.hpp"
#include "core/src/chat/chat_adapter.hpp"

namespace velmar::core::reactions {

using chat::Task;

inline constexpr std::string_view kPermissionMethod = "session/request_permission";

// The agent's shared standard input as permission answers need it: every
// answer is written whole under the input's lock, shared with every other
// writer. Holds the writer only, not the connection, so a holder that
// outlives the turn does not keep the agent's process alive.
class AgentInput final {
 public:
  explicit AgentInput(const acp::AcpConnection& connection);
  explicit AgentInput(acp::PermissionResponder any_responder) : proto_(std::move(any_responder)) {}
  acp::PermissionResponder responder(boost::json::value request_id) const;

 private:
  acp::PermissionResponder proto_;
};

// False when the message is not a permission request (the caller handles it
// as something else); true when it was one and has been dealt with, answered
// or not. Waits as long as the adapter takes; cancelling the caller cancels
// the wait.
Task<bool> handle_permission_request(chat::ChatAdapterPtr adapter, const chat::ChannelRef& channel,
                                     const AgentInput& input, const acp::JsonRpcMessage& message,
                                     bool relay_required);

// A permission request with an id and params whose "sessionId" is the
// session id, byte for byte.
bool is_permission_for_session(const acp::JsonRpcMessage& message, std::string_view session_id);

enum class IdleRoute { NotPermission, NotScoped, Scoped };
// For a scoped request, also starts the session's agent-permission wait.
IdleRoute route_idle_permission(const acp::JsonRpcMessage& message, std::string_view session_id,
                                acp::SessionActivity& activity);

// Whether the message is activity of the running prompt: a permission request
// for the session, the prompt's response (an id equal to the prompt's and no
// method: an agent request that happens to carry the same id is not), or a
// known "session/update" of the session.
bool is_current_prompt_activity(const acp::JsonRpcMessage& message, std::uint64_t prompt_request_id,
                                std::string_view session_id);

}  // namespace velmar::core::reactions
