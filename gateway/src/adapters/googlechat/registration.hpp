// Google Chat as the unified server starts it: the adapter from its four
// settings, its row of the webhook authentication check, its route and its
// reply operation.
#pragma once

#include "gateway/src/lib/registration.hpp"

namespace velmar::gateway::adapters::googlechat {

lib::WebhookRegistration googlechat_registration();

}  // namespace velmar::gateway::adapters::googlechat
