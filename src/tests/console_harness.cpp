// `velmar run` as the shipped program starts it, for the console's browser
// and peer tests. It carries the shipped registrations; while those hold no
// "acp" registration with settings, a stand-in takes its place: it mounts a
// bare "/acp" and builds the endpoint's settings from the environment, as
// the real one does, so start-up takes its console branch.
//
//   velmar_console_harness CONFIG
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "base/async/signals.hpp"
#include "base/error/error.hpp"
#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "src/platform_registry.hpp"
#include "src/process_started.hpp"
#include "src/run.hpp"

namespace {

namespace asio = boost::asio;
using velmar::gateway::adapters::acp_server::AcpConfig;

velmar::gateway::lib::AcpRegistration stand_in_acp(std::filesystem::path home) {
  velmar::gateway::lib::AcpRegistration acp;
  acp.mount = [](velmar::base::http::Router& router,
                 const velmar::gateway::lib::RouteInputs&) -> std::optional<std::string> {
    router.get("/acp", [](velmar::base::http::ServerRequest) -> asio::awaitable<velmar::base::http::ServerResponse> {
      co_return velmar::base::http::ServerResponse::text(426, "a WebSocket endpoint");
    });
    return std::nullopt;
  };
  auto built = std::make_shared<std::shared_ptr<const AcpConfig>>();
  acp.settings = [home = std::move(home), built](const velmar::gateway::lib::AppState&) {
    if (!*built) {
      auto config = AcpConfig::from_env(home);
      if (config) *built = std::make_shared<const AcpConfig>(std::move(*config));
    }
    return *built;
  };
  return acp;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: velmar_console_harness CONFIG\n", stderr);
    return 2;
  }
  velmar::app::PROCESS_STARTED.set_if_unset();
  velmar::base::async::ignore_sigpipe();
  velmar::base::log::init();
  velmar::app::PlatformRegistry platforms = velmar::app::PlatformRegistry::instance();
  const auto* shipped = platforms.registrations().acp();
  if (!shipped || !shipped->mount || !shipped->settings) {
    const char* home = std::getenv("HOME");
    platforms.set_acp(stand_in_acp(home ? home : "."));
  }
  velmar::app::RunOptions options;
  options.platforms = &platforms;
  int status = 0;
  {
    velmar::base::async::Runtime runtime;
    try {
      runtime.block_on(velmar::app::run(argv[1], options));
    } catch (...) {
      std::fprintf(stderr, "Error: %s\n", velmar::base::error_from(std::current_exception()).one_line().c_str());
      status = 1;
    }
    runtime.shutdown();
  }
  return status;
}
