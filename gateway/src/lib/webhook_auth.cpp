/*
 * Collects the configured webhooks that lack authentication and turns a non-empty list into a
 * start-up error. Telegram and LINE are judged from the state's own fields, Feishu and Google Chat
 * through a callback in their registration. The registrations must therefore be filled before the
 * check runs.
 */
#include "gateway/src/lib/webhook_auth.hpp"

#include "base/error/error.hpp"
#include "base/log/log.hpp"

namespace velmar::gateway::lib {
namespace {

// A missing registration, an empty callback and a false answer all count as not authenticated. The
// order matters, since calling an empty std::function would throw.
bool authenticated_by(const Registrations& registrations, std::string_view platform, const AppState& state) {
  const auto* r = registrations.webhook(platform);
  return r && r->l1_authenticated && r->l1_authenticated(state);
}

}  // namespace

std::vector<UnauthenticatedWebhook> unenforceable_l1(const AppState& state, bool check_feishu,
                                                     const Registrations& registrations) {
  std::vector<UnauthenticatedWebhook> out;
  // Either the secret token or the trusted-source setting is enough to avoid a finding.
  if (state.telegram_bot_token && !state.telegram_secret_token && !state.telegram_trusted_source_only) {
    out.push_back({"telegram",
                   "set TELEGRAM_SECRET_TOKEN (or [telegram].secret_token), or enable TELEGRAM_TRUSTED_SOURCE_ONLY"});
  }
  // Comes down to an access token without a channel secret; a secret alone gives no finding.
  if ((state.line_channel_secret || state.line_channel_access_token) && !state.line_channel_secret) {
    out.push_back({"line", "set LINE_CHANNEL_SECRET"});
  }
  if (check_feishu && state.feishu && !authenticated_by(registrations, "feishu", state)) {
    out.push_back({"feishu", "set FEISHU_ENCRYPT_KEY"});
  }
  if (state.google_chat && !authenticated_by(registrations, "googlechat", state)) {
    out.push_back({"googlechat", "set GOOGLE_CHAT_AUDIENCE"});
  }
  return out;
}

void warn_unenforceable_l1(const AppState& state, bool check_feishu, const Registrations& registrations) {
  const auto findings = unenforceable_l1(state, check_feishu, registrations);
  if (findings.empty()) return;
  std::string message = "webhook authentication is not configured — ";
  bool first = true;
  for (const auto& f : findings) {
    VLOG_ERROR("velmar_gateway",
               "webhook authentication is not configured: this platform's webhook would accept unauthenticated "
               "requests and its allowed-users list could be forged; configure its webhook secret or signature",
               base::log::kv("platform", f.platform), base::log::kv("hint", f.hint));
    if (!first) message += "; ";
    first = false;
    message += f.platform;
    message += ": ";
    message += f.hint;
  }
  // Thrown after the loop, so each finding is logged first. Two findings read "line: set
  // LINE_CHANNEL_SECRET; feishu: set FEISHU_ENCRYPT_KEY" after the opening text.
  throw base::Error(message);
}

}  // namespace velmar::gateway::lib
