/*
 * Connects the Feishu adapter to the gateway through a set of hooks that build the adapter, mount
 * its route, start its background tasks and handle replies. The two configuration hooks put the
 * adapter into the shared state, and the other hooks find it there, so configuration has to run
 * before the tasks start. An absent adapter means Feishu is not configured, and the task and reply
 * hooks then do nothing. The tasks hold the adapter by shared pointer and listen to one common
 * stop watch.
 */
#include "gateway/src/adapters/feishu/registration.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "core/src/config/config.hpp"
#include "gateway/src/adapters/feishu/adapter.hpp"
#include "gateway/src/adapters/feishu/config.hpp"
#include "gateway/src/adapters/feishu/log_detail.hpp"
#include "gateway/src/adapters/feishu/reply.hpp"
#include "gateway/src/adapters/feishu/webhook.hpp"
#include "gateway/src/adapters/feishu/ws.hpp"
#include "gateway/src/adapters/feishu_card/reaper.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

// The resolved [feishu] pairs as the settings reader asks for them.
FeishuConfig::Lookup pairs_lookup(core::config::FeishuSettings pairs) {
  // The lookup owns the pairs, so it stays valid after the settings object is gone. An absent key
  // gives nullopt, which keeps it apart from a key set to an empty string.
  return [pairs = std::move(pairs)](std::string_view key) -> std::optional<std::string> {
    auto it = pairs.find(std::string(key));
    if (it == pairs.end()) return std::nullopt;
    return it->second;
  };
}

// The start-up lookup of the bot's identity under its time limit; a lookup
// still running then is torn down, which releases any lock it held.
boost::asio::awaitable<void> identity_at_startup(std::shared_ptr<const FeishuAdapter> adapter) {
  // Only the timeout is absorbed; another exception from the lookup passes on to start_tasks.
  try {
    co_await base::async::with_timeout(adapter->resolve_bot_identity(), adapter->timings().identity_wait);
  } catch (const base::async::TimeoutError&) {
    VLOG_WARN(detail::kTarget, "unified: feishu bot identity resolution timed out; continuing without bot identity");
  }
}

// The idle card reaper on the adapter's registry, client and token cache,
// ended by the platform's stop watch.
boost::asio::awaitable<void> card_reaper(std::shared_ptr<const FeishuAdapter> adapter,
                                         base::async::WatchReceiver<bool> stop) {
  // A reference into the adapter, which this coroutine's own shared pointer keeps alive while the
  // reaper runs.
  const auto& t = adapter->timings();
  // Asks for the token at each call instead of capturing one now, since the reaper can outlive a
  // single token.
  feishu_card::TokenGetter get_token = [adapter]() { return token_result(*adapter); };
  const feishu_card::RequestLimits limits{t.request_timeout, t.connect_timeout, t.max_redirects};
  const feishu_card::ReaperTimings ticks{t.reaper_tick_min, t.reaper_tick_max};
  co_await feishu_card::run_idle_reaper(adapter->api_base(), adapter->streams, std::move(get_token),
                                        adapter->shared_client(), adapter->config().card_idle_finalize_ms,
                                        adapter->clock(), limits, ticks, std::move(stop));
}

// Gives nullopt whether or not a reply was handled; without an adapter the reply is ignored.
boost::asio::awaitable<std::optional<bool>> reply_operation(const schema::GatewayReply& reply, lib::ReplyInputs in) {
  if (in.state && in.state->feishu) co_await handle_reply(reply, *in.state->feishu, in.state->event_tx);
  co_return std::nullopt;
}

boost::asio::awaitable<lib::PlatformTasks> start_tasks(lib::TaskInputs in) {
  lib::PlatformTasks out;
  if (!in.state || !in.state->feishu) co_return out;
  std::shared_ptr<const FeishuAdapter> adapter = in.state->feishu;
  // Awaited before any task is spawned, so the tasks normally start with the bot's identity known.
  // It delays start-up by about identity_wait at most.
  co_await identity_at_startup(adapter);
  // Starts as false, and each task subscribes its own receiver, so one change of this value
  // reaches them all.
  out.stop = std::make_shared<base::async::Watch<bool>>(false);
  out.tasks = std::make_shared<base::async::TaskSet>(in.executor);
  // Still empty after a timeout or an unsuccessful lookup; only then is the retry task needed.
  if (!(co_await adapter->bot_open_id()))
    out.tasks->spawn(retry_bot_identity(adapter, out.stop->subscribe()), "feishu bot identity retry");
  if (adapter->config().card_streaming_mode != StreamingMode::Off) {
    out.tasks->spawn(card_reaper(adapter, out.stop->subscribe()), "feishu card reaper");
    VLOG_INFO(detail::kTarget, "unified: feishu card-streaming idle reaper started",
              base::log::kv("idle_ms", adapter->config().card_idle_finalize_ms));
  }
  // Tested as "not Webhook", so any other connection mode opens the websocket, including one added
  // to the enum later.
  if (adapter->config().connection_mode != ConnectionMode::Webhook) {
    ProcessInputs process{adapter, in.state->event_tx, in.inbound_dir, IntakePath::WebSocket};
    out.tasks->spawn(websocket_task(std::move(process), out.stop->subscribe()), "feishu websocket");
    VLOG_INFO(detail::kTarget, "unified: feishu websocket task spawned");
  }
  co_return out;
}

}  // namespace

lib::WebhookRegistration feishu_registration() {
  lib::WebhookRegistration r;
  r.from_env = [](lib::AppState& state, boost::asio::any_io_executor executor) {
    auto config = FeishuConfig::from_env();
    // Without usable settings the state is left as it was, and no adapter is created.
    if (!config) return;
    state.feishu = std::make_shared<FeishuAdapter>(std::move(*config), std::move(executor));
  };
  r.apply_config = [](lib::AppState& state, boost::asio::any_io_executor executor, const core::config::Config& cfg) {
    if (!cfg.feishu) return;
    auto config = FeishuConfig::from_reader(pairs_lookup(cfg.feishu->resolve_pairs()));
    // Replaces an adapter set earlier, for example by from_env, with a new one that shares none of
    // its caches or counters. Code already holding the old pointer keeps using the old adapter, so
    // this belongs before routes and tasks.
    if (config) state.feishu = std::make_shared<FeishuAdapter>(std::move(*config), std::move(executor));
  };
  // Only the encrypt key makes the platform sign its requests; a
  // verification token alone would let unsigned requests in.
  r.l1_authenticated = [](const lib::AppState& state) {
    // False as well when there is no adapter.
    return state.feishu && state.feishu->config().encrypt_key.has_value();
  };
  r.mount_routes = [](base::http::Router& router, const lib::RouteInputs& in) {
    mount_webhook(router, WebhookInputs{in.state, in.trusted_proxies, in.inbound_dir});
  };
  r.route_path = [](const lib::AppState& state) {
    // An empty path stands for "not configured".
    return state.feishu ? state.feishu->config().webhook_path : std::string();
  };
  r.start_tasks = start_tasks;
  r.reply = reply_operation;
  return r;
}

}  // namespace velmar::gateway::adapters::feishu
