// The "wecom" registration of the unified server: the adapter from the
// environment (and from a [wecom] section), the callback routes on its path
// and the reply operation of the unified adapter's dispatch.
#pragma once

#include "gateway/src/adapters/wecom/api.hpp"
#include "gateway/src/lib/registration.hpp"

namespace velmar::core::config {
struct ResolvedWecom;
}

namespace velmar::gateway::adapters::wecom {

// `options` are the adapter's test seams (the API base, the CA, the clock).
lib::WebhookRegistration wecom_registration(WecomOptions options);
lib::WebhookRegistration wecom_registration();

// The reader over a resolved [wecom] section: the six text names from its
// values, streaming as "true" or "false", the debounce in decimal digits.
WecomConfig::Reader section_reader(const core::config::ResolvedWecom& resolved);

}  // namespace velmar::gateway::adapters::wecom
