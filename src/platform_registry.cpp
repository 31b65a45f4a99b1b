#include "src/platform_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/src/adapter/router.hpp"
#include "core/src/discord/adapter.hpp"
#include "core/src/discord/gateway.hpp"
#include "core/src/discord/handler.hpp"
#include "core/src/dispatch/ambient.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "src/cli.hpp"

namespace velmar::app {

namespace {

namespace discord = core::discord;

bool effective_all(std::optional<bool> configured, const std::vector<std::string>& list) {
  return configured.value_or(list.empty());
}

// One REST client per process: the adapter built here is the one the
// gateway client and the handler share.
core::chat::ChatAdapterPtr make_discord_adapter(const AdapterInputs& in) {
  discord::RestOptions options;
  options.user_agent = fmt::format("DiscordBot (velmar, {})", kVersion);
  auto rest = std::make_shared<discord::RestClient>(in.executor, in.config.discord->bot_token, std::move(options));
  return std::make_shared<discord::DiscordAdapter>(std::move(rest), discord::allowed_role_list(in.discord_role_ids));
}

boost::asio::awaitable<void> run_discord(PlatformTaskInputs in) {
  auto adapter = std::dynamic_pointer_cast<discord::DiscordAdapter>(in.adapter);
  if (!adapter || !in.config || !in.config->discord || !in.discord) {
    throw base::Error("the Discord task was started without its adapter or settings");
  }
  const auto& cfg = *in.config;
  const auto& d = *cfg.discord;
  discord::HandlerInputs h;
  h.settings.stt = cfg.stt;
  h.settings.session_ttl = std::chrono::seconds(cfg.pool.session_ttl_hours * 3600);
  h.settings.allowed_channels = in.discord->channels;
  h.settings.allowed_users = in.discord->users;
  h.settings.trusted_bot_ids = in.discord->trusted_bots;
  h.settings.allowed_role_ids = in.discord->roles;
  h.settings.max_bot_turns = d.max_bot_turns;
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
  h.adapter = adapter;
  auto handler = std::make_shared<discord::Handler>(std::move(h));
  // The client and its event tasks run on the workers (the REST client's
  // executor), not on the start-up task that waits for it.
  auto ex = adapter->rest()->executor();
  discord::GatewayOptions options;
  auto client = discord::GatewayClient::create(ex, adapter->rest(), d.bot_token, handler, std::move(options));
  auto body = client->run(std::move(in.shutdown));
  co_await boost::asio::co_spawn(ex, std::move(body), boost::asio::use_awaitable);
}

}  // namespace

PlatformRegistry& PlatformRegistry::instance() {
  static PlatformRegistry registry = [] {
    PlatformRegistry r;
    r.add("discord", PlatformParts{make_discord_adapter, run_discord});
    return r;
  }();
  return registry;
}

}  // namespace velmar::app
