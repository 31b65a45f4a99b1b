#include "mac/display-relay/linux/layer.hpp"

#include "mac/display-relay/linux/xcb_detail.hpp"

namespace velmar::mac::display_relay::linux_layer {

std::shared_ptr<detail::SharedConnection> makeSharedConnection() { return std::make_shared<detail::SharedConnection>(); }

Layer::Layer()
    : x(makeSharedConnection()),
      permissions(makePermissions(x)),
      screens(makeScreens(x)),
      captures(makeCaptureFactory()),
      encoders(makeEncoderFactory()),
      inputs(makeInputSinkFactory()),
      windows(makeWindowSystem(x)),
      host(makeProcessHost()) {}

Layer::~Layer() = default;

Platform Layer::platform() { return Platform{*permissions, *screens, *captures, *encoders, *inputs, *windows, *host}; }

}  // namespace velmar::mac::display_relay::linux_layer
