// Slack's text forms: markdown to mrkdwn (the plain fallback of a message),
// the markdown blocks that carry the unconverted text, the errors that mean
// Slack refused the blocks, and emoji short names. Pure; never fail.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "base/error/error.hpp"

namespace velmar::core::slack {

std::string markdown_to_mrkdwn(std::string_view text);
// One {"type":"markdown","text":…} block per piece of at most 11900 bytes.
boost::json::array build_markdown_blocks(std::string_view text);
// The part after the last ": " of the top-level message is "invalid_blocks"
// or "msg_blocks_too_long".
bool is_block_payload_rejected(const base::Error& error);
bool is_block_payload_rejected(std::string_view message);
// "grey_question" for anything outside the table.
std::string_view unicode_to_slack_emoji(std::string_view emoji);

}  // namespace velmar::core::slack
