#include "src/handlers.hpp"

#include <fmt/format.h>

namespace velmar::app {

base::Error not_built(std::string_view name) { return base::Error(fmt::format("{} is not available in this build", name)); }

boost::asio::awaitable<void> run_broker(std::string) {
  throw not_built("run");
  co_return;
}

boost::asio::awaitable<void> run_setup(std::optional<std::string>) {
  throw not_built("setup");
  co_return;
}

boost::asio::awaitable<void> run_bridge(std::string, std::string, std::string) {
  throw not_built("agentcore-bridge");
  co_return;
}

boost::asio::awaitable<int> control_set(std::string, std::string, std::optional<std::string>) {
  throw not_built("set");
  co_return 1;
}

boost::asio::awaitable<int> control_get(std::string, std::optional<std::string>) {
  throw not_built("get");
  co_return 1;
}

boost::asio::awaitable<void> gmail_serve(std::string) {
  throw not_built("mcp gmail-native serve");
  co_return;
}

boost::asio::awaitable<void> gmail_login(std::string) {
  throw not_built("mcp gmail-native login");
  co_return;
}

}  // namespace velmar::app
