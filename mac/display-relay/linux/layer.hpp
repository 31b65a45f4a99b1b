// The Linux stand-in layer: an X server for the screen, the windows and the
// input (xcb with SHM, XFixes and XTEST), libx264 for the encoder, libswscale
// for the pixel conversion, pidfd and SO_PEERCRED for the process services.
// No X, x264 or libav header is included here.
#pragma once

#include <memory>

#include "mac/display-relay/platform.hpp"

namespace velmar::mac::display_relay::linux_layer {

namespace detail {
class SharedConnection;
}

// The display named by DISPLAY is opened on first use.
class Layer {
 public:
  Layer();
  ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  Platform platform();

 private:
  std::shared_ptr<detail::SharedConnection> x;
  std::unique_ptr<Permissions> permissions;
  std::unique_ptr<Screens> screens;
  std::unique_ptr<CaptureFactory> captures;
  std::unique_ptr<EncoderFactory> encoders;
  std::unique_ptr<InputSinkFactory> inputs;
  std::unique_ptr<WindowSystem> windows;
  std::unique_ptr<ProcessHost> host;
};

// The parts one by one (the layer builds them; benchmarks use some alone).
std::unique_ptr<Permissions> makePermissions(std::shared_ptr<detail::SharedConnection> x);
std::unique_ptr<Screens> makeScreens(std::shared_ptr<detail::SharedConnection> x);
std::unique_ptr<WindowSystem> makeWindowSystem(std::shared_ptr<detail::SharedConnection> x);
std::shared_ptr<detail::SharedConnection> makeSharedConnection();
std::unique_ptr<CaptureFactory> makeCaptureFactory();
std::unique_ptr<EncoderFactory> makeEncoderFactory();
std::unique_ptr<InputSinkFactory> makeInputSinkFactory();
std::unique_ptr<ProcessHost> makeProcessHost();

}  // namespace velmar::mac::display_relay::linux_layer
