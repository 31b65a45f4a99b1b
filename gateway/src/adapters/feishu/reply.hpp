// Replies of the broker core delivered to Feishu: the command routes the
// reply to a send (posts, split at the message limit, or a streaming card),
// an edit of a post or of the card that replaced it, a delete, or a
// reaction. Failures are logged and, for a reply with a request id,
// reported in its GatewayResponse; nothing propagates to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/adapters/feishu/edits.hpp"
#include "gateway/src/adapters/feishu_card/cardkit.hpp"
#include "gateway/src/adapters/feishu_card/reaper.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::feishu {

class FeishuAdapter;

// Delivers one reply; the reply and the adapter are borrowed until it ends.
boost::asio::awaitable<void> handle_reply(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                          EventSender events);

// 4 to 128 bytes, "om_" first, only ASCII letters, digits and "_".
bool is_valid_feishu_message_id(std::string_view id);

// The adapter's tenant token, or the text of why none could be had (what
// the card reaper's getter gives).
boost::asio::awaitable<feishu_card::TokenResult> token_result(const FeishuAdapter& adapter);

// PUT the card's markdown element (fences around single tables removed)
// with `sequence`; the answer classified as "update_content".
boost::asio::awaitable<feishu_card::CardOutcome> update_card_stream(const feishu_card::OpenApi& api,
                                                                    const base::log::Secret& token,
                                                                    std::string_view card_id, std::string_view text,
                                                                    std::uint64_t sequence);

// An edited post replaced by a streaming card registered under the post's
// id, the post recalled; when the card cannot be made or sent, the post is
// edited in place instead (promote_fallback_post). Both answer the reply's
// request id.
boost::asio::awaitable<void> promote_and_respond(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                                 EventSender events);
boost::asio::awaitable<void> promote_fallback_post(const schema::GatewayReply& reply, const FeishuAdapter& adapter,
                                                   EventSender events);

}  // namespace velmar::gateway::adapters::feishu
