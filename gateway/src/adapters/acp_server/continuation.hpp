// Automatic continuation of background work: the reply writer shows each
// agent update of a session under automation to the session's record, and
// once a background task has finished, a task of the record's own prompts
// the agent again when the session is idle, its client attached and no
// wait open. Each continuation runs the endpoint's prompt turn on a channel
// of its own, whose frames go on to the attached client; its response goes
// to nobody.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/adapters/session_automation/session_automation.hpp"

namespace velmar::gateway::lib {
struct AppState;
}
namespace velmar::gateway::schema {
struct GatewayReply;
}

namespace velmar::gateway::adapters::acp_server {

// The writer's last step, for an agent update (`update`, read out of the
// reply's parsed content) that reached the client of the session and turn
// in `accepted`. Starts the session's continuation task when one is due and
// none is active.
void observe_runtime_reply(const std::shared_ptr<const lib::AppState>& state, const schema::GatewayReply& reply,
                           const session_automation::AcceptedReply& accepted,
                           const session_automation::ObservedUpdate& update);

// The continuation task of one session key and generation: a cycle after
// each poll, until nothing is pending, the generation moves on, the
// provider session ends or the gateway state is gone. It holds the state
// only for a cycle (a continuation prompt's included).
boost::asio::awaitable<void> run_continuation(std::weak_ptr<const lib::AppState> state, std::string channel,
                                              std::uint64_t generation);

}  // namespace velmar::gateway::adapters::acp_server
