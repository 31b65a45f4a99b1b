// The router as the dispatchers' target: its settings, the pool's session
// operations, and turns that restore a lost session once.
#pragma once

#include <memory>

#include "core/src/dispatch/dispatcher.hpp"

namespace velmar::core::adapter {
class AdapterRouter;
}

namespace velmar::core::dispatch {

std::shared_ptr<DispatchTarget> router_target(std::shared_ptr<const adapter::AdapterRouter> router);

}  // namespace velmar::core::dispatch
