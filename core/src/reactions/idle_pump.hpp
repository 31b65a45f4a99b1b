// The idle notification pump: between prompt turns it carries the agent's
// autonomous traffic to an ACP client (updates through forward_agent_update,
// permission requests through the relay), keeps the session's relay activity
// current for liveness checks, and reports once when the agent's connection
// ended. It runs detached and ends when its channels close.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

#include "core/src/acp/activity.hpp"
#include "core/src/acp/connection.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "core/src/reactions/permission_relay.hpp"

namespace velmar::core::reactions {

struct IdlePump {
  std::string session_id;
  chat::ChannelRef channel;
  // The finished turn's channel (read first, to its end), then the one the
  // connection routes to from the end of the turn on.
  acp::NotifyReceiver prompt_messages;
  acp::NotifyReceiver idle_messages;
  std::shared_ptr<acp::SessionActivity> activity;
  chat::ChatAdapterPtr adapter;
  AgentInput input;
  // What agent_permission_relay_required answered at the turn's start.
  bool relay_required = false;
};

// {"message": text (only when given), "reason": "connection_closed",
//  "sessionUpdate": "velmar_session_interrupted"}
boost::json::object agent_relay_interrupted_update(std::optional<std::string_view> message);

// The pump's body (tests await it; the turn uses start_idle_pump).
Task<void> run_idle_pump(IdlePump pump);
// Starts the pump detached on `ex`; nobody waits for it.
void start_idle_pump(const boost::asio::any_io_executor& ex, IdlePump pump);

}  // namespace velmar::core::reactions
