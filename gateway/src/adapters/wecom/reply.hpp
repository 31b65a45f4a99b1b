// WeCom reply delivery: direct sends in 2,048-byte pieces, and for replies
// that carry a request id a pending reply (an optional placeholder, edits that
// replace its text, a debounce task that sends the final text).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/adapters/wecom/api.hpp"

namespace velmar::gateway::adapters::wecom {

// The user a channel id writes to: the text after its last ":".
std::string to_user_of(std::string_view channel_id);

// Recalls the placeholder (when there is one), then sends `text` in pieces.
// Logs its failures; never throws.
boost::asio::awaitable<void> flush_thinking(std::shared_ptr<base::http::Client> client,
                                            std::shared_ptr<WecomTokenCache> cache, std::string corp_id,
                                            base::log::Secret secret, std::string agent_id, std::string to_user,
                                            std::optional<std::string> thinking_msg_id, std::string text);

}  // namespace velmar::gateway::adapters::wecom
