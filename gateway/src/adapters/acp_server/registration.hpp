// The "/acp" endpoint as the unified server starts it: its step of the
// gateway state's set-up (the settings and the reply sinks), its mount, and
// the reply writer the unified adapter hands "acp" replies to.
#pragma once

#include "gateway/src/lib/registration.hpp"

namespace velmar::gateway::adapters::acp_server {

lib::AcpRegistration acp_registration();

}  // namespace velmar::gateway::adapters::acp_server
