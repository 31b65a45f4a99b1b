// The shipped module's platform on Linux. A Node host on Linux has no
// application event stream to watch, so the source installs and removes its
// monitor but never delivers an event, and there is no haptic engine to play.
#include "mac/gesture-addon/addon.hpp"

namespace velmar::mac::gesture_addon {
namespace {

class LinuxSource final : public GestureSource {
 public:
  MonitorToken install(ScrollHandler) override { return ++last_; }
  void remove(MonitorToken) override {}

 private:
  MonitorToken last_ = 0;
};

class LinuxHaptics final : public Haptics {
 public:
  void play_generic() override {}
};

}  // namespace

ModuleParts module_parts() {
  static LinuxSource source;
  static LinuxHaptics haptics;
  return {source, haptics, {}};
}

}  // namespace velmar::mac::gesture_addon
