// Feishu as the unified server starts it: the adapter from the environment
// (and the [feishu] section), its authentication row, its route and path,
// and its background tasks.
#pragma once

#include "gateway/src/lib/registration.hpp"

namespace velmar::gateway::adapters::feishu {

lib::WebhookRegistration feishu_registration();

}  // namespace velmar::gateway::adapters::feishu
