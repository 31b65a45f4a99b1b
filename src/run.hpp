// `velmar run`: the broker's start-up sequence, its waiting and its orderly
// shutdown. One coroutine on the start-up task owns every service it builds.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/time/clock.hpp"
#include "core/src/config/loader.hpp"
#include "mcp/src/mcp/runtime.hpp"
#include "src/platform_registry.hpp"

namespace velmar::app {

// Test seams; the shipped program uses the defaults.
struct RunOptions {
  const PlatformRegistry* platforms = &PlatformRegistry::instance();
  // How the configuration text is fetched (https, http, s3).
  std::optional<core::config::Fetchers> fetchers;
  // Period of the idle-cleanup task.
  std::chrono::milliseconds idle_cleanup_period{60'000};
  // The clock the cron scheduler reads.
  const base::time::Clock* cron_clock = &base::time::real_clock();
  // Called once start-up is complete and the signal wait begins.
  std::function<void()> on_waiting;
  // The MCP runtime's seams (clock, CA file) for the facade.
  mcp::mcp::RuntimeOptions mcp_runtime;
};

// Returns when the broker has shut down in order (status 0); throws the
// start-up failure (status 1).
boost::asio::awaitable<void> run(std::string config_source, RunOptions options);

}  // namespace velmar::app
