// The frontmost application and its windows, on the process's X connection:
// the window holding the input focus, climbed to its top-level window, and
// that window's _NET_WM_PID.
#include <algorithm>
#include <cmath>

#include "mac/display-relay/linux/layer.hpp"
#include "mac/display-relay/linux/xcb_detail.hpp"

namespace velmar::mac::display_relay::linux_layer {
namespace {

using detail::SharedConnection;
using detail::XConnection;
using detail::XReply;

// Window lists are cut here.
constexpr std::size_t kMaxWindows = 4096;

class XWindowSystem final : public WindowSystem {
 public:
  explicit XWindowSystem(std::shared_ptr<SharedConnection> x) : x_(std::move(x)) {}

  std::optional<pid_t> frontmostApplication() override {
    XConnection* x = connection();
    if (!x) return std::nullopt;
    const std::optional<xcb_window_t> top = focusedTopLevel(*x);
    if (!top) return std::nullopt;
    return processOf(*x, *top);
  }

  std::optional<WindowRef> focusedWindow(pid_t application) override {
    XConnection* x = connection();
    if (!x) return std::nullopt;
    const std::optional<xcb_window_t> top = focusedTopLevel(*x);
    if (!top || processOf(*x, *top) != application) return std::nullopt;
    return WindowRef{*top};
  }

  // The topmost viewable top-level window of the application.
  std::optional<WindowRef> mainWindow(pid_t application) override {
    XConnection* x = connection();
    if (!x) return std::nullopt;
    for (xcb_window_t w : topLevelsTopFirst(*x)) {
      if (viewable(*x, w) && processOf(*x, w) == application) return WindowRef{w};
    }
    return std::nullopt;
  }

  std::optional<Rect> frame(WindowRef window) override {
    XConnection* x = connection();
    if (!x) return std::nullopt;
    return frameOf(*x, static_cast<xcb_window_t>(window.token));
  }

  void setFrame(WindowRef window, const Rect& frame) override {
    XConnection* x = connection();
    if (!x) return;
    const auto w = static_cast<xcb_window_t>(window.token);
    const std::uint32_t position[] = {static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(frame.x))),
                                      static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(frame.y)))};
    xcb_configure_window(x->get(), w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
    const std::uint32_t size[] = {static_cast<std::uint32_t>(std::clamp(std::lround(frame.width), 1L, 32767L)),
                                  static_cast<std::uint32_t>(std::clamp(std::lround(frame.height), 1L, 32767L))};
    xcb_configure_window(x->get(), w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    // A round trip, so that the next reader sees the new frame.
    XReply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(x->get(), xcb_get_input_focus(x->get()), nullptr));
  }

  bool same(WindowRef a, WindowRef b) override { return a.token == b.token; }

  // The root's viewable children that are not override-redirect (layer 0),
  // top of the stack first.
  std::vector<CapturableWindow> capturableWindows() override {
    std::vector<CapturableWindow> out;
    XConnection* x = connection();
    if (!x) return out;
    for (xcb_window_t w : topLevelsTopFirst(*x)) {
      XReply<xcb_get_window_attributes_reply_t> a(
          xcb_get_window_attributes_reply(x->get(), xcb_get_window_attributes(x->get(), w), nullptr));
      if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE || a->override_redirect) continue;
      const std::optional<Rect> f = frameOf(*x, w);
      if (!f) continue;
      out.push_back(CapturableWindow{WindowRef{w}, processOf(*x, w).value_or(0), 0, *f});
    }
    return out;
  }

 private:
  XConnection* connection() {
    XConnection& x = x_->get();
    return x.ok() ? &x : nullptr;
  }

  xcb_atom_t pidAtom(XConnection& x) {
    std::call_once(atomOnce_, [&] { pidAtom_ = x.atom("_NET_WM_PID"); });
    return pidAtom_;
  }

  std::optional<xcb_window_t> focusedTopLevel(XConnection& x) {
    XReply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
    xcb_window_t w = focus->focus;
    if (w == x.root()) return std::nullopt;
    // Climb to the child of the root; a deep tree is cut like a long list.
    for (std::size_t depth = 0; depth < kMaxWindows; ++depth) {
      XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), w), nullptr));
      if (!tree) return std::nullopt;
      if (tree->parent == x.root()) return w;
      if (tree->parent == XCB_NONE) return std::nullopt;
      w = tree->parent;
    }
    return std::nullopt;
  }

  std::optional<pid_t> processOf(XConnection& x, xcb_window_t w) {
    auto cookie = xcb_get_property(x.get(), 0, w, pidAtom(x), XCB_ATOM_CARDINAL, 0, 1);
    XReply<xcb_get_property_reply_t> p(xcb_get_property_reply(x.get(), cookie, nullptr));
    if (!p || p->type != XCB_ATOM_CARDINAL || p->format != 32 || xcb_get_property_value_length(p.get()) != 4) {
      return std::nullopt;
    }
    return static_cast<pid_t>(*static_cast<const std::uint32_t*>(xcb_get_property_value(p.get())));
  }

  bool viewable(XConnection& x, xcb_window_t w) {
    XReply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), w), nullptr));
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  std::vector<xcb_window_t> topLevelsTopFirst(XConnection& x) {
    XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_window_t> out;
    // The reply lists the stack bottom first.
    for (int i = n - 1; i >= 0 && out.size() < kMaxWindows; --i) out.push_back(children[i]);
    return out;
  }

  std::optional<Rect> frameOf(XConnection& x, xcb_window_t w) {
    XReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), w), nullptr));
    if (!g) return std::nullopt;
    XReply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(x.get(), xcb_translate_coordinates(x.get(), w, x.root(), 0, 0), nullptr));
    if (!t) return std::nullopt;
    return Rect{static_cast<double>(t->dst_x), static_cast<double>(t->dst_y), static_cast<double>(g->width),
                static_cast<double>(g->height)};
  }

  std::shared_ptr<SharedConnection> x_;
  std::once_flag atomOnce_;
  xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
};

}  // namespace

std::unique_ptr<WindowSystem> makeWindowSystem(std::shared_ptr<SharedConnection> x) {
  return std::make_unique<XWindowSystem>(std::move(x));
}

}  // namespace velmar::mac::display_relay::linux_layer
