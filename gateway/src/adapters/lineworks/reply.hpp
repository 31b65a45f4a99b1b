// LINE WORKS replies: one Flex message rendered from the reply's Markdown
// when rich messages are on, else (or when the Flex send fails) text
// messages of at most 10,000 characters; every send with the service
// account's token and one retry after a 401.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http/client.hpp"
#include "gateway/src/adapters/lineworks/adapter.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::lineworks {

// The longest text sent as one message, and offered as Flex, in characters.
inline constexpr std::size_t kMessageChars = 10'000;

// "{api_base}/bots/{bot}/users/{id}/messages" for a target "user:{id}",
// else "{api_base}/bots/{bot}/channels/{target}/messages".
std::string send_endpoint(std::string_view api_base, std::string_view bot_id, std::string_view target);

// Chunks of exactly `limit` Unicode scalar values but the last; no word or
// line boundary is sought. The empty text gives none.
std::vector<std::string> split_text(std::string_view text, std::size_t limit);

// POSTs `json` to `endpoint` with the adapter's token through `client`;
// after a 401 the token is dropped and the request made once more. True on
// 2xx; every failure logged once here.
boost::asio::awaitable<bool> send_body(base::http::Client& client, LineWorksAdapter& adapter, std::string endpoint,
                                       std::string json);

// Delivers the reply on the shared client; true when all of it went out.
// Reaction, edit, delete and topic commands are ignored (false).
boost::asio::awaitable<bool> dispatch_lineworks_reply(base::http::Client& client, LineWorksAdapter& adapter,
                                                      const schema::GatewayReply& reply);

}  // namespace velmar::gateway::adapters::lineworks
