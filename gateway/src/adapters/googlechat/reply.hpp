// Replies to Google Chat: new messages in the reply's space and thread (a
// long text split into several), in-place edits of the app's own messages,
// nothing for reactions and topics, and log lines only without a token.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/async/broadcast.hpp"
#include "base/http/client.hpp"
#include "base/log/redact.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::googlechat {

class GoogleChatAdapter;

using EventSender = std::shared_ptr<base::async::BroadcastChannel<std::string>>;

// The reply's command decides: reactions and topics do nothing, an edit goes
// to edit_message, anything else is sent. A reply with a request id is
// answered with a GatewayResponse on `event_tx`.
boost::asio::awaitable<void> handle_reply(GoogleChatAdapter& adapter, const schema::GatewayReply& reply,
                                          EventSender event_tx);

// PATCHes the message `reply_to` names with the converted text; acts only on
// "spaces/{s}/messages/{m}" (each a run of ASCII letters, digits, "-", "_"
// and "." other than "." and ".."), anything else is skipped unsent.
boost::asio::awaitable<void> edit_message(GoogleChatAdapter& adapter, const schema::GatewayReply& reply);

// Whether `name` is a message's resource name that an edit may address.
bool is_message_name(std::string_view name);

// The new message's resource name, or the error text ("request error: {}",
// "send failed: {status} {body}", "missing message name in response").
struct SendOutcome {
  std::optional<std::string> name;
  std::string error;
};
boost::asio::awaitable<SendOutcome> send_message(GoogleChatAdapter& adapter, const base::log::Secret& token,
                                                 std::string_view space, std::optional<std::string> thread,
                                                 std::string_view text);

}  // namespace velmar::gateway::adapters::googlechat
