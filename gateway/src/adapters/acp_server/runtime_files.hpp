// The steering prompt check and receipt text, and what the credential files
// say about the agent's sign-in. The file functions block: callers on an
// asynchronous worker run them on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "gateway/src/adapters/runtime_login/status.hpp"

namespace velmar::gateway::adapters::acp_server {

struct AcpConfig;

using runtime_login::auth_files_present;
using runtime_login::read_auth_json;

// The params' "prompt" when it is a non-empty array of acceptable blocks: a
// "text" block with a character other than white space, or a
// "resource_link" with a text "name" and a "uri" beginning "file:///" in
// either case. Null otherwise; the result points into `params`.
const boost::json::array* steering_prompt(const boost::json::value* params);

// The "text" of the first block that has a text "text"; empty without one.
std::string_view steering_receipt_text(const boost::json::array& blocks);

// The "expiresAt" text of the first credential file entry that settles it:
// a pointer entry with a non-empty string (no expiry: nullopt), or a plain
// JSON file with a text "expiresAt" (returned unparsed). Nullopt without
// settings or an `auth_file`.
std::optional<std::string> runtime_credential_expires_at(const AcpConfig* settings);

}  // namespace velmar::gateway::adapters::acp_server
