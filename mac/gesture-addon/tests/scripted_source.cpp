// The test module's platform: a source whose events come from JavaScript and
// a Haptics that counts. It exports, beside "start" and "haptic":
//   emit(phaseBits, count = 1): runs the installed handlers `count` times with
//     that phase on a new native thread and returns once it has finished, so
//     the names are queued while the JavaScript thread waits, as they are
//     while AppKit's main thread delivers events;
//   hapticCount(): the haptic() calls so far;
//   watching(): whether a monitor is installed.
// Built only with the tests and never installed.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mac/gesture-addon/addon.hpp"

namespace velmar::mac::gesture_addon {
namespace {

class ScriptedSource final : public GestureSource {
 public:
  MonitorToken install(ScrollHandler handler) override {
    const std::lock_guard lock(mutex_);
    handlers_.emplace(++last_, std::make_shared<ScrollHandler>(std::move(handler)));
    return last_;
  }

  void remove(MonitorToken token) override {
    const std::lock_guard lock(mutex_);
    handlers_.erase(token);
  }

  bool watching() {
    const std::lock_guard lock(mutex_);
    return !handlers_.empty();
  }

  // Each event runs the handlers installed when it arrives, outside the lock:
  // a monitor removed meanwhile may still be finishing one, as in AppKit.
  void deliver(std::uint64_t phase, std::uint64_t count) {
    std::vector<std::shared_ptr<ScrollHandler>> running;
    for (std::uint64_t i = 0; i < count; ++i) {
      running.clear();
      {
        const std::lock_guard lock(mutex_);
        for (const auto& [token, handler] : handlers_) running.push_back(handler);
      }
      for (const auto& handler : running) (*handler)(phase);
    }
  }

 private:
  std::mutex mutex_;
  MonitorToken last_ = 0;
  std::map<MonitorToken, std::shared_ptr<ScrollHandler>> handlers_;
};

class CountingHaptics final : public Haptics {
 public:
  void play_generic() override { played.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> played{0};
};

ScriptedSource scripted_source;
CountingHaptics counting_haptics;

napi_value undefined_value(napi_env env) {
  napi_value undefined;
  napi_get_undefined(env, &undefined);
  return undefined;
}

// Integer arguments only; anything else is a TypeError naming the signature.
bool read_count(napi_env env, napi_value value, std::uint64_t& out) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_number) return false;
  double number = 0;
  if (napi_get_value_double(env, value, &number) != napi_ok || !(number >= 0) || number > 9007199254740991.0 ||
      number != static_cast<double>(static_cast<std::uint64_t>(number))) {
    return false;
  }
  out = static_cast<std::uint64_t>(number);
  return true;
}

napi_value emit(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2];
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) return nullptr;
  std::uint64_t phase = 0;
  std::uint64_t count = 1;
  if (argc < 1 || argc > 2 || !read_count(env, argv[0], phase) || (argc == 2 && !read_count(env, argv[1], count))) {
    napi_throw_type_error(env, nullptr, "emit(phaseBits, count = 1) takes integers");
    return nullptr;
  }
  std::thread events([phase, count] { scripted_source.deliver(phase, count); });
  events.join();
  return undefined_value(env);
}

napi_value haptic_count(napi_env env, napi_callback_info) {
  napi_value count;
  napi_create_double(env, static_cast<double>(counting_haptics.played.load()), &count);
  return count;
}

napi_value watching(napi_env env, napi_callback_info) {
  napi_value answer;
  napi_get_boolean(env, scripted_source.watching(), &answer);
  return answer;
}

const napi_property_descriptor kScriptedExports[] = {
    {"emit", nullptr, emit, nullptr, nullptr, nullptr, napi_default, nullptr},
    {"hapticCount", nullptr, haptic_count, nullptr, nullptr, nullptr, napi_default, nullptr},
    {"watching", nullptr, watching, nullptr, nullptr, nullptr, napi_default, nullptr},
};

}  // namespace

ModuleParts module_parts() { return {scripted_source, counting_haptics, kScriptedExports}; }

}  // namespace velmar::mac::gesture_addon
