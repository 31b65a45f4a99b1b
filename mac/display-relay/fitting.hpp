// Window fitting: a viewer's requested framebuffer size applied to the
// frontmost application's focused window (moved only as far as needed to stay
// on the display), the capturable window that shows it, and the way back.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "mac/display-relay/platform.hpp"

namespace velmar::mac::display_relay {

// The top margin a fitted window keeps from the display's edge.
inline constexpr double kFitTopMargin = 25;

// A window a viewer has resized, with the frame it had before any fitting.
struct FittedWindow {
  WindowRef element;
  pid_t pid = 0;
  Rect before;

  static std::optional<Rect> frame(WindowSystem& windows, WindowRef element) { return windows.frame(element); }
  std::optional<Rect> frame(WindowSystem& windows) const { return frame(windows, element); }
  void set(WindowSystem& windows, const Rect& rect) const { windows.setFrame(element, rect); }
  void restore(WindowSystem& windows) const { set(windows, before); }
};

// The process-wide registry of fitted windows, one entry per viewer at most.
class FittedRegistry {
 public:
  void record(const void* viewer, std::optional<FittedWindow> window);
  std::map<const void*, FittedWindow> snapshot() const;

 private:
  mutable std::mutex fittedLock;
  std::map<const void*, FittedWindow> fittedWindows;
};

// What fitting asks of the process: the trust check, the windows, and the
// two processes whose windows are never fitted (this one and its parent).
struct FitContext {
  Permissions& permissions;
  WindowSystem& windows;
  pid_t self = 0;
  pid_t parent = 0;
};

// The frame a window of size `size` gets on display bounds `bounds` from `current`.
Rect fittedFrame(const Rect& current, const Size& size, const Rect& bounds);

// Fits the frontmost window to `size` on `bounds`; returns the fitted window
// to use (`old` untouched when nothing may or can be fitted), or none when the
// window's frame cannot be read. `resizing`, when given, sees the new fitted
// window just before its frame is set.
std::optional<FittedWindow> fit(const FitContext& context, const Size& size, const Rect& bounds,
                                const std::optional<FittedWindow>& old,
                                const std::function<void(const FittedWindow&)>& resizing = {});

// The capturable window showing `window`: of its process, layer 0, nearest
// origin (the earlier one on equal distances).
std::optional<CapturableWindow> capture(WindowSystem& windows, const FittedWindow& window);

}  // namespace velmar::mac::display_relay
