#include "src/platform_registry.hpp"

namespace velmar::app {

PlatformRegistry& PlatformRegistry::instance() {
  // No chat platform of this build registers parts yet.
  static PlatformRegistry registry;
  return registry;
}

}  // namespace velmar::app
