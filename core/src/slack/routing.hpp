// Whether an Events API event reaches the agent: the bot rules, bot turns,
// mentions, direct messages and thread participation. An accepted event runs
// handle_message on a task of its own, which the routing does not wait for.
#pragma once

#include <boost/json/value.hpp>

#include "core/src/slack/adapter.hpp"
#include "core/src/slack/context.hpp"

namespace velmar::core::slack {

// Called by the routing task for each "events_api" envelope, one at a time in
// arrival order. Never fails.
Task<void> route_slack_event(SlackRoutingContext& ctx, const boost::json::value& envelope);

}  // namespace velmar::core::slack
