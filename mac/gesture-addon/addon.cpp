// gesture-addon's registration and JavaScript functions. The module needs
// Node-API version 8; NAPI_MODULE_INIT emits both of its entry points.
#include "mac/gesture-addon/addon.hpp"

#include <iterator>

namespace velmar::mac::gesture_addon {
namespace {

const ModuleParts& parts() {
  static const ModuleParts made = module_parts();
  return made;
}

// One for the process, shared by every environment that loads the module.
Gestures& process_gestures() {
  static Gestures gestures(parts().source, parts().haptics);
  return gestures;
}

napi_value start(napi_env env, napi_callback_info info) { return process_gestures().start(env, info); }

napi_value haptic(napi_env env, napi_callback_info info) { return process_gestures().haptic(env, info); }

// The clean-up hook of every environment that loaded the module: the teardown
// of any of them stops the watching.
void Stop(void*) { process_gestures().stop(); }

napi_value register_module(napi_env env, napi_value exports) {
  // Default attributes: neither enumerable, writable nor configurable.
  const napi_property_descriptor functions[] = {
      {"start", nullptr, start, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"haptic", nullptr, haptic, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, std::size(functions), functions);
  const auto more = parts().more_exports;
  if (!more.empty()) napi_define_properties(env, exports, more.size(), more.data());
  process_gestures();
  napi_add_env_cleanup_hook(env, Stop, nullptr);
  return exports;
}

}  // namespace
}  // namespace velmar::mac::gesture_addon

NAPI_MODULE_INIT() { return velmar::mac::gesture_addon::register_module(env, exports); }
