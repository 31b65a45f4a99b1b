// Every fixed wait of the gateway client, so tests can shorten them. A
// deployed broker always uses the defaults.
#pragma once

#include <chrono>

namespace velmar::core::gateway {

struct GatewayTimings {
  std::chrono::milliseconds reply_wait{5000};       // a waiting send's response
  std::chrono::milliseconds topic_wait{5000};       // "create_topic"
  std::chrono::milliseconds feishu_edit_wait{800};  // an edit on "feishu" while streaming
  std::chrono::milliseconds cancel_deadline{5000};  // the ACP cancel retries ...
  std::chrono::milliseconds cancel_retry{25};       // ... and their interval
  std::chrono::seconds backoff_initial{1};
  std::chrono::seconds backoff_max{30};
  std::chrono::milliseconds connect_deadline{30000};  // one whole connect attempt
  std::chrono::seconds echo_throttle{300};          // one request-access reply per sender
};

}  // namespace velmar::core::gateway
