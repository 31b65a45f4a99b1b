// The chat page: one static document, its script and its stylesheet, served
// by the broker itself beside "/acp" and talking ACP to it over the same
// WebSocket like any client. Nothing is read from disk and nothing is
// fetched from elsewhere.
#pragma once

#include <string_view>

#include "base/http/server.hpp"

namespace velmar::gateway::adapters::acp_chat {

inline constexpr std::string_view kPagePath = "/chat";
inline constexpr std::string_view kScriptPath = "/chat/chat.js";
inline constexpr std::string_view kStylePath = "/chat/chat.css";

// Every answer of the three routes carries it: scripts and styles from this
// origin only, connections (the WebSocket) to this origin only, no frames,
// no forms, no base element, and no HTML built from strings (Trusted Types).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; require-trusted-types-for 'script'; "
    "trusted-types 'none'";

std::string_view page_html();
std::string_view page_js();
std::string_view page_css();

// GET "/chat", "/chat/chat.js" and "/chat/chat.css", each with
// Cache-Control: no-store and the policy above.
void mount_chat_page(base::http::Router& router);

}  // namespace velmar::gateway::adapters::acp_chat
