// Input as XTEST events on the Input's own X connection. Each record is read
// back through the core's own tables: buttons are X buttons 1 and 3 after a
// motion to the point, wheel steps buttons 4 to 7, flags-changed records the
// modifier keys, key codes their key symbols, and typed text each character's
// key symbol through the key code that carries it at the level of the held
// Shift keys, else through a spare key code remapped to it.
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "mac/display-relay/input.hpp"
#include "mac/display-relay/linux/layer.hpp"
#include "mac/display-relay/linux/xcb_detail.hpp"

namespace velmar::mac::display_relay::linux_layer {
namespace {

using detail::XConnection;
using detail::XReply;

constexpr std::uint32_t kShiftL = 0xFFE1;
constexpr std::uint32_t kShiftR = 0xFFE2;
// Key codes kept for characters no key carries.
constexpr std::size_t kSpareKeys = 8;

// A key code's key symbol, read back through the tables. The Command key
// codes (55, 54) are listed for Meta and Super; X's usual Command is Super,
// the later entry.
std::optional<std::uint32_t> modifierKeysym(std::uint16_t keyCode) {
  std::optional<std::uint32_t> found;
  for (const ModifierKey& m : kModifierKeys) {
    if (m.keyCode == keyCode) found = m.keysym;
  }
  return found;
}

std::optional<std::uint32_t> keyKeysym(std::uint16_t keyCode) {
  for (const SpecialKey& s : kSpecialKeys) {
    if (s.keyCode == keyCode) return s.keysym;
  }
  for (const AnsiKey& a : kAnsiKeys) {
    if (a.keyCode == keyCode) return static_cast<unsigned char>(a.character);
  }
  return std::nullopt;
}

std::uint32_t characterKeysym(std::uint32_t codePoint) {
  return codePoint <= 0xFF ? codePoint : 0x1000000 + codePoint;
}

std::vector<std::uint32_t> codePoints(const std::u16string& text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

class XTestSink final : public InputSink {
 public:
  XTestSink() {
    if (!x_.ok()) return;
    const xcb_query_extension_reply_t* test = xcb_get_extension_data(x_.get(), &xcb_test_id);
    if (!test || !test->present) return;
    symbols_ = xcb_key_symbols_alloc(x_.get());
    const xcb_setup_t* setup = xcb_get_setup(x_.get());
    minKey_ = setup->min_keycode;
    maxKey_ = setup->max_keycode;
    findSpareKeys();
    usable_ = symbols_ != nullptr;
    // Loads the mapping now, before any spare key code is remapped.
    if (usable_) (void)xcb_key_symbols_get_keysym(symbols_, static_cast<xcb_keycode_t>(minKey_), 0);
  }

  ~XTestSink() override {
    if (symbols_) xcb_key_symbols_free(symbols_);
  }

  void post(const InputEvent& e) override {
    if (!usable_) return;
    switch (e.kind) {
      case EventKind::leftMouseDown:
      case EventKind::rightMouseDown:
      case EventKind::leftMouseUp:
      case EventKind::rightMouseUp: {
        const bool down = e.kind == EventKind::leftMouseDown || e.kind == EventKind::rightMouseDown;
        motion(e.point);
        fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, e.button == MouseButton::left ? 1 : 3);
        break;
      }
      case EventKind::mouseMoved:
      case EventKind::leftMouseDragged:
      case EventKind::rightMouseDragged:
        motion(e.point);
        break;
      case EventKind::scrollWheel:
        if (e.wheelVertical > 0) click(4);
        if (e.wheelVertical < 0) click(5);
        if (e.wheelHorizontal > 0) click(6);
        if (e.wheelHorizontal < 0) click(7);
        break;
      case EventKind::flagsChanged:
        if (const auto sym = modifierKeysym(e.keyCode)) keysymKey(*sym, e.down);
        break;
      case EventKind::keyDown:
      case EventKind::keyUp:
        if (!e.text.empty()) {
          for (std::uint32_t c : codePoints(e.text)) typeCharacter(c, e.down);
        } else if (const auto sym = keyKeysym(e.keyCode)) {
          keysymKey(*sym, e.down);
        }
        break;
    }
    xcb_flush(x_.get());
  }

 private:
  void fake(std::uint8_t type, std::uint8_t detail) {
    xcb_test_fake_input(x_.get(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  void click(std::uint8_t button) {
    fake(XCB_BUTTON_PRESS, button);
    fake(XCB_BUTTON_RELEASE, button);
  }

  void motion(const Point& p) {
    auto coordinate = [](double v) { return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); };
    xcb_test_fake_input(x_.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x_.root(), coordinate(p.x), coordinate(p.y), 0);
  }

  // The key code carrying `keysym` at `column`, if any.
  std::optional<xcb_keycode_t> keyFor(std::uint32_t keysym, int column) {
    for (int k = minKey_; k <= maxKey_; ++k) {
      if (xcb_key_symbols_get_keysym(symbols_, static_cast<xcb_keycode_t>(k), column) == keysym) {
        return static_cast<xcb_keycode_t>(k);
      }
    }
    return std::nullopt;
  }

  void keysymKey(std::uint32_t keysym, bool down) {
    std::optional<xcb_keycode_t> key = keyFor(keysym, 0);
    if (!key) key = keyFor(keysym, 1);
    if (!key) return;
    if (keysym == kShiftL || keysym == kShiftR) {
      if (down) {
        heldShift_.insert(*key);
      } else {
        heldShift_.erase(*key);
      }
    }
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *key);
  }

  void typeCharacter(std::uint32_t codePoint, bool down) {
    if (!down) {
      const auto it = pressed_.find(codePoint);
      if (it == pressed_.end()) return;
      fake(XCB_KEY_RELEASE, it->second);
      pressed_.erase(it);
      return;
    }
    const std::uint32_t keysym = characterKeysym(codePoint);
    std::optional<xcb_keycode_t> key = keyFor(keysym, heldShift_.empty() ? 0 : 1);
    if (!key) key = remapSpare(keysym);
    if (!key) return;
    pressed_[codePoint] = *key;
    fake(XCB_KEY_PRESS, *key);
  }

  // The next spare key code, mapped to `keysym` at every level. The mapping
  // stays until the key code is needed again, so a client that reads the
  // new mapping late still finds it.
  std::optional<xcb_keycode_t> remapSpare(std::uint32_t keysym) {
    if (spares_.empty()) return std::nullopt;
    const xcb_keycode_t key = spares_[nextSpare_];
    nextSpare_ = (nextSpare_ + 1) % spares_.size();
    std::vector<xcb_keysym_t> row(perKey_, keysym);
    xcb_change_keyboard_mapping(x_.get(), 1, key, perKey_, row.data());
    return key;
  }

  void findSpareKeys() {
    const int count = maxKey_ - minKey_ + 1;
    XReply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        x_.get(), xcb_get_keyboard_mapping(x_.get(), static_cast<xcb_keycode_t>(minKey_), static_cast<std::uint8_t>(count)),
        nullptr));
    if (!map) return;
    perKey_ = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int k = maxKey_; k >= minKey_ && spares_.size() < kSpareKeys; --k) {
      const xcb_keysym_t* row = syms + static_cast<std::size_t>(k - minKey_) * perKey_;
      if (std::all_of(row, row + perKey_, [](xcb_keysym_t s) { return s == XCB_NO_SYMBOL; })) {
        spares_.push_back(static_cast<xcb_keycode_t>(k));
      }
    }
  }

  XConnection x_;
  bool usable_ = false;
  xcb_key_symbols_t* symbols_ = nullptr;
  int minKey_ = 8;
  int maxKey_ = 255;
  std::uint8_t perKey_ = 0;
  std::vector<xcb_keycode_t> spares_;
  std::size_t nextSpare_ = 0;
  std::set<xcb_keycode_t> heldShift_;
  std::map<std::uint32_t, xcb_keycode_t> pressed_;
};

class XTestSinkFactory final : public InputSinkFactory {
 public:
  std::unique_ptr<InputSink> create() override { return std::make_unique<XTestSink>(); }
};

}  // namespace

std::unique_ptr<InputSinkFactory> makeInputSinkFactory() { return std::make_unique<XTestSinkFactory>(); }

}  // namespace velmar::mac::display_relay::linux_layer
