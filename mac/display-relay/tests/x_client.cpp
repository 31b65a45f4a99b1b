// The tests' X client: top-level windows with _NET_WM_PID in solid colours,
// the input focus on one of them, and every input event they receive printed
// as a JSON line on standard output.
//
//   x_client [--window X,Y,W,H,RRGGBB]... [--focus N] [--animate HZ]
//
// Standard input takes "paint N RRGGBB", "focus N", "move N X Y W H" and
// "quit", one per line; each is answered with {"done":...}. --animate
// repaints window 0 HZ times a second with screen-like content (blocks of
// colour, some holding text-like dots) scrolled 7 pixels further each time.
// The first line printed is {"ready":true,"pid":...,"windows":[...]}.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The list index is the N of the commands and of --focus. The id stays 0 until main creates the
// window, and the geometry keeps its command-line values, because "move" does not write it back.
struct WindowSpec {
  int x = 0, y = 0, width = 100, height = 100;
  std::uint32_t colour = 0xffffff;
  xcb_window_t id = 0;
};

// Set by main before any helper below runs, and used from that one thread, so nothing here is
// locked.
xcb_connection_t* c = nullptr;
xcb_screen_t* screen = nullptr;
xcb_key_symbols_t* symbols = nullptr;
std::vector<WindowSpec> windows;

// Flushes after each line: standard output into a pipe is block-buffered, so a test waiting for an
// answer would otherwise not see it.
void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Interns the name, creating the atom if the server lacks it, and waits for the reply. Gives 0 (no
// atom) if the request fails.
xcb_atom_t atom(const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

// The server handles one client's requests in order, so once this reply is here, everything sent
// before it has been processed. The focus itself is of no interest.
void roundTrip() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// A new background pixel alone changes nothing on screen; the clear fills the window with it.
// Width and height 0 mean up to the window's far edges. The server also uses the background to
// refill exposed parts, so no Expose handling is needed.
void paint(WindowSpec& w, std::uint32_t colour) {
  w.colour = colour;
  xcb_change_window_attributes(c, w.id, XCB_CW_BACK_PIXEL, &colour);
  xcb_clear_area(c, 0, w.id, 0, 0, 0, 0);
}

// The scrolled content: a pixmap as high as the window and kScroll wider.
constexpr int kScroll = 256;
// Odd, so it shares no factor with kScroll: the offsets run 7, 14, ... 252, 3, 10 and pass through
// all 256 values before one repeats.
constexpr int kStep = 7;

// A fixed hash without a seed, so the same window size gives the same picture in every run. 0 maps
// to 0, which makes the top left block black.
std::uint32_t mix(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352d;
  v ^= v >> 15;
  v *= 0x846ca68b;
  return v ^ (v >> 16);
}

// Draws the whole content once, so a later frame costs just one server-side copy. A window 800
// wide gets 1056 columns; the largest offset, 255, then reads columns 255 to 1054 and stays
// inside. The caller owns the pixmap.
xcb_pixmap_t texture(const WindowSpec& w) {
  const int width = w.width + kScroll;
  const xcb_pixmap_t p = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, p, screen->root, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(w.height));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, p, 0, nullptr);
  constexpr int kRows = 32;  // one PutImage per band keeps each request small
  std::vector<std::uint32_t> band(static_cast<std::size_t>(width) * kRows);
  for (int top = 0; top < w.height; top += kRows) {
    // The last band may be shorter: height 100 gives bands at 0, 32, 64 and 96, the last with 4
    // rows.
    const int rows = std::min(kRows, w.height - top);
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < width; ++x) {
        // One value per 16 by 16 block. Using top + y carries the pattern across band borders. A
        // 16-bit width has at most 4096 block columns, fewer than the factor 4099, so no two
        // blocks hash the same input.
        const std::uint32_t block = mix(static_cast<std::uint32_t>((top + y) / 16) * 4099u + static_cast<std::uint32_t>(x / 16));
        std::uint32_t pixel = block & 0xffffff;
        // The top four bits, which the colour does not use, pick 5 of 16 blocks to hold "text";
        // there about one pixel in four turns dark.
        if ((block >> 28) < 5 && (mix(static_cast<std::uint32_t>((top + y) * 65537 + x)) & 3) == 0) pixel = 0x202020;
        band[static_cast<std::size_t>(y) * width + x] = pixel;
      }
    }
    // The length counts four bytes per pixel, so the root depth must be one the server stores in
    // 32 bits. xcb has copied or written the data when the call returns, so the band can be
    // refilled at once.
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, p, gc, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), 0,
                  static_cast<std::int16_t>(top), 0, screen->root_depth,
                  static_cast<std::uint32_t>(static_cast<std::size_t>(width) * rows * 4),
                  reinterpret_cast<const std::uint8_t*>(band.data()));
  }
  xcb_free_gc(c, gc);
  return p;
}

// The X server refuses focus for a window that is not viewable, so the window has to be mapped
// first.
void focus(const WindowSpec& w) { xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w.id, XCB_CURRENT_TIME); }

// Only Shift selects the second column; Caps Lock and the other modifiers are ignored. A key
// without a shifted symbol falls back to its plain one.
std::uint32_t keysymOf(xcb_keycode_t code, std::uint16_t state) {
  const int column = (state & XCB_MOD_MASK_SHIFT) ? 1 : 0;
  xcb_keysym_t s = xcb_key_symbols_get_keysym(symbols, code, column);
  if (s == XCB_NO_SYMBOL && column == 1) s = xcb_key_symbols_get_keysym(symbols, code, 0);
  return s;
}

// Keysyms from 0x1000000 up carry a Unicode code point: 0x10020ac gives 0x20ac, 8364. The
// printable Latin-1 ranges are their own code. Others, such as Return (0xff0d), give -1.
long characterOf(std::uint32_t keysym) {
  if (keysym >= 0x1000000) return static_cast<long>(keysym - 0x1000000);
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) return static_cast<long>(keysym);
  return -1;
}

void printEvent(xcb_generic_event_t* e) {
  char line[256];
  // The top bit marks events sent with SendEvent. Masking it off lets a window manager's synthetic
  // ConfigureNotify print like a real one.
  switch (e->response_type & 0x7f) {
    case XCB_MOTION_NOTIFY: {
      auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
      std::snprintf(line, sizeof line, R"({"event":"motion","window":%u,"x":%d,"y":%d,"root_x":%d,"root_y":%d})",
                    m->event, m->event_x, m->event_y, m->root_x, m->root_y);
      break;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
      std::snprintf(line, sizeof line, R"({"event":"%s","window":%u,"button":%u,"root_x":%d,"root_y":%d})",
                    (e->response_type & 0x7f) == XCB_BUTTON_PRESS ? "button_press" : "button_release", b->event,
                    b->detail, b->root_x, b->root_y);
      break;
    }
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      const std::uint32_t sym = keysymOf(k->detail, k->state);
      std::snprintf(line, sizeof line, R"({"event":"%s","window":%u,"keycode":%u,"state":%u,"keysym":%u,"char":%ld})",
                    (e->response_type & 0x7f) == XCB_KEY_PRESS ? "key_press" : "key_release", k->event, k->detail,
                    k->state, sym, characterOf(sym));
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      auto* n = reinterpret_cast<xcb_configure_notify_event_t*>(e);
      std::snprintf(line, sizeof line, R"({"event":"configure","window":%u,"x":%d,"y":%d,"width":%u,"height":%u})",
                    n->window, n->x, n->y, n->width, n->height);
      break;
    }
    // Not printed, but the cached table has to follow the server's keymap, or later key events
    // would be given outdated keysyms.
    case XCB_MAPPING_NOTIFY:
      xcb_refresh_keyboard_mapping(symbols, reinterpret_cast<xcb_mapping_notify_event_t*>(e));
      return;
    // Also swallows errors, whose response_type is 0, and the other structure events the windows
    // select, such as MapNotify.
    default:
      return;
  }
  print(line);
}

// Returns false only for "quit", which gets no answer. Other lines are answered even if the verb
// is unknown or the index is out of range. A missing index leaves n at 0, so a bare "focus" means
// window 0.
bool command(const std::string& text) {
  std::istringstream in(text);
  std::string verb;
  in >> verb;
  std::size_t n = 0;
  if (verb == "quit") return false;
  if (verb == "paint") {
    std::string hex;
    in >> n >> hex;
    if (n < windows.size()) paint(windows[n], static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16)));
  } else if (verb == "focus") {
    in >> n;
    if (n < windows.size()) focus(windows[n]);
  } else if (verb == "move") {
    int x, y, w, h;
    in >> n >> x >> y >> w >> h;
    if (n < windows.size()) {
      // The order must follow the mask bits from lowest to highest. A negative position passes
      // through as its two's complement.
      const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                      static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
      xcb_configure_window(c, windows[n].id,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                           values);
    }
  }
  // Makes "done" mean that the server has processed the request, not merely that it was sent.
  roundTrip();
  print(R"({"done":")" + verb + "\"}");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int focused = -1;
  double animate = 0;
  // Arguments go in pairs: an unknown flag is skipped with its value, and a last flag without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--window") {
      WindowSpec w;
      char hex[16] = {0};
      // A specification without all five fields adds no window, so the indexes count only the
      // accepted ones.
      if (std::sscanf(argv[i + 1], "%d,%d,%d,%d,%15s", &w.x, &w.y, &w.width, &w.height, hex) == 5) {
        w.colour = static_cast<std::uint32_t>(std::strtoul(hex, nullptr, 16));
        windows.push_back(w);
      }
    } else if (flag == "--focus") {
      focused = std::atoi(argv[i + 1]);
    } else if (flag == "--animate") {
      animate = std::atof(argv[i + 1]);
    }
  }
  int number = 0;
  c = xcb_connect(nullptr, &number);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "x_client: cannot open the display\n");
    return 1;
  }
  screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  symbols = xcb_key_symbols_alloc(c);
  // Loads the mapping now: a MappingNotify that comes while the first load
  // is still pending would be dropped by the refresh.
  (void)xcb_key_symbols_get_keysym(symbols, xcb_get_setup(c)->min_keycode, 0);
  const xcb_atom_t pidAtom = atom("_NET_WM_PID");
  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::string ids;
  for (WindowSpec& w : windows) {
    w.id = xcb_generate_id(c);
    const std::uint32_t values[] = {w.colour, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                                  XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                                  XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w.id, screen->root, static_cast<std::int16_t>(w.x),
                      static_cast<std::int16_t>(w.y), static_cast<std::uint16_t>(w.width),
                      static_cast<std::uint16_t>(w.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    // Set before the map request, so whoever sees the window appear can already read its process
    // id.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w.id, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, w.id);
    ids += (ids.empty() ? "" : ",") + std::to_string(w.id);
  }
  if (focused >= 0 && static_cast<std::size_t>(focused) < windows.size()) focus(windows[focused]);
  roundTrip();
  print(R"({"ready":true,"pid":)" + std::to_string(pid) + R"(,"windows":[)" + ids + "]}");

  const auto period = animate > 0 ? std::chrono::duration<double>(1.0 / animate) : std::chrono::duration<double>(0);
  auto nextPaint = std::chrono::steady_clock::now();
  int offset = 0;
  xcb_pixmap_t content = 0;
  xcb_gcontext_t gc = 0;
  if (animate > 0 && !windows.empty()) {
    content = texture(windows[0]);
    gc = xcb_generate_id(c);
    // Default GC values leave graphics exposures on, so a copy can bring back a NoExpose event,
    // which printEvent drops.
    xcb_create_gc(c, gc, windows[0].id, 0, nullptr);
  }
  std::string pending;
  for (;;) {
    int timeout = -1;
    if (animate > 0) {
      // Truncated to whole milliseconds: with less than 1 ms left the poll returns at once, and an
      // overdue paint gives 0 rather than a negative, endless wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextPaint - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long>(0, left.count()));
    }
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
    // Sends what is still buffered, such as the last copy; otherwise it could sit here for as long
    // as poll sleeps.
    xcb_flush(c);
    if (::poll(fds, 2, timeout) < 0) continue;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      printEvent(e);
      std::free(e);
    }
    if (xcb_connection_has_error(c)) return 1;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[512];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) return 0;
      pending.append(buffer, static_cast<std::size_t>(n));
      // A read can end in mid-line: "focus 1\npa" runs the first command and keeps "pa" for the
      // next read.
      for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (!command(line)) return 0;
      }
    }
    if (content && std::chrono::steady_clock::now() >= nextPaint) {
      offset = (offset + kStep) % kScroll;
      xcb_copy_area(c, content, windows[0].id, gc, static_cast<std::int16_t>(offset), 0, 0, 0,
                    static_cast<std::uint16_t>(windows[0].width), static_cast<std::uint16_t>(windows[0].height));
      // Counts from the due time, not from now, so small delays do not add up and the average rate
      // holds.
      nextPaint += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    }
  }
}
