#include "src/platform_registry.hpp"

#include "core/src/gateway/client.hpp"
#include <limits>

#include "core/src/slack/adapter.hpp"
#include "core/src/slack/socket_mode.hpp"
#include "core/src/trust/multibot_cache.hpp"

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

namespace {

std::chrono::seconds session_ttl(const core::config::Config& cfg) {
  constexpr std::uint64_t kMaxHours = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 3600u;
  const std::uint64_t hours = std::min<std::uint64_t>(cfg.pool.session_ttl_hours, kMaxHours);
  return std::chrono::seconds(static_cast<std::int64_t>(hours * 3600u));
}

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

core::chat::ChatAdapterPtr make_slack(const core::config::Config& cfg, const PlatformBuildInputs& in) {
  const auto& s = *cfg.slack;
  return core::slack::SlackAdapter::create(in.executor, s.bot_token, session_ttl(cfg), s.assistant_mode, *in.multibot,
                                           s.streaming);
}

boost::asio::awaitable<void> run_slack(PlatformTaskInputs in) {
  const auto& s = *in.config->slack;
  auto settings = std::make_shared<core::slack::SlackSettings>();
  settings->allowed_channels = as_set(s.allowed_channels);
  settings->allowed_users = as_set(s.allowed_users);
  settings->trusted_bot_ids = as_set(s.trusted_bot_ids);
  settings->allow_all_channels = s.allow_all_channels.value_or(s.allowed_channels.empty());
  settings->allow_all_users = s.allow_all_users.value_or(s.allowed_users.empty());
  settings->allow_bot_messages = s.allow_bot_messages;
  settings->allow_user_messages = s.allow_user_messages;
  settings->max_bot_turns = s.max_bot_turns;
  settings->stt = in.config->stt;
  core::slack::SlackServices services;
  services.adapter = std::dynamic_pointer_cast<core::slack::SlackAdapter>(in.adapter);
  services.router = std::move(in.router);
  services.dispatcher = std::move(in.dispatcher);
  services.thread_registry = std::move(in.thread_registry);
  services.settings = std::move(settings);
  core::slack::SlackRunInputs run{s.app_token, std::move(services), std::move(in.shutdown)};
  co_await core::slack::run_slack_adapter(std::move(run));
}

}  // namespace

PlatformRegistry& PlatformRegistry::instance() {
  static PlatformRegistry registry = [] {
    PlatformRegistry r;
    r.add("gateway", PlatformParts{[](const core::config::Config&, const PlatformBuildInputs&) { return core::chat::ChatAdapterPtr(); },
                                   run_gateway});
    r.add("slack", PlatformParts{make_slack, run_slack});
    return r;
  }();
  return registry;
}

}  // namespace velmar::app
