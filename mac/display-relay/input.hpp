// Input injection: the viewer's RFB PointerEvent and KeyEvent messages as the
// platform's input events (mouse buttons with multi-click counting, drags and
// moves, wheel steps, modifiers, special keys, US-layout shortcuts, typed
// text), posted to an InputSink.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/time/clock.hpp"
#include "mac/display-relay/platform.hpp"

namespace velmar::mac::display_relay {

// Event flag masks.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

// The three tables, each one definition read both ways: Input maps key
// symbols to key codes, a platform sink may map the key codes back.
struct ModifierKey {
  std::uint32_t keysym;
  std::uint64_t flag;
  std::uint16_t keyCode;
};
struct SpecialKey {
  std::uint32_t keysym;
  std::uint16_t keyCode;
};
struct AnsiKey {
  char character;
  std::uint16_t keyCode;
};
extern const std::span<const ModifierKey> kModifierKeys;
extern const std::span<const SpecialKey> kSpecialKeys;
extern const std::span<const AnsiKey> kAnsiKeys;

// The code point a key symbol types: Unicode symbols (0x1000000 and up) less
// 0x1000000, Latin-1 symbols as they are, legacy symbols through the keysym
// table; none for a symbol that is no character (surrogates and values past
// U+10FFFF included).
std::optional<std::uint32_t> keysymCodePoint(std::uint32_t keysym);

// One per viewer; called on its session thread only, one message at a time.
class Input {
 public:
  Input(InputSink& sink, const base::time::Clock& clock);

  // Where the framebuffer's top-left corner lies on the screen; (0, 0) until set.
  void setOrigin(std::function<Point()> origin);

  void pointer(std::uint8_t mask, std::uint16_t x, std::uint16_t y);
  void key(std::uint32_t keysym, bool down);

 private:
  struct LastDown {
    double time = 0;
    Point point;
    std::int64_t count = 0;
  };

  void press(MouseButton button, bool down);
  void post(InputEvent event) { sink_.post(event); }
  // A key down or up with the current flags.
  void postKey(std::uint16_t keyCode, bool down);

  InputSink& sink_;
  const base::time::Clock& clock_;
  std::uint8_t buttons = 0;
  Point point;
  std::uint64_t flags = 0;
  LastDown lastDown;
  std::function<Point()> origin;
};

}  // namespace velmar::mac::display_relay
