// The "line" registration of the unified server: the webhook route, mounted
// whenever the server runs, and the reply operation of the unified
// adapter's dispatch.
#pragma once

#include <string>

#include "gateway/src/lib/registration.hpp"

namespace velmar::gateway::adapters::line {

// `content_base` is the content host the media downloads go to:
// "https://api-data.line.me" outside tests.
lib::WebhookRegistration line_registration(std::string content_base);
lib::WebhookRegistration line_registration();

}  // namespace velmar::gateway::adapters::line
