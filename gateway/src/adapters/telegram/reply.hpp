// Telegram reply delivery: one reply of the unified adapter carried to a
// chat through the Bot API (messages in chunks or as one rich message,
// edits and streaming drafts, reactions, forum topics). Never fails towards
// its caller; every outcome ends in the log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/broadcast.hpp"
#include "gateway/src/adapters/telegram/media.hpp"
#include "gateway/src/lib/registration.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::telegram {

using EventSender = std::shared_ptr<base::async::BroadcastChannel<std::string>>;

// The reply is borrowed until the call completes; the reaction state is
// shared with the unified adapter.
boost::asio::awaitable<void> handle_reply(BotApi api, const schema::GatewayReply& reply, EventSender events,
                                          std::shared_ptr<lib::ReactionMap> reactions, bool rich_messages);

// sendRichMessage with {"markdown": text}: nullopt on success, else the
// client's error text, the decoding error's text, or the description.
boost::asio::awaitable<std::optional<std::string>> send_rich_message(BotApi api, std::string chat_id,
                                                                     std::optional<std::string> thread_id,
                                                                     std::string text);
// sendRichMessageDraft: the text under "html" when it holds "<tg-", else
// under "markdown".
boost::asio::awaitable<std::optional<std::string>> send_rich_message_draft(BotApi api, std::string chat_id,
                                                                           std::optional<std::string> thread_id,
                                                                           std::int64_t draft_id, std::string text);

}  // namespace velmar::gateway::adapters::telegram
