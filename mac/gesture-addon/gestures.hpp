// gesture-addon's state: the one monitor of scroll-wheel events and the one
// listener that carries gesture names to JavaScript, shared by every
// environment that loads the module. The platform's part is a GestureSource
// and a Haptics; the shipped module passes the Linux ones (linux/), the test
// module scripted ones (tests/scripted_source.cpp).
#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace velmar::mac::gesture_addon {

// The phase bits of a scroll-wheel event (NSEventPhase) that publish a name;
// Stationary (0x02), Changed (0x04), the momentum phases and no phase at all
// publish nothing.
inline constexpr std::uint64_t kPhaseBegan = 0x01;
inline constexpr std::uint64_t kPhaseEnded = 0x08;
inline constexpr std::uint64_t kPhaseCancelled = 0x10;
inline constexpr std::uint64_t kPhaseMayBegin = 0x20;

// Called for every scroll-wheel event with its phase bits, on the thread that
// dispatches the application's events.
using ScrollHandler = std::function<void(std::uint64_t phase)>;
using MonitorToken = std::uintptr_t;

class GestureSource {
 public:
  virtual ~GestureSource() = default;
  // Starts watching the application's own scroll-wheel events. The handler
  // only looks: every event reaches the application unchanged.
  virtual MonitorToken install(ScrollHandler handler) = 0;
  // Stops that watching. As with AppKit's monitors, an event the handler is
  // already looking at on the event thread may still be running it.
  virtual void remove(MonitorToken token) = 0;
};

class Haptics {
 public:
  virtual ~Haptics() = default;
  // Plays the system's generic feedback pattern now.
  virtual void play_generic() = 0;
};

class Gestures {
 public:
  Gestures(GestureSource& source, Haptics& haptics);
  Gestures(const Gestures&) = delete;
  Gestures& operator=(const Gestures&) = delete;

  // JavaScript's start(callback) and haptic(), on a JavaScript thread.
  napi_value start(napi_env env, napi_callback_info info);
  napi_value haptic(napi_env env, napi_callback_info info);
  // Removes the monitor and aborts the listener: the first step of start and
  // every environment's clean-up hook.
  void stop();

 private:
  void stop_locked();
  // "begin" when the phase holds Began or MayBegin, then "end" when it holds
  // Ended or Cancelled; the event itself goes on to the application.
  void on_scroll(std::uint64_t phase);
  // Queues the name without waiting; a full queue drops it.
  void publish(const char* name);

  GestureSource& source_;
  Haptics& haptics_;
  // start and stop hold this: the JavaScript threads of several environments
  // may run them at once (a worker's teardown beside the main thread's start).
  // Never taken by publishing, so a source may hold its own lock while its
  // handler publishes.
  std::mutex control_mutex_;
  std::optional<MonitorToken> monitor_;
  // Publishing and the store and release of the listener hold this, so that
  // a name is never queued on a listener already released; publishing holds
  // it only for the non-blocking queue call.
  std::mutex listener_mutex_;
  napi_threadsafe_function listener_ = nullptr;
};

}  // namespace velmar::mac::gesture_addon
