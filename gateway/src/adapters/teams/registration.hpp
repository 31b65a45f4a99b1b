// Teams as the unified server starts it: the adapter from the environment
// (and the [teams] section), its route and its reply operation.
#pragma once

#include "gateway/src/lib/registration.hpp"

namespace velmar::gateway::adapters::teams {

lib::WebhookRegistration teams_registration();

}  // namespace velmar::gateway::adapters::teams
