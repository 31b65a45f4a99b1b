// What each of the two modules built from these sources gives the module's
// registration (addon.cpp): the shipped module's are in linux/, the test
// module's in tests/scripted_source.cpp. Each module links exactly one
// definition of module_parts(); no flag chooses between them.
#pragma once

#include <span>

#include "mac/gesture-addon/gestures.hpp"

namespace velmar::mac::gesture_addon {

struct ModuleParts {
  GestureSource& source;
  Haptics& haptics;
  // Functions the module exports beside "start" and "haptic" (the test
  // module's); none for the shipped one.
  std::span<const napi_property_descriptor> more_exports;
};

// Called once per process, on the first registration.
ModuleParts module_parts();

}  // namespace velmar::mac::gesture_addon
