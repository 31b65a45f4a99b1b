// Screen Recording, Accessibility and the display, on the process's own X connection.
#include <xcb/xtest.h>

#include "mac/display-relay/linux/layer.hpp"
#include "mac/display-relay/linux/xcb_detail.hpp"

namespace velmar::mac::display_relay::linux_layer {
namespace {

using detail::SharedConnection;
using detail::XReply;

class XPermissions final : public Permissions {
 public:
  explicit XPermissions(std::shared_ptr<SharedConnection> x) : x_(std::move(x)) {}

  // The display opens and a 1 x 1 image of its root can be read.
  bool screenCaptureAllowed() override {
    detail::XConnection& x = x_->get();
    if (!x.ok()) return false;
    auto cookie = xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), 0, 0, 1, 1, ~0u);
    XReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(x.get(), cookie, nullptr));
    return reply != nullptr;
  }

  // Nobody to ask on an X server.
  void requestScreenCapture() override {}

  // Input can be injected: the XTEST extension is there.
  bool accessibilityTrusted(bool) override {
    detail::XConnection& x = x_->get();
    if (!x.ok()) return false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x.get(), &xcb_test_id);
    return ext != nullptr && ext->present;
  }

 private:
  std::shared_ptr<SharedConnection> x_;
};

// The root visual must be 24-bit true colour with the usual masks, which the
// capture reads as BGRX.
std::optional<int> unsupportedDepth(const xcb_screen_t& screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen.root_visual) continue;
      const bool ok = d.data->depth == 24 && v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
                      v.data->red_mask == 0xff0000 && v.data->green_mask == 0x00ff00 && v.data->blue_mask == 0x0000ff;
      if (ok) return std::nullopt;
      return d.data->depth;
    }
  }
  return screen.root_depth;
}

class XScreens final : public Screens {
 public:
  explicit XScreens(std::shared_ptr<SharedConnection> x) : x_(std::move(x)) {}

  std::optional<Display> find() override {
    detail::XConnection& x = x_->get();
    if (!x.ok()) throw PlatformError("cannot reach X display " + detail::displayName());
    if (const auto depth = unsupportedDepth(*x.screen)) {
      throw PlatformError("X visual of depth " + std::to_string(*depth) + " is not supported");
    }
    Display display;
    display.id = static_cast<std::uint32_t>(x.screenNumber());
    display.width = x.screen->width_in_pixels;
    display.height = x.screen->height_in_pixels;
    display.bounds = Rect{0, 0, static_cast<double>(display.width), static_cast<double>(display.height)};
    return display;
  }

  void wake() override {
    detail::XConnection& x = x_->get();
    if (!x.ok()) return;
    xcb_force_screen_saver(x.get(), XCB_SCREEN_SAVER_RESET);
    xcb_flush(x.get());
  }

 private:
  std::shared_ptr<SharedConnection> x_;
};

}  // namespace

std::unique_ptr<Permissions> makePermissions(std::shared_ptr<SharedConnection> x) {
  return std::make_unique<XPermissions>(std::move(x));
}

std::unique_ptr<Screens> makeScreens(std::shared_ptr<SharedConnection> x) { return std::make_unique<XScreens>(std::move(x)); }

}  // namespace velmar::mac::display_relay::linux_layer
