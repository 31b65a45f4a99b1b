// The start-up check of webhook authentication: a configured Telegram, LINE,
// Feishu or Google Chat webhook that cannot tell its platform's requests
// from forged ones stops start-up instead of running open.
#pragma once

#include <string>
#include <vector>

#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/registration.hpp"

namespace velmar::gateway::lib {

struct UnauthenticatedWebhook {
  std::string platform;
  std::string hint;
  friend bool operator==(const UnauthenticatedWebhook&, const UnauthenticatedWebhook&) = default;
};

// In the order telegram, line, feishu, googlechat. `check_feishu` admits the
// Feishu row; the Feishu and Google Chat rows ask their registrations.
std::vector<UnauthenticatedWebhook> unenforceable_l1(const AppState& state, bool check_feishu,
                                                     const Registrations& registrations);

// Logs an ERROR per finding and throws base::Error naming them all; returns
// quietly when there is none.
void warn_unenforceable_l1(const AppState& state, bool check_feishu, const Registrations& registrations);

}  // namespace velmar::gateway::lib
