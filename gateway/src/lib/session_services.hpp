// The runtime session services the gateway state carries (their own
// modules under gateway/src/adapters); the state only holds them.
#pragma once

namespace velmar::gateway::adapters::session_operations {
class SessionOperations;
}
namespace velmar::gateway::adapters::session_requests {
class SessionRequests;
}
namespace velmar::gateway::adapters::session_automation {
class SessionAutomation;
}
namespace velmar::gateway::adapters::session_snapshot {
class SessionSnapshots;
}

namespace velmar::gateway::lib {

using SessionOperations = adapters::session_operations::SessionOperations;
using SessionRequests = adapters::session_requests::SessionRequests;
using SessionAutomation = adapters::session_automation::SessionAutomation;
using SessionSnapshots = adapters::session_snapshot::SessionSnapshots;

}  // namespace velmar::gateway::lib
