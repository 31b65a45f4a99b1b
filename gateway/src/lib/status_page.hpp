// The status page served at "/" while the runtime console does not take it.
#pragma once

#include <string>
#include <string_view>

namespace velmar::base::http {
class Router;
}

namespace velmar::gateway::lib {

// "&", "<", ">" and the double quote, in that order; nothing else.
std::string html_escape(std::string_view text);

// The Runtime and Version rows (VELMAR_RUNTIME_LABEL, VELMAR_RUNTIME_VERSION,
// each only when set and not empty, read at the call) and the ACP row.
std::string status_rows(bool acp_mounted);

// The whole page around `status_rows`.
std::string status_page(bool acp_mounted);

// GET "/": the page, built on every request.
void mount_status_page(base::http::Router& router, bool acp_mounted);

}  // namespace velmar::gateway::lib
