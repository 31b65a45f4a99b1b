// The "lineworks" registration of the unified server: the adapter from the
// environment (and from a [lineworks] section), the callback route on its
// path and the reply operation of the unified adapter's dispatch.
#pragma once

#include "gateway/src/adapters/lineworks/adapter.hpp"
#include "gateway/src/lib/registration.hpp"

namespace velmar::core::config {
struct ResolvedLineWorks;
}

namespace velmar::gateway::adapters::lineworks {

// `options` are the adapter's test seams (the clock, the CA, the timings).
lib::WebhookRegistration lineworks_registration(LineWorksOptions options);
lib::WebhookRegistration lineworks_registration();

// The reader over a resolved [lineworks] section, its booleans as "true" or
// "false".
LineWorksConfig::Reader section_reader(const core::config::ResolvedLineWorks& resolved);

}  // namespace velmar::gateway::adapters::lineworks
