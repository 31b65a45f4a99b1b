#include "mac/gesture-addon/gestures.hpp"

namespace velmar::mac::gesture_addon {
namespace {

// Static texts: a queued name owns nothing, so queueing allocates nothing and
// a dropped or aborted name frees nothing.
constexpr const char* kBegin = "begin";
constexpr const char* kEnd = "end";
constexpr std::size_t kQueueSize = 32;

// On the JavaScript thread of the environment that called start. Without an
// environment the listener is being torn down and the name is dropped. The
// callback's result and errors are ignored; an exception it leaves pending is
// cleared, or Node would warn about it (or, under its strict policy, end the
// process).
void CallJS(napi_env env, napi_value callback, void*, void* data) {
  if (env == nullptr || callback == nullptr) return;
  napi_value name;
  napi_value undefined;
  if (napi_create_string_utf8(env, static_cast<const char*>(data), NAPI_AUTO_LENGTH, &name) != napi_ok) return;
  if (napi_get_undefined(env, &undefined) != napi_ok) return;
  napi_value result;
  napi_call_function(env, undefined, callback, 1, &name, &result);
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

}  // namespace

Gestures::Gestures(GestureSource& source, Haptics& haptics) : source_(source), haptics_(haptics) {}

napi_value Gestures::start(napi_env env, napi_callback_info info) {
  const std::lock_guard control(control_mutex_);
  // A second start replaces the first; one that throws has stopped it too.
  stop_locked();
  std::size_t argc = 1;
  napi_value callback = nullptr;
  if (napi_get_cb_info(env, info, &argc, &callback, nullptr, nullptr) != napi_ok) return nullptr;
  napi_valuetype type = napi_undefined;
  if (argc != 1 || napi_typeof(env, callback, &type) != napi_ok || type != napi_function) {
    napi_throw_type_error(env, nullptr, "Expected a gesture callback");
    return nullptr;
  }
  napi_value resource_name;
  if (napi_create_string_utf8(env, "SidebarGesture", NAPI_AUTO_LENGTH, &resource_name) != napi_ok) return nullptr;
  napi_threadsafe_function listener = nullptr;
  if (napi_create_threadsafe_function(env, callback, nullptr, resource_name, kQueueSize, 1, nullptr, nullptr, nullptr,
                                      CallJS, &listener) != napi_ok) {
    return nullptr;
  }
  {
    const std::lock_guard lock(listener_mutex_);
    listener_ = listener;
  }
  // The watching must not keep the environment's event loop alive.
  napi_unref_threadsafe_function(env, listener);
  monitor_ = source_.install([this](std::uint64_t phase) { on_scroll(phase); });
  return nullptr;
}

napi_value Gestures::haptic(napi_env, napi_callback_info) {
  haptics_.play_generic();
  return nullptr;
}

void Gestures::stop() {
  const std::lock_guard control(control_mutex_);
  stop_locked();
}

void Gestures::stop_locked() {
  if (monitor_) {
    source_.remove(*monitor_);
    monitor_.reset();
  }
  const std::lock_guard lock(listener_mutex_);
  if (listener_) {
    napi_release_threadsafe_function(listener_, napi_tsfn_abort);
    listener_ = nullptr;
  }
}

void Gestures::on_scroll(std::uint64_t phase) {
  if (phase & (kPhaseBegan | kPhaseMayBegin)) publish(kBegin);
  if (phase & (kPhaseEnded | kPhaseCancelled)) publish(kEnd);
}

void Gestures::publish(const char* name) {
  const std::lock_guard lock(listener_mutex_);
  if (listener_) napi_call_threadsafe_function(listener_, const_cast<char*>(name), napi_tsfn_nonblocking);
}

}  // namespace velmar::mac::gesture_addon
