// The runtime session services the gateway state carries. Each is a
// default-constructed member until the ACP endpoint's issues give it its
// content; the state only holds them.
#pragma once

namespace velmar::gateway::lib {

struct SessionAutomation {};
struct SessionOperations {};
struct SessionSnapshots {};
struct SessionRequests {};

}  // namespace velmar::gateway::lib
