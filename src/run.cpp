#include "src/run.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/signals.hpp"
#include "base/async/task_set.hpp"
#include "base/async/watch.hpp"
#include "base/fs/home.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "core/src/acp/agent_env.hpp"
#include "core/src/acp/connection.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/acp_mcp/facade_config.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/chat/thread_registry.hpp"
#include "core/src/cron/jobs.hpp"
#include "core/src/cron/remind.hpp"
#include "core/src/cron/scheduler.hpp"
#include "core/src/discord/gateway.hpp"
#include "core/src/dispatch/ambient.hpp"
#include "core/src/dispatch/cron_fire.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/src/dispatch/router_target.hpp"
#include "core/src/hooks/hooks.hpp"
#include "core/src/pre_seed/pre_seed.hpp"
#include "core/src/secrets/secrets.hpp"
#include "core/src/trust/multibot_cache.hpp"
#include "core/src/filestore/filestore.hpp"
#include "core/src/stt/stt.hpp"
#include "mcp/src/mcp/facade.hpp"
#include "mcp/src/mcp/session_tokens.hpp"
#include "src/acp_tunnel.hpp"
#include "src/acp_tunnel_source.hpp"
#include "src/ctl.hpp"
#include "src/exit_status.hpp"
#include "src/handlers.hpp"
#include "src/platform_detect.hpp"
#include "src/runtime_handler.hpp"
#include "src/trust_assembly.hpp"
#include "src/unified_server.hpp"
#include "base/async/broadcast.hpp"
#include "core/src/gateway/intake.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "gateway/src/adapters/acp_server/tunnels.hpp"
#include "gateway/src/adapters/runtime_credentials/state.hpp"
#include "gateway/src/adapters/runtime_terminal/terminals.hpp"
#include "gateway/src/adapters/session_automation/session_automation.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/overlays.hpp"
#include "gateway/src/lib/registration.hpp"
#include "gateway/src/lib/status_page.hpp"
#include "gateway/src/lib/webhook_auth.hpp"
#include "gateway/src/store/store.hpp"
#include "src/pool_callbacks.hpp"
#include "src/log_detail.hpp"

namespace velmar::app {

using detail::kTarget;

namespace {

namespace asio = boost::asio;
namespace config = core::config;
using base::log::kv;

// The dispatchers the idle cleanup sweeps and shutdown stops, in the order
// they were made. The lock is never held across a suspension point.
struct DispatcherList {
  std::mutex mu;
  std::vector<std::shared_ptr<core::dispatch::Dispatcher>> items;

  void push(std::shared_ptr<core::dispatch::Dispatcher> d) {
    std::lock_guard lock(mu);
    items.push_back(std::move(d));
  }
  std::vector<std::shared_ptr<core::dispatch::Dispatcher>> snapshot() {
    std::lock_guard lock(mu);
    return items;
  }
};

// Waits up to `limit` for the set's tasks to end. A task still running
// then is left to run on until its set is destroyed, which aborts it.
asio::awaitable<void> join_within(base::async::TaskSet& set, std::chrono::milliseconds limit) {
  try {
    co_await base::async::with_timeout(set.join(), limit);
  } catch (const base::async::TimeoutError&) {
  }
}

// One task that start-up may abort or join with a time limit. A task still
// running when its limit passes goes on until the handle ends with `run`.
class TaskHandle {
 public:
  TaskHandle(asio::any_io_executor ex, asio::awaitable<void> task, std::string name)
      : set_(std::make_unique<base::async::TaskSet>(std::move(ex))) {
    set_->spawn(std::move(task), std::move(name));
  }
  void abort() { set_->abort(); }
  asio::awaitable<void> join_within(std::chrono::milliseconds limit) { return app::join_within(*set_, limit); }

 private:
  std::unique_ptr<base::async::TaskSet> set_;
};

// The part a configuration asks for that this build cannot start, if any:
// a chat section without its platform. The webhook platforms are checked
// once the gateway state exists (webhook_not_built).
std::optional<std::string> missing_part(const config::Config& cfg, const PlatformRegistry& platforms) {
  for (auto [present, name] : {std::pair{cfg.discord.has_value(), "discord"}, std::pair{cfg.slack.has_value(), "slack"},
                               std::pair{cfg.gateway.has_value(), "gateway"}}) {
    if (present && !platforms.find(name)) return std::string(name);
  }
  return std::nullopt;
}

// Whether the configuration asks for a webhook platform: Telegram and LINE by
// the gateway state's values, the others by their detection tests (and
// Feishu and Teams also by a section that resolves to an app id).
bool webhook_asked_for(std::string_view name, const gateway::lib::AppState& state, const config::Config& cfg) {
  if (name == "telegram") return state.telegram_bot_token.has_value();
  if (name == "line") return state.line_channel_secret || state.line_channel_access_token;
  if (name == "feishu") {
    if (base::text::env_present("FEISHU_APP_ID")) return true;
    if (!cfg.feishu) return false;
    const auto pairs = cfg.feishu->resolve_pairs();
    auto it = pairs.find("FEISHU_APP_ID");
    return it != pairs.end() && !it->second.empty();
  }
  if (name == "wecom") return base::text::env_present("WECOM_CORP_ID") || (cfg.wecom && wecom_complete(*cfg.wecom));
  if (name == "teams") {
    if (base::text::env_present("TEAMS_APP_ID")) return true;
    return cfg.teams && !cfg.teams->resolve().app_id.value_or("").empty();
  }
  if (name == "googlechat") return cfg.googlechat.value_or(config::GoogleChatConfig{}).resolve().enabled;
  if (name == "lineworks") return lineworks_activated(cfg.lineworks);
  return false;
}

// The first webhook platform, in route order, that is asked for and has no
// registration in this build.
std::optional<std::string> webhook_not_built(const gateway::lib::AppState& state, const config::Config& cfg,
                                             const gateway::lib::Registrations& registrations) {
  for (std::string_view name : gateway::lib::kWebhookPlatforms) {
    if (webhook_asked_for(name, state, cfg) && !registrations.webhook(name)) return std::string(name);
  }
  return std::nullopt;
}

// Whether the state holds the platform, so that its routes are mounted.
bool webhook_present(std::string_view name, const gateway::lib::AppState& s) {
  if (name == "telegram") return s.telegram_bot_token.has_value();
  if (name == "line") return true;
  if (name == "feishu") return s.feishu != nullptr;
  if (name == "wecom") return s.wecom != nullptr;
  if (name == "teams") return s.teams != nullptr;
  if (name == "googlechat") return s.google_chat != nullptr;
  if (name == "lineworks") return s.lineworks != nullptr;
  return false;
}

// The Groq key fallback applies only to an https base URL on the default
// provider's host or one of its subdomains.
bool is_groq_base_url(std::string_view base_url) {
  auto url = boost::urls::parse_absolute_uri(base_url);
  if (!url || url->scheme() != "https") return false;
  std::string host(url->encoded_host());
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::string_view kDomain = "groq.com";
  return host == kDomain || (host.size() > kDomain.size() && host.ends_with(kDomain) &&
                             host[host.size() - kDomain.size() - 1] == '.');
}

struct DispatchProfile {
  std::size_t capacity;
  bool lanes;
  std::chrono::seconds idle;
};

DispatchProfile profile_of(config::MessageProcessingMode mode, std::uint64_t max_buffered) {
  switch (mode) {
    case config::MessageProcessingMode::PerMessage:
      return {1, false, std::chrono::seconds(10)};
    case config::MessageProcessingMode::PerThread:
      return {static_cast<std::size_t>(max_buffered), false, std::chrono::seconds(300)};
    case config::MessageProcessingMode::PerLane:
      return {static_cast<std::size_t>(max_buffered), true, std::chrono::seconds(300)};
  }
  return {1, false, std::chrono::seconds(10)};
}

asio::awaitable<void> idle_cleanup_loop(std::shared_ptr<core::acp::SessionPool> pool,
                                        std::shared_ptr<DispatcherList> dispatchers, std::uint64_t ttl_secs,
                                        std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(ex, period);
    co_await timer.async_wait(asio::use_awaitable);
    co_await pool->cleanup_idle(ttl_secs);
    for (auto& d : dispatchers->snapshot()) d->sweep_stale();
  }
}

// A platform that admits every user is worth one line at start.
void warn_if_open(const core::trust::PlatformTrustConfigs& trust, std::string_view platform) {
  if (trust.get(platform).allow_all_users) {
    VLOG_WARN(kTarget, "every user may talk to the agent on this platform", kv("platform", platform));
  }
}

// What `run` builds, each member in the order the steps build it, so that
// what it holds is destroyed in the reverse order.
struct RunState {
  RunState(std::string source, RunOptions opts, asio::any_io_executor here)
      : config_source(std::move(source)), options(std::move(opts)), ex(std::move(here)) {}

  // Where start-up runs and what it builds on.
  std::string config_source;
  RunOptions options;
  asio::any_io_executor ex;
  base::async::Runtime* rt = base::async::Runtime::current();
  asio::any_io_executor workers = rt ? rt->executor() : ex;
  asio::any_io_executor blocking = rt ? rt->blocking_executor() : ex;
  const PlatformRegistry& platforms = *options.platforms;
  const std::filesystem::path home = base::fs::resolve_home_dir();
  // The one inbound media directory: the store writes there and the gateway
  // intake reads only beneath it.
  const std::string inbound_dir = gateway::store::inbound_media_dir(home);

  // The configuration, and its text until the secrets are in.
  std::string raw;
  config::Config cfg;
  // [mcp] without a chat adapter: the facade is the one service.
  bool facade_only = false;

  // The early services.
  bool unified_platform = false;
  bool lineworks_on = false;
  std::optional<config::HookConfig> pre_shutdown;
  std::shared_ptr<gateway::lib::TunnelDirectory> tunnels;
  std::shared_ptr<core::acp_mcp::AcpMcpTunnel> root_tunnel;
  const mcp::mcp::SessionTokens facade_tokens;
  // The facade task beside the chat adapters, and the flag it raises when it
  // fails, which ends whichever wait start-up is in.
  std::shared_ptr<base::async::Watch<bool>> facade_failed = std::make_shared<base::async::Watch<bool>>(false);
  std::optional<TaskHandle> facade;
  std::shared_ptr<core::acp::SessionPool> pool;
  std::uint64_t ttl_secs = 0;
  core::trust::PlatformTrustConfigs trust;
  std::shared_ptr<core::adapter::AdapterRouter> router;
  std::shared_ptr<core::dispatch::DispatchTarget> target;
  base::async::Watch<bool> shutdown_watch{false};
  base::async::WatchReceiver<bool> keep_receiver = shutdown_watch.subscribe();
  std::shared_ptr<DispatcherList> dispatchers = std::make_shared<DispatcherList>();
  std::optional<TaskHandle> idle_cleanup;
  // The workers of the gateway side's pool requests; shutdown ends them
  // before the pool.
  std::optional<base::async::TaskSet> pool_workers;

  // The adapter objects and the control socket.
  core::chat::ChatAdapterPtr discord_adapter, slack_adapter;
  // The configuration in force, shared with the platform tasks, which may outlive their join.
  std::shared_ptr<const config::Config> config_in_force;
  // The roles an answer may ping are known to both Discord adapter objects,
  // so they are parsed once, before the first is built.
  std::set<std::uint64_t> discord_roles;
  std::shared_ptr<core::trust::MultibotCache> multibot;
  // The one file store, shared by every platform task; null without [filestore].
  std::shared_ptr<const core::filestore::Filestore> filestore;
  std::shared_ptr<ShardMessengerCell> messenger_cell = std::make_shared<ShardMessengerCell>();
  std::shared_ptr<core::chat::ThreadRegistry> thread_registry = core::chat::new_registry();
  std::unique_ptr<ctl::ServerHandle> control_socket;
  std::vector<std::string> configured_platforms;

  // The tasks and the unified server.
  std::optional<TaskHandle> slack_task, gateway_task;
  // The webhook platforms' own tasks (Feishu), in start order.
  std::vector<gateway::lib::PlatformTasks> webhook_tasks;
  core::chat::ChatAdapterPtr unified_adapter;
  std::shared_ptr<UnifiedServer> unified;
  // The endpoint's runtime terminals and the sessions' continuation tasks,
  // which the shutdown ends.
  std::shared_ptr<gateway::adapters::runtime_terminal::Service> terminals;
  std::shared_ptr<gateway::lib::SessionAutomation> automation;
  std::optional<TaskHandle> unified_bridge;
  std::optional<TaskHandle> cron_task;
  std::optional<base::async::SignalListener> signals;

  // A dispatcher for a platform's processing mode, swept and stopped with the others.
  std::shared_ptr<core::dispatch::Dispatcher> make_dispatcher(config::MessageProcessingMode mode,
                                                              std::uint64_t max_buffered, std::uint64_t max_tokens) {
    auto p = profile_of(mode, max_buffered);
    auto d = core::dispatch::Dispatcher::with_idle_timeout(target, p.capacity, max_tokens, p.lanes, p.idle);
    dispatchers->push(d);
    return d;
  }
};

// The facade as the only service, until it fails or the task is cancelled.
// No session ever has a token here, so the registry stays empty.
asio::awaitable<void> serve_facade_only(std::string listen, std::filesystem::path home,
                                        mcp::mcp::RuntimeOptions runtime) {
  std::optional<base::Error> failed;
  try {
    mcp::mcp::Sources none;
    mcp::mcp::SessionTokens no_tokens;
    co_await mcp::mcp::serve_http_with(std::move(listen), std::move(none), std::move(no_tokens), std::move(home),
                                       std::move(runtime));
  } catch (const base::Error& e) {
    failed = e.context("VLM MCP facade exited");
  }
  if (failed) throw *failed;
}

// The facade beside the chat adapters, until the task is cancelled. A
// failure is logged and raises the flag; start-up then ends the process.
asio::awaitable<void> facade_task(std::string listen, mcp::mcp::Sources sources, mcp::mcp::SessionTokens tokens,
                                  std::filesystem::path home, mcp::mcp::RuntimeOptions runtime,
                                  std::shared_ptr<base::async::Watch<bool>> failed) {
  std::optional<base::Error> error;
  try {
    co_await mcp::mcp::serve_http_with(listen, std::move(sources), std::move(tokens), std::move(home),
                                       std::move(runtime));
  } catch (const base::Error& e) {
    error = e;
  }
  // A cancellation is not a base::Error: it goes on as it came.
  if (!error) co_return;
  VLOG_ERROR(kTarget, "VLM MCP facade exited", kv("error", error->one_line()), kv("listen", listen));
  failed->send(true);
}

// Completes once the facade task has failed.
asio::awaitable<void> facade_failure(std::shared_ptr<base::async::Watch<bool>> failed) {
  auto rx = failed->subscribe();
  while (!rx.get()) {
    if (!co_await rx.changed()) break;
  }
}

// The shutdown signal (true) or the facade's failure (false), whichever
// comes first.
asio::awaitable<bool> signal_or_facade_failure(base::async::SignalListener& signals,
                                               std::shared_ptr<base::async::Watch<bool>> facade_failed) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto signal = signals.wait();
  auto failure = facade_failure(std::move(facade_failed));
  const auto first = co_await (std::move(signal) || std::move(failure));
  co_return first.index() == 0;
}

// Loads and parses the configuration, and refuses one that asks for no
// adapter (unless it asks for the facade alone) or for a part this build
// lacks.
asio::awaitable<void> read_configuration(RunState& s) {
  auto& cfg = s.cfg;
  if (s.options.fetchers) {
    s.raw = co_await config::load_config_raw_from_source(s.config_source, *s.options.fetchers);
  } else {
    s.raw = co_await config::load_config_raw_from_source(s.config_source);
  }
  std::vector<config::UnknownKey> skipped_keys;
  cfg = config::parse_config_str(s.raw, s.config_source, {}, &skipped_keys);
  // Credentials written in clear in the file never reach a log line or an error text.
  const core::secrets::SecretMap none_resolved;
  core::secrets::register_for_redaction(cfg, none_resolved);
  config::warn_unknown_keys(skipped_keys);
  VLOG_INFO(kTarget, "config loaded", kv("agent_cmd", cfg.agent.command), kv("pool_max", cfg.pool.max_sessions),
            kv("discord", cfg.discord.has_value()), kv("slack", cfg.slack.has_value()),
            kv("reactions", cfg.reactions.enabled));

  const bool unified_first = has_unified_platform(cfg);
  if (!cfg.discord && !cfg.slack && !cfg.gateway && !cfg.telegram && !unified_first) {
    if (cfg.mcp) {
      VLOG_INFO(kTarget, "no chat adapter configured — running in facade-only mode ([mcp] present)",
                kv("listen", cfg.mcp->listen));
      s.facade_only = true;
      co_return;
    }
    throw base::Error(
        "no adapter configured — add [discord], [slack], [telegram], [wecom], [googlechat], or [gateway] to config "
        "(or [mcp] for facade-only mode), or set platform env vars (TELEGRAM_BOT_TOKEN, etc.)");
  }
  if (auto part = missing_part(cfg, s.platforms)) throw not_built(*part);
  // A deployment key too short to stand guessing is refused before anything starts.
  if (base::text::env_exact_on("VELMAR_ACP_ENABLED")) (void)gateway::adapters::acp_server::deployment_key_from_env();
}

// The operator's preparations: pre-seeding, the pre_boot hook, and the
// secrets, after which the configuration is parsed again with them; then
// the agent program must be there.
asio::awaitable<void> run_operator_preparations(RunState& s) {
  auto& cfg = s.cfg;
  if (cfg.hooks.pre_seed && !cfg.hooks.pre_seed->sources.empty()) co_await core::pre_seed::run(*cfg.hooks.pre_seed);
  if (cfg.hooks.pre_boot) {
    core::hooks::validate_hook("pre_boot", *cfg.hooks.pre_boot);
    co_await core::hooks::run_hook("pre_boot", *cfg.hooks.pre_boot);
  }
  if (!cfg.secrets.refs.empty()) {
    auto secrets = co_await core::secrets::resolve(cfg.secrets);
    // Registered before the second parse, so nothing after it can print one.
    core::secrets::register_for_redaction(cfg, secrets);
    cfg = core::secrets::parse_with_secrets(s.raw, s.config_source, secrets);
    core::secrets::register_for_redaction(cfg, secrets);
  }
  s.raw.clear();
  s.raw.shrink_to_fit();
  // An agent program that is not there would fail every prompt; say so now.
  if (auto missing = core::acp::missing_agent_program(cfg.agent.command, cfg.agent.working_dir)) {
    throw base::Error(*missing);
  }
}

// Speech to text: its key (from GROQ_API_KEY for the default provider), or
// the refusal to start without one.
void check_speech_to_text(config::Config& cfg) {
  if (!cfg.stt.enabled) return;
  if (cfg.stt.api_key.empty() && is_groq_base_url(cfg.stt.base_url)) {
    if (auto key = base::text::env_var("GROQ_API_KEY"); key && !key->empty()) {
      VLOG_INFO(kTarget, "stt.api_key not set, using GROQ_API_KEY from environment");
      cfg.stt.api_key = base::log::Secret(*key);
      base::log::register_secret(*key);
    }
  }
  if (cfg.stt.api_key.empty()) {
    throw base::Error("stt.enabled = true but no API key found — set stt.api_key in config or export GROQ_API_KEY");
  }
  VLOG_INFO(kTarget, "STT enabled", kv("model", cfg.stt.model), kv("base_url", base::log::url_origin(cfg.stt.base_url)));
  core::stt::warn_if_plain_http(cfg.stt);
}

// The facade task on the workers, with the ACP tunnels' tools as its one
// source when the build has the tunnels, and the run's token registry.
void start_facade(RunState& s) {
  mcp::mcp::Sources sources;
  if (s.root_tunnel) sources.push_back(std::make_shared<AcpTunnelSource>(s.root_tunnel));
  auto task = facade_task(s.cfg.mcp->listen, std::move(sources), s.facade_tokens, s.home, s.options.mcp_runtime,
                          s.facade_failed);
  s.facade.emplace(s.workers, std::move(task), "MCP facade");
}

// What every platform builds on: the tunnels, the pool, the router with the
// trust table, the shutdown watch and the idle cleanup.
void start_early_services(RunState& s) {
  auto& cfg = s.cfg;
  s.unified_platform = has_unified_platform(cfg);
  // The trust table keys platforms by their lower-cased name: a remote
  // gateway named "acp" in any case would take over the ACP endpoint's entry.
  if (cfg.gateway && base::text::to_lower(cfg.gateway->platform) == "acp") {
    throw base::Error("gateway.platform = \"acp\" is reserved for the broker's own ACP endpoint");
  }
  s.lineworks_on = lineworks_activated(cfg.lineworks);
  // The record shutdown runs is the one in force now; it is checked once, here.
  s.pre_shutdown = cfg.hooks.pre_shutdown;
  if (s.pre_shutdown) core::hooks::validate_hook("pre_shutdown", *s.pre_shutdown);
  // The ACP tunnels' directory, empty while no "/acp" can register one, and
  // the root tunnel over it, which carries the facade's MCP requests to the
  // servers the ACP clients attached. The facade task is the root tunnel's
  // and the tokens' one user.
  if (s.platforms.tunnel_directory()) s.tunnels = s.platforms.tunnel_directory()();
  const std::uint64_t tunnel_timeout = cfg.mcp ? cfg.mcp->tunnel_timeout_seconds : kDefaultTunnelTimeoutSecs;
  if (s.tunnels) gateway::adapters::acp_server::warn_if_tunnel_timeout_is_ineffective(tunnel_timeout);
  if (s.tunnels) s.root_tunnel = std::make_shared<RootAcpTunnel>(s.tunnels, tunnel_timeout);
  core::acp_mcp::report_facade_status(cfg.mcp.has_value(), cfg.agent.working_dir);
  if (cfg.mcp) start_facade(s);

  s.pool = std::make_shared<core::acp::SessionPool>(s.workers,
                                                    core::acp::PoolSettings::from_config(cfg.agent, cfg.pool, s.home));
  s.pool->with_prewarm(cfg.pool.prewarm);
  // ACP clients' agent sessions get a token of the facade's registry and the
  // file that points them at the facade.
  if (cfg.mcp) {
    s.pool->with_facade_sessions(std::make_shared<FacadeRegistrar>(s.facade_tokens), "http://" + cfg.mcp->listen + "/mcp",
                                 core::acp_mcp::write_facade_mcp_config);
  }
  // Saturates: a huge setting means "never", not a small wrapped limit.
  s.ttl_secs = cfg.pool.session_ttl_hours > std::numeric_limits<std::uint64_t>::max() / 3600u
                   ? std::numeric_limits<std::uint64_t>::max()
                   : cfg.pool.session_ttl_hours * 3600u;

  check_speech_to_text(cfg);

  s.trust = assemble_trust(cfg);
  s.router = std::make_shared<core::adapter::AdapterRouter>(
      s.pool, cfg.reactions, cfg.markdown.tables, cfg.pool.prompt_hard_timeout_secs, cfg.pool.liveness_check_secs,
      cfg.workspace.aliases, s.home.string());
  s.router->with_trust(s.trust);
  auto turn_timings = s.router->turn_timings();
  turn_timings.max_turn_text_bytes =
      std::size_t(std::min<std::uint64_t>(cfg.pool.max_turn_text_mib, std::numeric_limits<std::size_t>::max() >> 20)) << 20;
  s.router->with_turn_timings(turn_timings);
  s.target = core::dispatch::router_target(s.router);

  s.idle_cleanup.emplace(s.workers,
                         idle_cleanup_loop(s.pool, s.dispatchers, s.ttl_secs, s.options.idle_cleanup_period),
                         "idle cleanup");
  s.pool_workers.emplace(s.workers);
}

// The chat adapter objects, the file store and the control socket, and the
// check of the cron jobs against the platforms configured.
asio::awaitable<void> build_adapters(RunState& s) {
  auto& cfg = s.cfg;
  s.config_in_force = std::make_shared<const config::Config>(cfg);
  if (cfg.discord) {
    s.discord_roles = parse_id_set(cfg.discord->allowed_role_ids, "discord.allowed_role_ids");
    if (s.discord_roles.size() > 100) {
      VLOG_WARN(kTarget, "discord.allowed_role_ids has more than 100 roles; answers may ping only the first 100",
                kv("count", s.discord_roles.size()));
    }
    AdapterInputs adapter_in{cfg, s.workers, s.discord_roles};
    s.discord_adapter = s.platforms.find("discord")->make_adapter(adapter_in);
  }
  s.multibot = std::make_shared<core::trust::MultibotCache>(
      core::trust::MultibotCache::load(s.home / ".velmar" / "cache" / "threads.json", s.blocking));
  if (cfg.filestore) {
    const auto& f = *cfg.filestore;
    VLOG_INFO(kTarget, "filestore enabled", kv("bucket", f.bucket), kv("region", f.region), kv("prefix", f.prefix),
              kv("presigned_ttl", f.presigned_ttl));
    s.filestore = co_await core::filestore::Filestore::create(f);
  }
  if (cfg.slack) {
    AdapterInputs adapter_in{cfg, s.workers, {}, s.multibot};
    s.slack_adapter = s.platforms.find("slack")->make_adapter(adapter_in);
  }

  {
    std::map<std::string, core::chat::ChatAdapterPtr> by_name;
    if (s.discord_adapter) by_name["discord"] = s.discord_adapter;
    if (s.slack_adapter) by_name["slack"] = s.slack_adapter;
    if (!by_name.empty()) {
      auto handler = std::make_shared<RuntimeHandler>(std::move(by_name), s.thread_registry, s.messenger_cell);
      s.control_socket = ctl::spawn_server(s.workers, handler);
    }
  }

  auto& configured_platforms = s.configured_platforms;
  if (cfg.discord) configured_platforms.push_back("discord");
  if (cfg.slack) configured_platforms.push_back("slack");
  if (cfg.telegram || base::text::env_present("TELEGRAM_BOT_TOKEN")) configured_platforms.push_back("telegram");
  if (cfg.googlechat.value_or(config::GoogleChatConfig{}).resolve().enabled) configured_platforms.push_back("googlechat");
  if (s.lineworks_on) configured_platforms.push_back("lineworks");
  core::cron::validate_cronjobs(cfg.cron.jobs, configured_platforms);
}

// The Slack and remote gateway tasks, each with its dispatcher.
void start_adapter_tasks(RunState& s) {
  auto& cfg = s.cfg;
  if (cfg.slack) {
    const auto& sl = *cfg.slack;
    const bool all_channels = effective_all(sl.allow_all_channels, sl.allowed_channels);
    if (!all_channels && sl.allowed_channels.empty()) {
      VLOG_WARN(kTarget, "allow_all_channels=false with empty allowed_channels for Slack — bot will deny all channels");
    }
    VLOG_INFO(kTarget, "starting slack adapter", kv("allow_all_channels", all_channels),
              kv("allow_all_users", effective_all(sl.allow_all_users, sl.allowed_users)),
              kv("channels", sl.allowed_channels.size()), kv("users", sl.allowed_users.size()),
              kv("allow_bot_messages", config::name_of(sl.allow_bot_messages)),
              kv("allow_user_messages", config::name_of(sl.allow_user_messages)));
    warn_if_open(s.router->trust(), "slack");
    PlatformTaskInputs in{s.router,
                          s.make_dispatcher(sl.message_processing_mode, sl.max_buffered_messages, sl.max_batch_tokens),
                          s.slack_adapter,
                          s.shutdown_watch.subscribe(),
                          s.filestore,
                          s.config_in_force};
    in.threads = s.thread_registry;
    s.slack_task.emplace(s.workers, s.platforms.find("slack")->run(std::move(in)), "slack");
  }
  if (cfg.gateway) {
    const auto& g = *cfg.gateway;
    VLOG_INFO(kTarget, "starting gateway adapter", kv("url", base::log::redact_url(g.url)));
    warn_if_open(s.router->trust(), g.platform);
    AdapterInputs adapter_in{cfg, s.workers, {}};
    PlatformTaskInputs in{s.router,
                          s.make_dispatcher(g.message_processing_mode, g.max_buffered_messages, g.max_batch_tokens),
                          s.platforms.find("gateway")->make_adapter(adapter_in),
                          s.shutdown_watch.subscribe(),
                          s.filestore,
                          s.config_in_force};
    s.gateway_task.emplace(s.workers, s.platforms.find("gateway")->run(std::move(in)), "gateway");
  }
}

// The gateway state of the unified server, with the rest of the broker as
// the gateway side reaches it: the tunnels, the pool's callbacks and request
// queues (their workers started), and the trust gate.
gateway::lib::AppState connect_gateway_state(RunState& s,
                                             std::shared_ptr<base::async::BroadcastChannel<std::string>> events,
                                             const gateway::lib::Registrations& registrations) {
  gateway::lib::AppState state = gateway::lib::AppState::from_env(std::move(events), registrations, s.workers);
  state.tunnels = s.tunnels;
  PoolCallbacks callbacks = make_pool_callbacks(s.workers, s.pool, s.router);
  state.session_state_hook = std::move(callbacks.pool_execution_snapshot);
  state.cancel_hook = std::move(callbacks.pool_cancel_session);
  state.stop_agent_hook = std::move(callbacks.pool_stop_session);
  state.steer_hook = std::move(callbacks.pool_steer);
  state.credentials_hook = std::move(callbacks.pool_refresh_credentials);
  state.list_sessions_hook = std::move(callbacks.pool_session_ids);
  state.cleanup_hook = std::move(callbacks.pool_cleanup_idle);
  PoolRequestQueues queues = start_pool_workers(*s.pool_workers, s.pool);
  state.pool_cancel = std::move(queues.pool_cancel);
  state.pool_config_tx = std::move(queues.pool_config_tx);
  state.pool_reset_tx = std::move(queues.pool_reset_tx);
  state.pool_config_query_tx = std::move(queues.agent_config_tx);
  state.pool_alive_tx = std::move(queues.pool_alive_tx);
  state.gate_hook = std::move(callbacks.trust_gate);
  return state;
}

// The routes after "/health" and "/statusz", and whether "/acp" is among them.
struct UnifiedRoutes {
  std::shared_ptr<base::http::Router> routes;
  bool acp_mounted = false;
};

// The routes in the table's order: the webhook platforms present (each with
// its tasks), "/acp" when it mounts, the console or the status page, LINE
// WORKS last.
asio::awaitable<UnifiedRoutes> mount_unified_routes(RunState& s, const gateway::lib::RouteInputs& route_in,
                                                    const gateway::lib::Registrations& registrations) {
  namespace lib = gateway::lib;
  const auto& shared = route_in.state;
  auto routes = std::make_shared<base::http::Router>();
  // The registration of a platform whose route it mounted, else null.
  auto mount_webhook = [&](std::string_view name) -> const lib::WebhookRegistration* {
    if (!webhook_present(name, *shared)) return nullptr;
    const auto* reg = registrations.webhook(name);
    std::string path;
    if (reg && reg->route_path) path = reg->route_path(*shared);
    else if (name == "telegram") path = route_in.telegram_webhook_path;
    else if (name == "teams") path = shared->teams_webhook_path;
    else if (name == "googlechat") path = shared->googlechat_webhook_path;
    if (!reg || !reg->mount_routes) return nullptr;
    lib::check_webhook_path(name, path);
    reg->mount_routes(*routes, route_in);
    VLOG_INFO(kTarget, fmt::format("unified: {} adapter enabled", name), kv("path", path));
    warn_if_open(s.router->trust(), name);
    return reg;
  };
  const auto start_tasks = [&](const lib::WebhookRegistration* reg) -> asio::awaitable<void> {
    if (!reg || !reg->start_tasks) co_return;
    lib::TaskInputs in{s.workers, shared, s.shutdown_watch.subscribe(), s.inbound_dir};
    s.webhook_tasks.push_back(co_await reg->start_tasks(std::move(in)));
  };
  for (std::string_view name : lib::kWebhookPlatforms) {
    if (name != "lineworks") co_await start_tasks(mount_webhook(name));
  }
  bool acp_mounted = false;
  if (base::text::env_exact_on("VELMAR_ACP_ENABLED")) {
    std::optional<std::string> refused = "the ACP endpoint is not available in this build";
    if (const auto* acp = registrations.acp(); acp && acp->mount) refused = acp->mount(*routes, route_in);
    if (refused) {
      VLOG_ERROR(kTarget, "unified: ACP endpoint NOT mounted: " + *refused);
    } else {
      acp_mounted = true;
      // "acp" admits every sender by design (the endpoint authenticates):
      // no "every user may talk" warning for it.
      VLOG_INFO(kTarget, "unified: ACP server endpoint enabled at /acp");
    }
  }
  if (acp_mounted && gateway::adapters::runtime_credentials::console_enabled()) {
    const auto* acp = registrations.acp();
    auto settings = acp && acp->settings ? acp->settings(*shared) : nullptr;
    mount_console(*routes, console_context(std::move(settings), *shared, route_in.trusted_proxies), route_in.listen);
  } else {
    lib::mount_status_page(*routes, acp_mounted);
  }
  co_await start_tasks(mount_webhook("lineworks"));
  co_return UnifiedRoutes{routes, acp_mounted};
}

// Whether the configuration asks for the unified HTTP server.
bool wants_unified_server(const RunState& s) {
  return s.unified_platform || base::text::env_exact_on("VELMAR_ACP_ENABLED") || s.cfg.telegram;
}

// The unified HTTP server: the gateway state, its routes, the unified
// adapter with the bridge from the event broadcast to the intake, and the
// listener.
asio::awaitable<void> start_unified(RunState& s) {
  namespace lib = gateway::lib;
  auto& cfg = s.cfg;
  UnifiedSetup setup;
  setup.listen = base::text::env_var("GATEWAY_LISTEN").value_or("0.0.0.0:8080");
  auto d = core::dispatch::Dispatcher::with_idle_timeout(s.target, 1, 24000, false, std::chrono::seconds(10));
  s.dispatchers->push(d);
  auto events = std::make_shared<base::async::BroadcastChannel<std::string>>(lib::kEventCapacity);
  auto registrations = std::make_shared<const lib::Registrations>(s.platforms.registrations());
  lib::AppState state = connect_gateway_state(s, events, *registrations);

  const std::string telegram_path =
      lib::apply_config_sections(state, cfg, *registrations, s.workers)
          .value_or(config::TelegramConfig{}.resolve().webhook_path);
  bool chat_beside = cfg.discord || cfg.slack || cfg.gateway;
  for (std::string_view name : lib::kWebhookPlatforms) chat_beside = chat_beside || webhook_asked_for(name, state, cfg);
  state.acp_busy_share = acp_busy_share(chat_beside, cfg.pool.max_sessions);
  auto shared = std::make_shared<const lib::AppState>(std::move(state));
  s.automation = shared->automation;
  if (const auto* acp = registrations->acp(); acp && acp->settings) {
    if (const auto settings = acp->settings(*shared)) s.terminals = settings->terminals;
  }
  lib::warn_unenforceable_l1(*shared, true, *registrations);
  if (auto name = webhook_not_built(*shared, cfg, *registrations)) throw not_built(*name);

  // Read once; every route that needs a client address gets this value.
  lib::RouteInputs route_in{shared, s.config_in_force, telegram_path, setup.listen, s.inbound_dir,
                            lib::TrustedProxies::from_env()};
  auto mounted = co_await mount_unified_routes(s, route_in, *registrations);
  setup.mount_platform_routes = [routes = mounted.routes](base::http::Router& r) { r.merge(std::move(*routes)); };
  setup.shutting_down = shared->shutting_down;
  setup.chat_page = mounted.acp_mounted;

  if (s.platforms.unified_adapter()) s.unified_adapter = s.platforms.unified_adapter()(shared, registrations);
  if (s.unified_adapter) {
    auto base_ctx = core::gateway::build_gateway_event_context(cfg.stt, s.unified_adapter, d, s.router, s.inbound_dir);
    auto ctx_copy = std::make_shared<core::gateway::GatewayEventContext>(*base_ctx);
    ctx_copy->filestore = s.filestore;
    std::shared_ptr<const core::gateway::GatewayEventContext> ctx = std::move(ctx_copy);
    s.unified_bridge.emplace(s.workers, core::gateway::run_unified_bridge(core::gateway::subscribe_bridge(*events), std::move(ctx)),
                             "unified bridge");
  }
  s.unified = start_unified_server(s.workers, std::move(setup));
}

// The cron scheduler, when there are jobs or a user cron file, over every
// adapter a job may name.
void start_cron(RunState& s) {
  auto& cfg = s.cfg;
  std::optional<std::filesystem::path> usercron;
  if (cfg.cron.usercron_enabled && cfg.cron.usercron_path) {
    std::filesystem::path p(*cfg.cron.usercron_path);
    usercron = p.is_absolute() ? p : s.home / ".velmar" / p;
  }
  if (cfg.cron.jobs.empty() && !usercron) return;
  std::map<std::string, core::chat::ChatAdapterPtr> adapters;
  if (s.discord_adapter) adapters["discord"] = s.discord_adapter;
  if (s.slack_adapter) adapters["slack"] = s.slack_adapter;
  if (s.unified_adapter) {
    for (const char* n : {"telegram", "googlechat", "lineworks"}) adapters[n] = s.unified_adapter;
  }
  VLOG_INFO(kTarget, "starting cron scheduler", kv("baseline", cfg.cron.jobs.size()),
            kv("usercron", usercron ? usercron->string() : std::string("none")));
  core::cron::SchedulerInputs in{cfg.cron.jobs,
                                 usercron,
                                 core::dispatch::cron_firing(s.router, std::move(adapters)),
                                 s.shutdown_watch.subscribe(),
                                 s.configured_platforms,
                                 s.options.cron_clock};
  s.cron_task.emplace(s.workers, core::cron::run_scheduler(std::move(in)), "cron scheduler");
}

// The Discord client in the foreground until the signal closes it. A token
// or intents that Discord refuses end the program with status 1.
asio::awaitable<void> run_discord(RunState& s) {
  const auto& d = *s.cfg.discord;
  const bool all_channels = effective_all(d.allow_all_channels, d.allowed_channels);
  auto channels = parse_id_set(d.allowed_channels, "discord.allowed_channels");
  if (!all_channels && channels.empty()) {
    VLOG_WARN(kTarget, "allow_all_channels=false with empty allowed_channels for Discord — bot will deny all channels");
  }
  auto users = parse_id_set(d.allowed_users, "discord.allowed_users");
  auto bots = parse_id_set(d.trusted_bot_ids, "discord.trusted_bot_ids");
  const auto& roles = s.discord_roles;
  VLOG_INFO(kTarget, "starting discord adapter", kv("allow_all_channels", all_channels),
            kv("allow_all_users", effective_all(d.allow_all_users, d.allowed_users)), kv("channels", channels.size()),
            kv("users", users.size()), kv("trusted_bots", bots.size()), kv("role_triggers", roles.size()),
            kv("allow_bot_messages", config::name_of(d.allow_bot_messages)),
            kv("allow_user_messages", config::name_of(d.allow_user_messages)), kv("allow_dm", d.allow_dm));
  warn_if_open(s.router->trust(), "discord");
  auto reminders = core::cron::ReminderStore::load(s.home / ".velmar" / "reminders.json");
  std::shared_ptr<core::dispatch::AmbientDispatcher> ambient;
  if (s.cfg.ambient.enabled && !s.cfg.ambient.discord.channels.empty()) {
    VLOG_INFO(kTarget, "ambient mode enabled");
    ambient = std::make_shared<core::dispatch::AmbientDispatcher>(s.cfg.ambient);
  }
  auto dispatcher = s.make_dispatcher(d.message_processing_mode, d.max_buffered_messages, d.max_batch_tokens);
  VLOG_INFO(kTarget, "discord bot running");
  if (s.options.on_waiting) s.options.on_waiting();
  // The shard watcher: on the signal, or when the facade fails, it asks the
  // client to close (1000) and ends; the client's return, not a
  // cancellation, ends the wait.
  auto discord_stop = std::make_shared<base::async::Watch<bool>>(false);
  auto watch_signal = [](base::async::SignalListener* sig, std::shared_ptr<base::async::Watch<bool>> facade_failed,
                         std::shared_ptr<base::async::Watch<bool>> stop) -> asio::awaitable<void> {
    auto wait = signal_or_facade_failure(*sig, std::move(facade_failed));
    const bool signalled = co_await std::move(wait);
    if (signalled) VLOG_INFO(kTarget, "shutdown signal received");
    stop->send(true);
  };
  auto watcher_task = watch_signal(&*s.signals, s.facade_failed, discord_stop);
  TaskHandle shard_watcher(s.ex, std::move(watcher_task), "discord shard watcher");
  PlatformTaskInputs in{s.router, dispatcher, s.discord_adapter, discord_stop->subscribe(), s.filestore, s.config_in_force};
  in.home = s.home;
  in.multibot = s.multibot;
  in.threads = s.thread_registry;
  in.messenger = s.messenger_cell;
  in.target = s.target;
  in.discord = DiscordTaskInputs{channels, users, bots, roles, reminders, ambient};
  std::optional<std::string> rejected;
  try {
    co_await s.platforms.find("discord")->run(std::move(in));
  } catch (const core::discord::AuthenticationFailed&) {
    rejected = "Discord rejected bot token. Verify your bot_token in config.toml is correct and has not been reset.";
  } catch (const core::discord::DisallowedIntents&) {
    rejected =
        "Discord rejected privileged intents. Enable MESSAGE CONTENT INTENT at: "
        "https://discord.com/developers/applications → Bot → Privileged Gateway Intents";
  }
  if (rejected) {
    VLOG_ERROR(kTarget, *rejected);
    throw ReportedExit(1);
  }
}

// The foreground until the shutdown signal or the facade's failure: the
// Discord client when there is one, else the wait itself.
asio::awaitable<void> run_in_foreground(RunState& s) {
  s.signals.emplace(s.ex);
  if (s.cfg.discord) {
    co_await run_discord(s);
    co_return;
  }
  VLOG_INFO(kTarget, "running without discord, press ctrl+c to stop");
  if (s.options.on_waiting) s.options.on_waiting();
  auto wait = signal_or_facade_failure(*s.signals, s.facade_failed);
  const bool signalled = co_await std::move(wait);
  if (signalled) VLOG_INFO(kTarget, "shutdown signal received");
}

// After the facade's failure: the dispatchers, the pool and the agents it
// is stopping, within 10 s; no pre_shutdown hook. The process then ends
// with status 1.
asio::awaitable<void> stop_after_facade_failure(RunState& s) {
  // Nothing has started an agent yet.
  if (!s.pool) co_return;
  for (auto& d : s.dispatchers->snapshot()) d->shutdown();
  auto stop_agents = [](std::shared_ptr<core::acp::SessionPool> pool) -> asio::awaitable<void> {
    co_await pool->shutdown();
    co_await core::acp::wait_for_stopping_agents_async();
  };
  try {
    co_await base::async::with_timeout(stop_agents(s.pool), std::chrono::seconds(10));
  } catch (const base::async::TimeoutError&) {
    VLOG_WARN(kTarget, "agents still stopping after 10 s; exiting");
  }
}

// Shutdown in order: intake closed, platform tasks told and joined within
// their limits, dispatchers stopped, the runtime terminals and continuation
// tasks ended, pool workers stopped, then the pool and its agents, then the
// pre_shutdown hook.
asio::awaitable<void> shut_down(RunState& s) {
  if (s.unified) s.unified->shutting_down->store(true);
  s.idle_cleanup->abort();
  if (s.control_socket) s.control_socket->stop();
  s.shutdown_watch.send(true);
  for (auto& t : s.webhook_tasks) {
    if (t.stop) t.stop->send(true);
    t.stop.reset();
  }
  for (auto& t : s.webhook_tasks) {
    if (t.tasks) co_await join_within(*t.tasks, std::chrono::seconds(5));
  }
  if (s.slack_task) co_await s.slack_task->join_within(std::chrono::seconds(5));
  if (s.gateway_task) co_await s.gateway_task->join_within(std::chrono::seconds(5));
  if (s.cron_task) co_await s.cron_task->join_within(std::chrono::seconds(35));
  for (auto& d : s.dispatchers->snapshot()) d->shutdown();
  if (s.terminals) co_await s.terminals->shutdown();
  if (s.automation) co_await s.automation->shutdown();
  s.pool_workers->abort();
  co_await join_within(*s.pool_workers, std::chrono::seconds(5));
  co_await s.pool->shutdown();
  co_await core::acp::wait_for_stopping_agents_async();
  if (s.pre_shutdown) {
    try {
      co_await core::hooks::run_hook("pre_shutdown", *s.pre_shutdown);
    } catch (...) {
      VLOG_ERROR(kTarget, "pre_shutdown hook failed", kv("error", base::error_from(std::current_exception()).one_line()));
    }
  }
  VLOG_INFO(kTarget, "velmar shut down");
}

}  // namespace

asio::awaitable<void> run(std::string config_source, RunOptions options) {
  auto ex = co_await asio::this_coro::executor;
  RunState s(std::move(config_source), std::move(options), std::move(ex));
  co_await read_configuration(s);
  if (s.facade_only) {
    co_await serve_facade_only(s.cfg.mcp->listen, s.home, s.options.mcp_runtime);
    co_return;
  }
  co_await run_operator_preparations(s);
  start_early_services(s);
  co_await build_adapters(s);
  start_adapter_tasks(s);
  if (wants_unified_server(s)) co_await start_unified(s);
  start_cron(s);
  co_await run_in_foreground(s);
  if (s.facade_failed->subscribe().get()) {
    co_await stop_after_facade_failure(s);
    throw ReportedExit(1);
  }
  co_await shut_down(s);
  // The facade served until now; its task ends with the broker.
  if (s.facade) {
    s.facade->abort();
    co_await s.facade->join_within(std::chrono::seconds(5));
  }
}

}  // namespace velmar::app
