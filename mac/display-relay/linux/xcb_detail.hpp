// The X connection the stand-in layer's parts share or open for themselves.
// Only the layer's own .cpp files include this header (it brings in xcb).
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmar::mac::display_relay::linux_layer::detail {

// A reply or error of xcb, freed with free().
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, FreeDeleter>;

// The display named by DISPLAY, as a text for messages.
inline std::string displayName() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

// One connection to the display named by DISPLAY, with its default screen.
// xcb connections may be used from several threads at once.
class XConnection {
 public:
  // A connection that may have failed (see ok()).
  XConnection() {
    int screenNumber = 0;
    c = xcb_connect(nullptr, &screenNumber);
    number = screenNumber;
    if (xcb_connection_has_error(c)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
    if (it.rem) screen = it.data;
  }
  ~XConnection() { xcb_disconnect(c); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  bool ok() const { return !xcb_connection_has_error(c) && screen != nullptr; }
  xcb_connection_t* get() const { return c; }
  xcb_window_t root() const { return screen->root; }
  int screenNumber() const { return number; }

  xcb_atom_t atom(const char* name) const {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::char_traits<char>::length(name)), name);
    XReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  xcb_screen_t* screen = nullptr;

 private:
  xcb_connection_t* c = nullptr;
  int number = 0;
};

// The process's own connection, opened on first use (the usage exit and the
// respawn never need the display).
class SharedConnection {
 public:
  XConnection& get() {
    std::call_once(once, [this] { connection = std::make_unique<XConnection>(); });
    return *connection;
  }

 private:
  std::once_flag once;
  std::unique_ptr<XConnection> connection;
};

}  // namespace velmar::mac::display_relay::linux_layer::detail
