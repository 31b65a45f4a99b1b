// The draft a create_draft call stores: a plain-text MIME message (no From,
// Date or Message-ID: Gmail adds them) whose header values cannot carry
// another header line, and the drafts request body that holds it. Pure
// functions; nothing here sends mail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error/error.hpp"

namespace velmar::mcp::native::gmail {

// The addresses trimmed and joined by ", " (empty for none). Throws
// base::Error "invalid email address {q}" (empty, no "@", over 320 bytes) or
// the header-injection error.
std::string join_addresses(const std::vector<std::string>& addresses);

// The message: headers in their fixed order, a blank line, the body in
// base64 lines of 76. Throws base::Error for a bad address, or a subject or
// Message-ID holding NUL, CR or LF.
std::string build_mime(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                       const std::vector<std::string>& bcc, std::string_view subject, std::string_view body,
                       const std::optional<std::string>& message_id);

// {"message": {"raw": unpadded URL-safe base64 of the message, "threadId"
// when replying within a thread}}.
boost::json::object draft_request_body(std::string_view message, const std::optional<std::string>& thread_id);

}  // namespace velmar::mcp::native::gmail
