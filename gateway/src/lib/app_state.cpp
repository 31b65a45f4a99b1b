#include "gateway/src/lib/app_state.hpp"

#include "base/error/error.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "gateway/src/adapters/session_automation/session_automation.hpp"
#include "gateway/src/adapters/session_operations/session_operations.hpp"
#include "gateway/src/adapters/session_requests/session_requests.hpp"
#include "gateway/src/adapters/session_snapshot/session_snapshot.hpp"
#include "gateway/src/lib/registration.hpp"

namespace velmar::gateway::lib {
namespace {

namespace text = base::text;

std::optional<Secret> secret_var(std::string_view name) {
  if (auto v = text::env_var(name)) return Secret(std::move(*v));
  return std::nullopt;
}

// An empty webhook secret is no secret.
std::optional<Secret> non_empty_secret_var(std::string_view name) {
  auto v = text::env_var(name);
  if (v && !v->empty()) return Secret(std::move(*v));
  return std::nullopt;
}

std::string path_var(std::string_view name, std::string_view fallback) {
  return text::env_var(name).value_or(std::string(fallback));
}

void run_step(const Registrations& regs, std::string_view platform, AppState& state,
              const boost::asio::any_io_executor& executor) {
  if (const auto* r = regs.webhook(platform); r && r->from_env) r->from_env(state, executor);
}

}  // namespace

AppState AppState::from_env(std::shared_ptr<base::async::BroadcastChannel<std::string>> event_tx,
                            const Registrations& regs, boost::asio::any_io_executor executor) {
  AppState s;
  // The platforms in the order their variables are read: Telegram and LINE
  // here, the others by their registrations' steps.
  s.telegram_bot_token = secret_var("TELEGRAM_BOT_TOKEN");
  s.telegram_secret_token = non_empty_secret_var("TELEGRAM_SECRET_TOKEN");
  // The bot token stands in every Bot API URL path, which URL redaction
  // does not mask: every log line is cleaned of both values instead.
  if (s.telegram_bot_token) base::log::register_secret(s.telegram_bot_token->expose());
  if (s.telegram_secret_token) base::log::register_secret(s.telegram_secret_token->expose());
  s.telegram_rich_messages = text::env_default_on("TELEGRAM_RICH_MESSAGES");
  s.telegram_trusted_source_only = text::env_on_any_case("TELEGRAM_TRUSTED_SOURCE_ONLY");
  s.telegram_streaming = text::env_unless_off("TELEGRAM_STREAMING");
  s.line_channel_secret = non_empty_secret_var("LINE_CHANNEL_SECRET");
  s.line_channel_access_token = secret_var("LINE_CHANNEL_ACCESS_TOKEN");
  // Every log line is cleaned of both, wherever a text might carry them.
  if (s.line_channel_secret) base::log::register_secret(s.line_channel_secret->expose());
  if (s.line_channel_access_token && !s.line_channel_access_token->expose().empty()) {
    base::log::register_secret(s.line_channel_access_token->expose());
  }
  s.line_webhook_path = path_var("LINE_WEBHOOK_PATH", "/webhook/line");
  // Teams.
  run_step(regs, "teams", s, executor);
  s.teams_webhook_path = path_var("TEAMS_WEBHOOK_PATH", "/webhook/teams");
  // Feishu.
  run_step(regs, "feishu", s, executor);
  // Google Chat, only for exactly "1" or "true".
  if (text::env_exact_on("GOOGLE_CHAT_ENABLED")) {
    GoogleChatParts parts;
    parts.sa_key_json = secret_var("GOOGLE_CHAT_SA_KEY_JSON");
    parts.sa_key_file = text::env_var("GOOGLE_CHAT_SA_KEY_FILE");
    parts.access_token = secret_var("GOOGLE_CHAT_ACCESS_TOKEN");
    if (auto audience = text::env_var("GOOGLE_CHAT_AUDIENCE"); audience && !audience->empty()) {
      parts.audience = std::move(*audience);
    }
    if (const auto* r = regs.webhook("googlechat"); r && r->from_parts) r->from_parts(s, executor, parts);
  }
  s.googlechat_webhook_path = path_var("GOOGLE_CHAT_WEBHOOK_PATH", "/webhook/googlechat");
  // WeCom, the ACP endpoint, LINE WORKS.
  run_step(regs, "wecom", s, executor);
  if (const auto* acp = regs.acp(); acp && acp->from_env) acp->from_env(s);
  run_step(regs, "lineworks", s, executor);
  // The one client; each platform request keeps its 30 s default.
  try {
    s.http_client = std::make_shared<base::http::Client>(executor);
  } catch (...) {
    throw base::Error("HTTP client must build");
  }
  // The shared tables, queues and limits, empty.
  s.teams_conversations = std::make_shared<TeamsConversations>();
  s.line_reply_tokens = std::make_shared<LineReplyTokens>();
  s.automation = std::make_shared<SessionAutomation>(executor, base::time::real_clock());
  s.session_operations = SessionOperations::create();
  s.session_snapshots = std::make_shared<SessionSnapshots>();
  s.session_requests = std::make_shared<SessionRequests>();
  s.line_permits = std::make_shared<base::async::Semaphore>(8);
  s.lineworks_permits = std::make_shared<base::async::Semaphore>(8);
  s.lineworks_ingress = std::make_shared<base::async::Semaphore>(64);
  s.event_tx = std::move(event_tx);
  s.shutting_down = std::make_shared<std::atomic<bool>>(false);
  return s;
}

void publish_event(const AppState& state, std::string json, std::string_view platform) {
  if (!state.event_tx) return;
  if (state.event_tx->try_send(std::move(json)) != base::async::BroadcastSent::Full) return;
  VLOG_ERROR("velmar_gateway", "unified bridge: event dropped, the bridge has no room for it",
             base::log::kv("platform", platform), base::log::kv("dropped", state.event_tx->refused_count()));
}

}  // namespace velmar::gateway::lib
