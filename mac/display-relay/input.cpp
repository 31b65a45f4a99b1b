#include "mac/display-relay/input.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "mac/display-relay/keysym_table.hpp"

namespace velmar::mac::display_relay {
namespace {

constexpr ModifierKey kModifierEntries[] = {
    {0xFFE1, kFlagShift, 56},     {0xFFE2, kFlagShift, 60},     // Shift_L, Shift_R
    {0xFFE3, kFlagControl, 59},   {0xFFE4, kFlagControl, 62},   // Control_L, Control_R
    {0xFFE9, kFlagAlternate, 58}, {0xFFEA, kFlagAlternate, 61}, // Alt_L, Alt_R
    {0xFFE7, kFlagCommand, 55},   {0xFFE8, kFlagCommand, 54},   // Meta_L, Meta_R
    {0xFFEB, kFlagCommand, 55},   {0xFFEC, kFlagCommand, 54},   // Super_L, Super_R
};

constexpr SpecialKey kSpecialEntries[] = {
    {0xFF0D, 36},  {0xFF09, 48},  {0xFF08, 51},  {0xFF1B, 53},  // Return, Tab, BackSpace, Escape
    {0xFFFF, 117}, {0xFF51, 123}, {0xFF53, 124}, {0xFF54, 125}, // Delete, Left, Right, Down
    {0xFF52, 126}, {0xFF50, 115}, {0xFF57, 119}, {0xFF55, 116}, // Up, Home, End, Page_Up
    {0xFF56, 121}, {0x0020, 49},                                // Page_Down, space
    {0xFFBE, 122}, {0xFFBF, 120}, {0xFFC0, 99},  {0xFFC1, 118}, // F1 to F4
    {0xFFC2, 96},  {0xFFC3, 97},  {0xFFC4, 98},  {0xFFC5, 100}, // F5 to F8
    {0xFFC6, 101}, {0xFFC7, 109}, {0xFFC8, 103}, {0xFFC9, 111}, // F9 to F12
};

// The US-layout virtual key codes.
constexpr AnsiKey kAnsiEntries[] = {
    {'a', 0},  {'s', 1},  {'d', 2},  {'f', 3},  {'h', 4},  {'g', 5},   {'z', 6},  {'x', 7},
    {'c', 8},  {'v', 9},  {'b', 11}, {'q', 12}, {'w', 13}, {'e', 14},  {'r', 15}, {'y', 16},
    {'t', 17}, {'1', 18}, {'2', 19}, {'3', 20}, {'4', 21}, {'6', 22},  {'5', 23}, {'=', 24},
    {'9', 25}, {'7', 26}, {'-', 27}, {'8', 28}, {'0', 29}, {']', 30},  {'o', 31}, {'u', 32},
    {'[', 33}, {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38}, {'\'', 39}, {'k', 40}, {';', 41},
    {'\\', 42}, {',', 43}, {'/', 44}, {'n', 45}, {'m', 46}, {'.', 47}, {'`', 50},
};

constexpr double kMultiClickSeconds = 0.35;
constexpr double kMultiClickDistance = 12;
constexpr std::int32_t kWheelStep = 24;

struct WheelBit {
  std::uint8_t bit;
  std::int32_t vertical;
  std::int32_t horizontal;
};
constexpr std::array<WheelBit, 4> kWheelBits{{{8, kWheelStep, 0}, {16, -kWheelStep, 0}, {32, 0, kWheelStep}, {64, 0, -kWheelStep}}};

constexpr std::uint8_t kLeftBit = 1;
constexpr std::uint8_t kMiddleBit = 2;
constexpr std::uint8_t kRightBit = 4;

// The lower case of a character for the shortcut table. Only ASCII letters
// and the Kelvin sign (whose lower case is "k") lower into the table's range.
std::uint32_t lowercased(std::uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
  if (c == 0x212A) return 'k';
  return c;
}

std::u16string utf16(std::uint32_t c) {
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  c -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

double uptimeSeconds(const base::time::Clock& clock) {
  return std::chrono::duration<double>(clock.now_steady().time_since_epoch()).count();
}

}  // namespace

const std::span<const ModifierKey> kModifierKeys(kModifierEntries);
const std::span<const SpecialKey> kSpecialKeys(kSpecialEntries);
const std::span<const AnsiKey> kAnsiKeys(kAnsiEntries);

std::optional<std::uint32_t> keysymCharacter(std::uint32_t keysym) {
  auto it = std::lower_bound(kKeysymTable.begin(), kKeysymTable.end(), keysym,
                             [](const KeysymCharacter& e, std::uint32_t k) { return e.keysym < k; });
  if (it == kKeysymTable.end() || it->keysym != keysym) return std::nullopt;
  return it->codePoint;
}

std::optional<std::uint32_t> keysymCodePoint(std::uint32_t keysym) {
  std::optional<std::uint32_t> c;
  if (keysym >= 0x1000000) {
    c = keysym - 0x1000000;
  } else if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    c = keysym;
  } else {
    c = keysymCharacter(keysym);
  }
  if (!c || (*c >= 0xD800 && *c <= 0xDFFF) || *c >= 0x110000) return std::nullopt;
  return c;
}

Input::Input(InputSink& sink, const base::time::Clock& clock)
    : sink_(sink), clock_(clock), origin([] { return Point{}; }) {}

void Input::setOrigin(std::function<Point()> provider) { origin = std::move(provider); }

void Input::press(MouseButton button, bool down) {
  if (down) {
    const double now = uptimeSeconds(clock_);
    const double distance = std::hypot(point.x - lastDown.point.x, point.y - lastDown.point.y);
    const bool again = now - lastDown.time < kMultiClickSeconds && distance < kMultiClickDistance;
    lastDown = LastDown{now, point, again ? lastDown.count + 1 : 1};
  }
  InputEvent e;
  const bool left = button == MouseButton::left;
  e.kind = left ? (down ? EventKind::leftMouseDown : EventKind::leftMouseUp)
                : (down ? EventKind::rightMouseDown : EventKind::rightMouseUp);
  e.button = button;
  e.point = point;
  e.clickState = lastDown.count;
  e.flags = flags;
  post(e);
}

void Input::pointer(std::uint8_t mask, std::uint16_t x, std::uint16_t y) {
  const Point corner = origin();
  point = Point{corner.x + x, corner.y + y};
  const std::uint8_t changed = buttons ^ mask;
  if (changed & kLeftBit) press(MouseButton::left, (mask & kLeftBit) != 0);
  if (changed & kRightBit) press(MouseButton::right, (mask & kRightBit) != 0);
  for (const WheelBit& w : kWheelBits) {
    if ((mask & w.bit) && !(buttons & w.bit)) {
      InputEvent e;
      e.kind = EventKind::scrollWheel;
      e.point = point;
      e.wheelVertical = w.vertical;
      e.wheelHorizontal = w.horizontal;
      post(e);
    }
  }
  if (!(changed & (kLeftBit | kRightBit))) {
    InputEvent e;
    e.kind = (mask & kLeftBit) ? EventKind::leftMouseDragged
             : (mask & kRightBit) ? EventKind::rightMouseDragged
                                  : EventKind::mouseMoved;
    e.button = (mask & kRightBit) ? MouseButton::right : MouseButton::left;
    e.point = point;
    e.flags = flags;
    post(e);
  }
  buttons = mask & (kLeftBit | kMiddleBit | kRightBit);
}

void Input::postKey(std::uint16_t keyCode, bool down) {
  InputEvent e;
  e.kind = down ? EventKind::keyDown : EventKind::keyUp;
  e.keyCode = keyCode;
  e.down = down;
  e.flags = flags;
  post(e);
}

void Input::key(std::uint32_t keysym, bool down) {
  for (const ModifierKey& m : kModifierKeys) {
    if (m.keysym != keysym) continue;
    flags = down ? (flags | m.flag) : (flags & ~m.flag);
    InputEvent e;
    e.kind = EventKind::flagsChanged;
    e.keyCode = m.keyCode;
    e.down = down;
    e.flags = flags;
    post(e);
    return;
  }
  for (const SpecialKey& s : kSpecialKeys) {
    if (s.keysym != keysym) continue;
    postKey(s.keyCode, down);
    return;
  }
  const std::optional<std::uint32_t> c = keysymCodePoint(keysym);
  if (!c) return;
  if (flags & (kFlagControl | kFlagAlternate | kFlagCommand)) {
    const std::uint32_t lower = lowercased(*c);
    for (const AnsiKey& a : kAnsiKeys) {
      if (static_cast<std::uint32_t>(static_cast<unsigned char>(a.character)) != lower) continue;
      postKey(a.keyCode, down);
      return;
    }
  }
  if (!down) return;
  InputEvent e;
  e.kind = EventKind::keyDown;
  e.keyCode = 0;
  e.down = true;
  e.text = utf16(*c);
  post(e);
  e.kind = EventKind::keyUp;
  e.down = false;
  post(e);
}

}  // namespace velmar::mac::display_relay
