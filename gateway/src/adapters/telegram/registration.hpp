// The "telegram" registration of the unified server: the webhook route and
// the reply operation of the unified adapter's dispatch.
#pragma once

#include <string>

#include "gateway/src/lib/registration.hpp"

namespace velmar::gateway::adapters::telegram {

// `api_base` is the Bot API base: "https://api.telegram.org" outside tests.
lib::WebhookRegistration telegram_registration(std::string api_base);
lib::WebhookRegistration telegram_registration();

}  // namespace velmar::gateway::adapters::telegram
