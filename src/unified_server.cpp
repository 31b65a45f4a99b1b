#include "src/unified_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/net/address.hpp"
#include "core/src/acp/protocol.hpp"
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

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

// Reads a small /proc file whole; empty when it cannot be read.
std::string read_small(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) break;
  }
  ::close(fd);
  return text;
}

}  // namespace

std::uint64_t count_agent_processes(const std::filesystem::path& proc) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc, ec);
  if (ec) return 0;
  std::uint64_t n = 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!all_digits(name)) continue;
    const std::string cmdline = core::acp::lossy_utf8(read_small(entry.path() / "cmdline"));
    if (cmdline.find("claude-agent-acp") != std::string::npos) ++n;
  }
  return n;
}

std::string Statusz::body() {
  std::uint64_t processes;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!have_ || now - taken_ >= std::chrono::seconds(1)) {
      processes_ = count_agent_processes(proc_);
      taken_ = now;
      have_ = true;
    }
    processes = processes_;
  }
  const auto started = PROCESS_STARTED.get();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  boost::json::object o;
  o["acp_connections"] = gateway::adapters::acp_server::ACP_ACTIVE_CONNECTIONS.load();
  o["agent_processes"] = processes;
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
    // The /proc scan and the mutex around it would hold the connection's
    // worker; they run on the blocking pool instead.
    std::shared_ptr<Statusz> st = statusz;
    auto take = [st] { return st->body(); };
    std::string body = co_await base::async::run_blocking(std::move(take));
    co_return http::ServerResponse::json(200, std::move(body));
  });
  if (mount_platform_routes) mount_platform_routes(router);
  return router;
}

std::shared_ptr<const gateway::adapters::runtime_console::ConsoleContext> console_context(
    std::shared_ptr<const gateway::adapters::acp_server::AcpConfig> settings, const gateway::lib::AppState& state) {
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
  context->trusted_proxies =
      settings ? settings->trusted_proxies : gateway::adapters::runtime_credentials::TrustedProxies::from_env();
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

std::shared_ptr<UnifiedServer> start_unified_server(const boost::asio::any_io_executor& ex, UnifiedSetup setup) {
  auto state = std::make_shared<UnifiedServer>();
  state->shutting_down = setup.shutting_down ? setup.shutting_down : std::make_shared<std::atomic<bool>>(false);
  auto statusz = std::make_shared<Statusz>(setup.proc);
  VLOG_INFO(kTarget, "unified webhook server starting", kv("addr", setup.listen));
  // "/acp" is the one WebSocket route: its messages may be somewhat over
  // the endpoint's 8 MiB frame limit, so that the endpoint sees and refuses them.
  http::ServerOptions options;
  options.websocket.max_message_bytes = gateway::adapters::acp_server::kWebSocketMessageLimit;
  state->server =
      std::make_unique<http::Server>(ex, unified_router(state, statusz, setup.mount_platform_routes), options);
  auto serve = [](std::shared_ptr<UnifiedServer> st, std::string listen) -> boost::asio::awaitable<void> {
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
  };
  base::async::spawn(ex, serve(state, setup.listen), "unified server");
  return state;
}

}  // namespace velmar::app
