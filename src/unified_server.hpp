// The one HTTP listener of `velmar run`: "/health", "/statusz" and the
// routes of the webhook platforms of this build. It runs until the process
// ends; a bind failure is logged and the broker goes on without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/http/server.hpp"

namespace velmar::gateway::adapters::acp_server {
struct AcpConfig;
}
namespace velmar::gateway::adapters::runtime_console {
struct ConsoleContext;
}
namespace velmar::gateway::lib {
struct AppState;
class TrustedProxies;
}

namespace velmar::app {

// The "/statusz" body, keys in alphabetical order. `agent_processes` is the
// number of agent processes this broker started that are alive (the
// program's own count unless a test gives another).
class Statusz {
 public:
  using Count = std::function<std::uint64_t()>;
  explicit Statusz(Count agent_processes = {});
  std::string body() const;

 private:
  Count agent_processes_;
};

struct UnifiedSetup {
  std::string listen;  // GATEWAY_LISTEN, default "0.0.0.0:8080", used unchanged
  // The routes after "/health" and "/statusz": the webhook platforms', "/acp"
  // and "/", built by start-up over the shared gateway state.
  std::function<void(base::http::Router&)> mount_platform_routes;
  // The agent-process count of "/statusz"; the program's own when empty.
  Statusz::Count agent_processes;
  // The gateway state's one shutting-down flag; a fresh one when not given.
  std::shared_ptr<std::atomic<bool>> shutting_down;
  // "/chat" is among the routes: its address is logged once listening.
  bool chat_page = false;
};

// "http://" + the bound address (an unspecified one as its loopback, which
// reaches it from this machine) + `path`.
std::string page_url(std::string_view local_address, std::string_view path);

class UnifiedServer {
 public:
  // The gateway state's flag, set first when the shutdown signal was
  // received: webhook routes then answer 503 "shutting down"; "/", "/health"
  // and "/statusz" keep answering.
  std::shared_ptr<std::atomic<bool>> shutting_down;
  // The bound port once listening (0 before, or after a bind failure).
  std::atomic<std::uint16_t> port{0};

  std::unique_ptr<base::http::Server> server;
};

// The router of the unified server.
base::http::Router unified_router(std::shared_ptr<UnifiedServer> state, std::shared_ptr<Statusz> statusz,
                                  const std::function<void(base::http::Router&)>& mount_platform_routes);

// What the console, pairing and console page routes take: the endpoint's
// settings (null: none), the gateway state's after-sign-in hook and
// shutting-down flag, and the trusted proxies read now.
std::shared_ptr<const gateway::adapters::runtime_console::ConsoleContext> console_context(
    std::shared_ptr<const gateway::adapters::acp_server::AcpConfig> settings, const gateway::lib::AppState& state,
    const gateway::lib::TrustedProxies& trusted_proxies);

// The console branch of the routes: the pairing, console API and console
// page routers, in that order, and GET "/" with the console page. Warns once
// when `listen` is not a loopback address.
void mount_console(base::http::Router& routes,
                   std::shared_ptr<const gateway::adapters::runtime_console::ConsoleContext> context,
                   std::string_view listen);

// Logs "unified webhook server starting" and starts the serve task.
std::shared_ptr<UnifiedServer> start_unified_server(const boost::asio::any_io_executor& ex, UnifiedSetup setup);

}  // namespace velmar::app
