#include "mac/display-relay/fitting.hpp"

#include <algorithm>
#include <cmath>

namespace velmar::mac::display_relay {

void FittedRegistry::record(const void* viewer, std::optional<FittedWindow> window) {
  std::lock_guard lock(fittedLock);
  if (window) {
    fittedWindows.insert_or_assign(viewer, *window);
  } else {
    fittedWindows.erase(viewer);
  }
}

std::map<const void*, FittedWindow> FittedRegistry::snapshot() const {
  std::lock_guard lock(fittedLock);
  return fittedWindows;
}

Rect fittedFrame(const Rect& current, const Size& size, const Rect& bounds) {
  Rect r;
  r.width = size.width;
  r.height = size.height;
  r.x = std::max(std::min(current.x, bounds.maxX() - size.width), bounds.minX());
  r.y = std::max(std::min(current.y, bounds.maxY() - size.height), bounds.minY() + kFitTopMargin);
  return r;
}

std::optional<FittedWindow> fit(const FitContext& context, const Size& size, const Rect& bounds,
                                const std::optional<FittedWindow>& old,
                                const std::function<void(const FittedWindow&)>& resizing) {
  if (!context.permissions.accessibilityTrusted(false)) return old;
  const std::optional<pid_t> app = context.windows.frontmostApplication();
  if (!app || *app == context.self || *app == context.parent) return old;
  std::optional<WindowRef> window = context.windows.focusedWindow(*app);
  if (!window) window = context.windows.mainWindow(*app);
  if (!window) return old;
  const bool sameWindow = old && context.windows.same(old->element, *window);
  if (old && !sameWindow) old->restore(context.windows);
  const std::optional<Rect> current = FittedWindow::frame(context.windows, *window);
  if (!current) return std::nullopt;
  FittedWindow fitted{*window, *app, sameWindow ? old->before : *current};
  if (resizing) resizing(fitted);
  fitted.set(context.windows, fittedFrame(*current, size, bounds));
  return fitted;
}

std::optional<CapturableWindow> capture(WindowSystem& windows, const FittedWindow& window) {
  const std::vector<CapturableWindow> listed = windows.capturableWindows();
  const std::optional<Rect> current = window.frame(windows);
  if (!current) return std::nullopt;
  std::optional<CapturableWindow> best;
  double bestDistance = 0;
  for (const CapturableWindow& w : listed) {
    if (w.owner != window.pid || w.layer != 0) continue;
    const double distance = std::abs(w.frame.x - current->x) + std::abs(w.frame.y - current->y);
    if (!best || distance < bestDistance) {
      best = w;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace velmar::mac::display_relay
