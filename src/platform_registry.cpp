/*
 * Fills the process-wide registry with the platforms this program contains and holds the
 * connection tasks of the chat ones. For Slack and Discord a factory first builds the adapter,
 * which comes back in the task inputs as a base handle and is cast to its concrete type. The
 * remote gateway has a task but no adapter. Webhook platforms and "/acp" add registrations instead
 * of tasks. Each task takes its inputs by value, so its coroutine frame keeps the configuration
 * and shared handles alive while it waits.
 */
#include "src/platform_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "core/src/gateway/client.hpp"
#include <limits>

#include "core/src/media/media_ops.hpp"
#include "core/src/slack/adapter.hpp"
#include "core/src/slack/socket_mode.hpp"
#include "core/src/trust/multibot_cache.hpp"
#include <fmt/format.h>

#include "core/src/adapter/router.hpp"
#include "core/src/discord/adapter.hpp"
#include "core/src/discord/gateway.hpp"
#include "core/src/discord/handler.hpp"
#include "core/src/dispatch/ambient.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "src/cli.hpp"
#include "src/trust_assembly.hpp"
#include "gateway/src/adapters/acp_server/registration.hpp"
#include "gateway/src/adapters/acp_server/registries.hpp"
#include "gateway/src/adapters/feishu/registration.hpp"
#include "gateway/src/adapters/googlechat/registration.hpp"
#include "gateway/src/adapters/teams/registration.hpp"
#include "gateway/src/adapters/telegram/registration.hpp"
#include "gateway/src/adapters/wecom/registration.hpp"
#include "gateway/src/lib/acp_registries.hpp"
#include "src/unified_adapter.hpp"

namespace velmar::app {
namespace {

// The remote gateway client. Each connection builds its own GatewayAdapter,
// so there is no adapter object up front.
boost::asio::awaitable<void> run_gateway(PlatformTaskInputs in) {
  // The [gateway] section must be present, since it is dereferenced here; a caller starts this
  // task only for a configuration that has one.
  auto params = core::gateway::GatewayParams::from_config(*in.config->gateway, in.config->stt);
  params.filestore = std::move(in.filestore);
  co_await core::gateway::run_gateway_adapter(std::move(params), std::move(in.shutdown), std::move(in.dispatcher),
                                              std::move(in.router));
}

}  // namespace

namespace {

// Turns the configured hours into seconds without overflow. The cap is the largest hour count
// whose product with 3600 still fits a signed 64-bit integer, so a huge setting becomes a very
// long lifetime instead of a negative one. 24 hours give 86400 seconds.
std::chrono::seconds session_ttl(const core::config::Config& cfg) {
  constexpr std::uint64_t kMaxHours = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 3600u;
  const std::uint64_t hours = std::min<std::uint64_t>(cfg.pool.session_ttl_hours, kMaxHours);
  return std::chrono::seconds(static_cast<std::int64_t>(hours * 3600u));
}

// Duplicate entries collapse, and the order of the configured list is lost.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Must run after the multibot cache is loaded, because the adapter takes the cache by
// dereferencing the handle. The [slack] section must be present as well.
core::chat::ChatAdapterPtr make_slack(const AdapterInputs& in) {
  const auto& s = *in.config.slack;
  return core::slack::SlackAdapter::create(in.executor, s.bot_token, session_ttl(in.config), s.assistant_mode, *in.multibot,
                                           s.streaming);
}

boost::asio::awaitable<void> run_slack(PlatformTaskInputs in) {
  // This reference points into the configuration that the parameter holds. It stays valid across
  // the co_await below because in.config, unlike other members, is never moved from.
  const auto& s = *in.config->slack;
  auto settings = std::make_shared<core::slack::SlackSettings>();
  settings->allowed_channels = as_set(s.allowed_channels);
  settings->allowed_users = as_set(s.allowed_users);
  settings->trusted_bot_ids = as_set(s.trusted_bot_ids);
  // An explicit setting wins. When it is unset, an empty list means everyone is allowed and a
  // non-empty list restricts: no channels listed gives true, one listed channel gives false. The
  // users line below follows the same rule.
  settings->allow_all_channels = s.allow_all_channels.value_or(s.allowed_channels.empty());
  settings->allow_all_users = s.allow_all_users.value_or(s.allowed_users.empty());
  settings->allow_bot_messages = s.allow_bot_messages;
  settings->allow_user_messages = s.allow_user_messages;
  settings->max_bot_turns = s.max_bot_turns;
  settings->stt = in.config->stt;
  core::slack::SlackServices services;
  // The registry hands adapters around as the base type, while the Slack services need the
  // concrete one that make_slack created.
  services.adapter = std::dynamic_pointer_cast<core::slack::SlackAdapter>(in.adapter);
  services.router = std::move(in.router);
  services.dispatcher = std::move(in.dispatcher);
  services.thread_registry = std::move(in.threads);
  services.settings = std::move(settings);
  services.media = core::media::default_media_ops();
  services.filestore = std::move(in.filestore);
  core::slack::SlackRunInputs run{s.app_token, std::move(services), std::move(in.shutdown)};
  co_await core::slack::run_slack_adapter(std::move(run));
}

}  // namespace

namespace {

namespace discord = core::discord;

// One REST client per process: the adapter built here is the one the
// gateway client and the handler share.
core::chat::ChatAdapterPtr make_discord_adapter(const AdapterInputs& in) {
  discord::RestOptions options;
  options.user_agent = fmt::format("DiscordBot (velmar, {})", kVersion);
  auto rest = std::make_shared<discord::RestClient>(in.executor, in.config.discord->bot_token, std::move(options));
  // The role IDs arrive already parsed in the inputs, so the configured list is not read again
  // here.
  return std::make_shared<discord::DiscordAdapter>(std::move(rest), discord::allowed_role_list(in.discord_role_ids));
}

boost::asio::awaitable<void> run_discord(PlatformTaskInputs in) {
  // The cast yields null both for a missing adapter and for one of another type, so the check
  // below covers the two cases together.
  auto adapter = std::dynamic_pointer_cast<discord::DiscordAdapter>(in.adapter);
  // The checks run before anything is dereferenced. In a coroutine the exception reaches whoever
  // awaits the task, not the code that merely created it.
  if (!adapter || !in.config || !in.config->discord || !in.discord) {
    throw base::Error("the Discord task was started without its adapter or settings");
  }
  const auto& cfg = *in.config;
  const auto& d = *cfg.discord;
  discord::HandlerInputs h;
  h.settings.stt = cfg.stt;
  h.settings.session_ttl = session_ttl(cfg);
  // The ID sets come from the task inputs, where they are already numbers; the remaining settings
  // are read from the configuration.
  h.settings.allowed_channels = in.discord->channels;
  h.settings.allowed_users = in.discord->users;
  h.settings.trusted_bot_ids = in.discord->trusted_bots;
  h.settings.allowed_role_ids = in.discord->roles;
  h.settings.max_bot_turns = d.max_bot_turns;
  // The allow-all decisions take the configured lists, not the parsed sets assigned above.
  h.settings.allow_all_channels = effective_all(d.allow_all_channels, d.allowed_channels);
  h.settings.allow_all_users = effective_all(d.allow_all_users, d.allowed_users);
  h.settings.allow_dm = d.allow_dm;
  h.settings.allow_bot_messages = d.allow_bot_messages;
  h.settings.allow_user_messages = d.allow_user_messages;
  h.settings.ambient_allow_bots = cfg.ambient.discord.allow_bot_messages;
  h.multibot = in.multibot;
  h.reminders = in.discord->reminders;
  h.router = in.router;
  h.target = in.target;
  h.dispatcher = in.dispatcher;
  h.ambient = in.discord->ambient;
  h.threads = in.threads;
  h.messenger_cell = in.messenger;
  // Copied rather than moved, because the code below still needs the adapter to reach its REST
  // client and executor.
  h.adapter = adapter;
  h.filestore = in.filestore;
  auto handler = std::make_shared<discord::Handler>(std::move(h));
  // The client and its event tasks run on the workers (the REST client's
  // executor), not on the start-up task that waits for it.
  auto ex = adapter->rest()->executor();
  discord::GatewayOptions options;
  // This local handle stays in the coroutine frame until the wait below ends, so the client
  // outlives its own running body.
  auto client = discord::GatewayClient::create(ex, adapter->rest(), d.bot_token, handler, std::move(options));
  auto body = client->run(std::move(in.shutdown));
  // Suspends until the client's loop has ended, and rethrows here if the loop failed.
  co_await boost::asio::co_spawn(ex, std::move(body), boost::asio::use_awaitable);
}

}  // namespace

// Built on the first call, and the language guarantees that concurrent first calls see one
// finished object. That guarantee covers construction only: later add() or clear() calls change
// the same shared object, so they have to be ordered against its readers by the caller.
PlatformRegistry& PlatformRegistry::instance() {
  static PlatformRegistry registry = [] {
    PlatformRegistry r;
    // The null adapter is deliberate: run_gateway does not use the adapter field. The name is the
    // key that find() looks up, and adding the same name again replaces the earlier parts.
    r.add("gateway", PlatformParts{[](const AdapterInputs&) { return core::chat::ChatAdapterPtr(); },
                                   run_gateway});
    r.add("discord", PlatformParts{make_discord_adapter, run_discord});
    r.add("slack", PlatformParts{make_slack, run_slack});
    // The "/acp" endpoint: its settings, its mount and its reply writer.
    r.set_acp(gateway::adapters::acp_server::acp_registration());
    // Telegram: the webhook route and the reply delivery.
    r.add_webhook("telegram", gateway::adapters::telegram::telegram_registration());
    // WeCom: the adapter from the environment or [wecom], the callback
    // routes on its path and the reply delivery.
    r.add_webhook("feishu", gateway::adapters::feishu::feishu_registration());
    r.add_webhook("wecom", gateway::adapters::wecom::wecom_registration());
    // Teams and Google Chat: their adapters, routes and reply delivery.
    r.add_webhook("teams", gateway::adapters::teams::teams_registration());
    r.add_webhook("googlechat", gateway::adapters::googlechat::googlechat_registration());
    // The unified adapter answers every webhook and ACP turn; its replies go
    // to the registrations.
    r.set_unified_adapter([](std::shared_ptr<const gateway::lib::AppState> state,
                             std::shared_ptr<const gateway::lib::Registrations> regs) -> core::chat::ChatAdapterPtr {
      // Each call makes a new adapter, which takes over the two shared handles passed in.
      return std::make_shared<UnifiedGatewayAdapter>(std::move(state), std::move(regs));
    });
    // The process's one tunnel registry, which "/acp" fills and the root
    // tunnel reads.
    r.set_tunnel_directory(
        []() -> std::shared_ptr<gateway::lib::TunnelDirectory> { return gateway::adapters::acp_server::new_tunnel_registry(); });
    // The registry is filled as a local first, so no caller can obtain it half registered.
    return r;
  }();
  return registry;
}

}  // namespace velmar::app
