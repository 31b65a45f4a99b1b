// Conversation keys and agent session ids are handles that can be resumed, so
// log lines and error texts carry a short digest tag in their place. The tag
// itself is base/log's (`tag_id`); these are the session rules.
#pragma once

#include <string>
#include <string_view>

namespace velmar::core::acp {

// The prefixes of session ids: the ACP endpoint's and the server-made ones.
inline constexpr std::string_view kSessionIdPrefixes[] = {"acp_", "sess_"};

// "#" and the first 4 bytes of SHA-256(text) as 8 lower-case hex digits.
std::string hash_tag(std::string_view text);

// Splits at ":"; a part "acp_X" or "sess_X" (X not empty) becomes hash_tag(X);
// other parts stay; joined again with ":".
std::string redact_session_ids(std::string_view key);

}  // namespace velmar::core::acp
