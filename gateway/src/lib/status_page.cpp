/*
 * Builds a small HTML page from a fixed head, rows computed per call and a fixed tail, and serves
 * it at the root path. Row values come from environment variables and pass through the escaper
 * before they reach the markup. The ACP flag is passed down from mounting to the rows.
 */
#include "gateway/src/lib/status_page.hpp"

#include "base/http/server.hpp"
#include "base/text/env.hpp"

namespace velmar::gateway::lib {
namespace {

// Ends inside an open dl element, which the tail closes first; only dt and dd pairs may go between
// the two.
constexpr std::string_view kPageHead = R"(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Tarkel runtime</title>
  <style>
  body { font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; background: #fafafa; color: #1a1a1a; margin: 0; padding: 48px 20px; }
  .card { max-width: 520px; margin: 0 auto; background: #fff; border: 1px solid #e5e5e5; border-radius: 12px; padding: 28px 32px; }
  h1 { font-size: 19px; margin: 0 0 6px; }
  .status { color: #16794a; font-weight: 600; font-size: 14px; }
  dl { display: grid; grid-template-columns: auto 1fr; gap: 6px 18px; margin: 20px 0 0; font-size: 14px; }
  dt { color: #6b6b6b; }
  dd { margin: 0; }
  .hint { margin-top: 22px; padding-top: 18px; border-top: 1px solid #eee; font-size: 13px; line-height: 1.5; color: #444; }
  </style>
</head>
<body>
  <div class="card">
    <h1>Tarkel runtime</h1>
    <p class="status">&#9679; Tarkel runtime is running</p>
    <dl>)";

constexpr std::string_view kPageTail = R"(</dl>
    <p class="hint">To add this runtime to a team, open its console, sign in with the admin password you started it with, and press Connect to Tarkel.</p>
  </div>
</body>
</html>
)";

// The term goes into the markup unescaped, so pass literals only; the value is escaped here.
void append_row(std::string& out, std::string_view term, std::string_view variable) {
  auto value = base::text::env_var(variable);
  if (!value || value->empty()) return;
  out += "<dt>";
  out += term;
  out += "</dt><dd>";
  out += html_escape(*value);
  out += "</dd>";
}

}  // namespace

// One pass over the input, so the ampersands it writes are not escaped again: "a<b" becomes
// "a&lt;b". Single quotes stay as they are, so the result does not suit a single-quoted attribute.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string status_rows(bool acp_mounted) {
  std::string rows;
  append_row(rows, "Runtime", "VELMAR_RUNTIME_LABEL");
  append_row(rows, "Version", "VELMAR_RUNTIME_VERSION");
  rows += acp_mounted ? "<dt>ACP</dt><dd>enabled</dd>" : "<dt>ACP</dt><dd>disabled</dd>";
  return rows;
}

std::string status_page(bool acp_mounted) {
  std::string page(kPageHead);
  page += status_rows(acp_mounted);
  page += kPageTail;
  return page;
}

void mount_status_page(base::http::Router& router, bool acp_mounted) {
  // The flag is copied into the handler and stays as it was at mounting, while the environment
  // variables are read again for each request.
  router.get("/", [acp_mounted](base::http::ServerRequest) -> boost::asio::awaitable<base::http::ServerResponse> {
    co_return base::http::ServerResponse::html(200, status_page(acp_mounted));
  });
}

}  // namespace velmar::gateway::lib
