// The runtime session services the gateway state carries (their own
// modules under gateway/src/adapters); the state only holds them.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

namespace velmar::gateway::adapters::session_operations {
class SessionOperations;
}
namespace velmar::gateway::adapters::session_requests {
class SessionRequests;
}
namespace velmar::gateway::adapters::session_automation {
class SessionAutomation;
}

namespace velmar::gateway::lib {

using SessionOperations = adapters::session_operations::SessionOperations;
using SessionRequests = adapters::session_requests::SessionRequests;
using SessionAutomation = adapters::session_automation::SessionAutomation;
// The published form of a session's runtime state. Its projection comes
// later; until then there is nothing to publish.
struct SessionSnapshots {
  std::optional<boost::json::object> project(std::string_view /*channel_id*/, const boost::json::object& /*raw*/,
                                             bool /*busy*/) const {
    return std::nullopt;
  }
  bool should_publish(std::string_view /*channel_id*/, const boost::json::object& /*projected*/,
                      std::string_view /*connection_id*/) const {
    return false;
  }
};

}  // namespace velmar::gateway::lib
