/*
 * Registers three GET routes whose handlers answer from bytes held in the program. mount_chat_page
 * gives serve a getter and a content type; when a request arrives, the handler calls the getter
 * and asset copies the bytes into a fresh 200 response.
 */
#include "gateway/src/adapters/acp_chat/chat_page.hpp"

#include <string>

#include "gateway/src/adapters/acp_chat/assets.hpp"

namespace velmar::gateway::adapters::acp_chat {

namespace {

using base::http::ServerRequest;
using base::http::ServerResponse;

ServerResponse asset(std::string_view body, std::string_view content_type) {
  auto r = ServerResponse::empty(200);
  r.headers = {
      {"Content-Type", std::string(content_type)},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
  };
  r.body = std::string(body);
  return r;
}

// The handler keeps a function pointer and a string_view, not a copy of the text, so `type` must
// view storage that outlives the router, as the literals below do.
void serve(base::http::Router& router, std::string_view path, std::string_view (*body)(), std::string_view type) {
  router.get(std::string(path), [body, type](ServerRequest) -> boost::asio::awaitable<ServerResponse> {
    co_return asset(body(), type);
  });
}

}  // namespace

// The stored size sets the length, so no terminating zero is needed.
std::string_view page_html() { return {assets::kChatHtml, assets::kChatHtmlSize}; }
std::string_view page_js() { return {assets::kChatJs, assets::kChatJsSize}; }
std::string_view page_css() { return {assets::kChatCss, assets::kChatCssSize}; }

void mount_chat_page(base::http::Router& router) {
  serve(router, kPagePath, page_html, "text/html; charset=utf-8");
  serve(router, kScriptPath, page_js, "text/javascript; charset=utf-8");
  serve(router, kStylePath, page_css, "text/css; charset=utf-8");
}

}  // namespace velmar::gateway::adapters::acp_chat
