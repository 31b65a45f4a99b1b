// Replies to Teams: a new message activity in the reply's conversation,
// posted to the Bot Framework Connector at the service URL the webhook
// remembered, with a client-credentials token.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::teams {

class TeamsAdapter;

// Reactions, edits, deletes and topics are no messages of Teams: they return
// at once. Every other reply posts its text; failures are logged here.
boost::asio::awaitable<void> handle_reply(const schema::GatewayReply& reply, TeamsAdapter& adapter,
                                          lib::TeamsConversations& conversations);

// The conversation id as one path segment, as the Bot Framework's own
// client writes it: ASCII letters, digits and "-_.!~*'()" kept, every other
// byte "%" and two upper-case hex digits.
std::string conversation_segment(std::string_view id);

}  // namespace velmar::gateway::adapters::teams
