#include "src/unified_server.hpp"

#include <chrono>

#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/net/address.hpp"
#include "core/src/acp/connection.hpp"
#include "gateway/src/adapters/acp_server/connection.hpp"
#include "gateway/src/adapters/acp_server/registries.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "gateway/src/adapters/runtime_console/context.hpp"
#include "gateway/src/adapters/runtime_console/routes.hpp"
#include "gateway/src/adapters/runtime_console_ui/console_ui.hpp"
#include "gateway/src/adapters/runtime_pairing/routes.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "src/log_detail.hpp"
#include "src/process_started.hpp"

namespace velmar::app {

using detail::kTarget;

namespace {

using base::log::kv;
namespace http = base::http;

}  // namespace

Statusz::Statusz(Count agent_processes)
    : agent_processes_(agent_processes ? std::move(agent_processes) : Count(core::acp::live_agent_processes)) {}

std::string Statusz::body() const {
  const auto started = PROCESS_STARTED.get();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  boost::json::object o;
  o["acp_connections"] = gateway::adapters::acp_server::ACP_ACTIVE_CONNECTIONS.load();
  o["agent_processes"] = agent_processes_();
  o["status"] = "ok";
  o["uptime_seconds"] = static_cast<std::uint64_t>(uptime.count() < 0 ? 0 : uptime.count());
  return boost::json::serialize(o);
}

http::Router unified_router(std::shared_ptr<UnifiedServer> state, std::shared_ptr<Statusz> statusz,
                            const std::function<void(http::Router&)>& mount_platform_routes) {
  (void)state;
  http::Router router;
  router.get("/health", [](http::ServerRequest) -> boost::asio::awaitable<http::ServerResponse> {
    co_return http::ServerResponse::text(200, "ok");
  });
  router.get("/statusz", [statusz](http::ServerRequest) -> boost::asio::awaitable<http::ServerResponse> {
    co_return http::ServerResponse::json(200, statusz->body());
  });
  if (mount_platform_routes) mount_platform_routes(router);
  return router;
}

std::shared_ptr<const gateway::adapters::runtime_console::ConsoleContext> console_context(
    std::shared_ptr<const gateway::adapters::acp_server::AcpConfig> settings, const gateway::lib::AppState& state,
    const gateway::lib::TrustedProxies& trusted_proxies) {
  namespace rc = gateway::adapters::runtime_console;
  auto context = std::make_shared<rc::ConsoleContext>();
  if (settings) {
    context->console = settings->console;
    context->credentials = settings->credentials;
    context->login_command = settings->login_command;
    context->status.auth_command = settings->auth_command;
    context->status.auth_file = settings->auth_file;
    context->jobs = settings->jobs;
  }
  context->after_signin = state.cleanup_hook;
  if (auto flag = state.shutting_down) context->shutting_down = [flag] { return flag->load(); };
  context->trusted_proxies = trusted_proxies;
  return context;
}

void mount_console(http::Router& routes,
                   std::shared_ptr<const gateway::adapters::runtime_console::ConsoleContext> context,
                   std::string_view listen) {
  routes.merge(gateway::adapters::runtime_pairing::routes(context));
  routes.merge(gateway::adapters::runtime_console::routes(context));
  routes.merge(gateway::adapters::runtime_console_ui::routes(context));
  gateway::adapters::runtime_console_ui::mount_root_page(routes);
  if (!gateway::adapters::acp_server::bind_is_loopback(listen)) {
    VLOG_WARN(kTarget,
              "runtime console and pairing routes are served over plain HTTP on a non-loopback address; put a "
              "TLS-terminating proxy in front",
              kv("listen", std::string(listen)));
  }
}

std::string page_url(std::string_view local_address, std::string_view path) {
  std::string host(local_address);
  if (host.starts_with("0.0.0.0:")) host.replace(0, 7, "127.0.0.1");
  if (host.starts_with("[::]:")) host.replace(0, 4, "[::1]");
  return "http://" + host + std::string(path);
}

std::shared_ptr<UnifiedServer> start_unified_server(const boost::asio::any_io_executor& ex, UnifiedSetup setup) {
  auto state = std::make_shared<UnifiedServer>();
  state->shutting_down = setup.shutting_down ? setup.shutting_down : std::make_shared<std::atomic<bool>>(false);
  auto statusz = std::make_shared<Statusz>(setup.agent_processes);
  VLOG_INFO(kTarget, "unified webhook server starting", kv("addr", setup.listen));
  // "/acp" is the one WebSocket route: its messages may be somewhat over
  // the endpoint's 8 MiB frame limit, so that the endpoint sees and refuses them.
  http::ServerOptions options;
  options.websocket.max_message_bytes = gateway::adapters::acp_server::kWebSocketMessageLimit;
  state->server =
      std::make_unique<http::Server>(ex, unified_router(state, statusz, setup.mount_platform_routes), options);
  auto serve = [](std::shared_ptr<UnifiedServer> st, std::string listen, bool chat) -> boost::asio::awaitable<void> {
    try {
      co_await st->server->bind(base::net::parse_listen_address(listen));
    } catch (...) {
      VLOG_ERROR(kTarget, "unified webhook server bind failed", kv("addr", listen),
                 kv("error", base::error_from(std::current_exception()).one_line()));
      co_return;
    }
    st->port.store(st->server->port());
    VLOG_INFO(kTarget, "unified webhook server listening", kv("addr", st->server->local_address()));
    st->server->start();
    if (chat) VLOG_INFO(kTarget, "chat page: open " + page_url(st->server->local_address(), "/chat") + " in a browser");
  };
  base::async::spawn(ex, serve(state, setup.listen, setup.chat_page), "unified server");
  return state;
}

}  // namespace velmar::app
