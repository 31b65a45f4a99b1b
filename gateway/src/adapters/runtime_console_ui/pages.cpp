// The root page, the two assets, the security headers and the router.
#include "gateway/src/adapters/runtime_console/guards.hpp"
#include "gateway/src/adapters/runtime_console_ui/assets.hpp"
#include "gateway/src/adapters/runtime_console_ui/console_ui.hpp"
#include "gateway/src/lib/status_page.hpp"

namespace velmar::gateway::adapters::runtime_console_ui {

namespace {

constexpr std::string_view kRowsMark = "{{status_rows}}";

ServerResponse asset(std::string_view text, std::string_view content_type) {
  auto r = ServerResponse::empty(200);
  r.body = std::string(text);
  runtime_console::set_header(r, "content-type", std::string(content_type));
  security_headers(r);
  return r;
}

boost::asio::awaitable<ServerResponse> serve_asset(ContextPtr context, bool css) {
  if (context && context->stopping()) co_return runtime_console::shutting_down_response();
  if (css) co_return asset(console_css(), "text/css; charset=utf-8");
  co_return asset(console_js(), "text/javascript; charset=utf-8");
}

}  // namespace

void security_headers(ServerResponse& response) { runtime_console::no_store(response); }

std::string_view page_template() { return {assets::kConsoleHtml, assets::kConsoleHtmlSize}; }
std::string_view console_js() { return {assets::kConsoleJs, assets::kConsoleJsSize}; }
std::string_view console_css() { return {assets::kConsoleCss, assets::kConsoleCssSize}; }

std::string root_page() {
  std::string page(page_template());
  const std::string rows = lib::status_rows(true);
  for (std::size_t at = page.find(kRowsMark); at != std::string::npos; at = page.find(kRowsMark, at + rows.size())) {
    page.replace(at, kRowsMark.size(), rows);
  }
  return page;
}

void mount_root_page(base::http::Router& router) {
  router.get("/", [](ServerRequest) -> boost::asio::awaitable<ServerResponse> {
    auto r = ServerResponse::html(200, root_page());
    security_headers(r);
    co_return r;
  });
}

base::http::Router routes(ContextPtr context) { return routes(std::move(context), SigninSlot::process(), UiTimings{}); }

base::http::Router routes(ContextPtr context, SigninSlot& slot, UiTimings timings) {
  base::http::RouteOptions options;
  options.body_limit = runtime_console::kBodyLimit;
  base::http::Router r;
  r.get("/_velmar/console/assets/console.js", [context](ServerRequest) { return serve_asset(context, false); },
        options);
  r.get("/_velmar/console/assets/console.css", [context](ServerRequest) { return serve_asset(context, true); },
        options);
  r.post(
      "/_velmar/console/signin/start",
      [context, &slot](ServerRequest request) { return signin_start(context, slot, std::move(request)); }, options);
  r.get(
      "/_velmar/console/signin/events",
      [context, &slot, timings](ServerRequest request) {
        return signin_events(context, slot, timings, std::move(request));
      },
      options);
  r.post(
      "/_velmar/console/signin/input",
      [context, &slot](ServerRequest request) { return signin_input(context, slot, std::move(request)); }, options);
  r.post(
      "/_velmar/console/signin/cancel",
      [context, &slot](ServerRequest request) { return signin_cancel(context, slot, std::move(request)); }, options);
  r.get(
      "/_velmar/console/tools", [context](ServerRequest request) { return tools(context, std::move(request)); },
      options);
  return r;
}

}  // namespace velmar::gateway::adapters::runtime_console_ui
