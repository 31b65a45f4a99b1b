#include "src/platform_registry.hpp"

#include "core/src/gateway/client.hpp"

namespace velmar::app {
namespace {

// The remote gateway client. Each connection builds its own GatewayAdapter,
// so there is no adapter object up front.
boost::asio::awaitable<void> run_gateway(PlatformTaskInputs in) {
  auto params = core::gateway::GatewayParams::from_config(*in.config->gateway, in.config->stt);
  co_await core::gateway::run_gateway_adapter(std::move(params), std::move(in.shutdown), std::move(in.dispatcher),
                                              std::move(in.router));
}

}  // namespace

PlatformRegistry& PlatformRegistry::instance() {
  static PlatformRegistry registry = [] {
    PlatformRegistry r;
    r.add("gateway", PlatformParts{[](const core::config::Config&) { return core::chat::ChatAdapterPtr(); },
                                   run_gateway});
    return r;
  }();
  return registry;
}

}  // namespace velmar::app
