// Input against a recording sink on a manual clock.
#include <gtest/gtest.h>

#include "base/time/clock.hpp"
#include "mac/display-relay/input.hpp"
#include "mac/display-relay/keysym_table.hpp"
#include "mac/display-relay/tests/fakes.hpp"

namespace velmar::mac::display_relay {
namespace {

using namespace std::chrono_literals;

// The sink and the clock are declared before the input because members are built in declaration
// order and `input` takes both in its initializer. GoogleTest builds a new fixture for each test,
// so no held button, modifier or click count passes from one test to the next.
struct InputFixture : ::testing::Test {
  base::time::ManualClock clock;
  fakes::RecordingSink sink;
  Input input{sink, clock};
};

// Press and release events carry a click count, while moves and drags are expected with `clicks`
// as nullopt. The flags are set even when they are 0, which `typed` leaves undone.
InputEvent mouse(EventKind kind, MouseButton button, Point p, std::optional<std::int64_t> clicks,
                 std::uint64_t flags = 0) {
  InputEvent e;
  e.kind = kind;
  e.button = button;
  e.point = p;
  e.clickState = clicks;
  e.flags = flags;
  return e;
}

// Serves both real keys and modifier changes: a `flagsChanged` event has the modifier's own key
// code and the flags as they stand after the change.
InputEvent keyboard(EventKind kind, std::uint16_t code, bool down, std::optional<std::uint64_t> flags) {
  InputEvent e;
  e.kind = kind;
  e.keyCode = code;
  e.down = down;
  e.flags = flags;
  return e;
}

// Key code and flags keep their defaults, so an event that carried the held modifiers along with
// its text would not compare equal.
InputEvent typed(std::u16string text, bool down) {
  InputEvent e;
  e.kind = down ? EventKind::keyDown : EventKind::keyUp;
  e.down = down;
  e.text = std::move(text);
  return e;
}

// Presses and releases the left button at (x, y) after `gap`; the click
// state of the press.
std::int64_t clickAt(InputFixture& f, int x, int y, std::chrono::milliseconds gap) {
  // The gap is spent before the press. Press and release then share one instant of the manual
  // clock, so the gap equals the time from the previous press to this one.
  f.clock.advance(gap);
  f.input.pointer(1, static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
  f.input.pointer(0, static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
  const auto events = f.sink.take();
  EXPECT_EQ(events.size(), 2u);
  // -1 stands for a missing event or a press without a click state. No row expects it, so either
  // case fails the caller's comparison.
  return events.empty() ? -1 : events[0].clickState.value_or(-1);
}

// `dx` and `dy` are the offset of the second press from the first, and `second` is the click state
// expected on that second press.
struct ClickCase {
  const char* name;  // the fault the row catches
  std::chrono::milliseconds gap;
  int dx, dy;
  std::int64_t second;
};

class Clicks : public InputFixture, public ::testing::WithParamInterface<ClickCase> {};

// The 10 s before the first press keeps it a single click. The second press must be near in both
// time and place to count 2; failing either one starts again at 1.
TEST_P(Clicks, CountsASecondPressByTimeAndDistance) {
  const ClickCase& c = GetParam();
  EXPECT_EQ(clickAt(*this, 100, 100, 10s), 1);
  EXPECT_EQ(clickAt(*this, 100 + c.dx, 100 + c.dy, c.gap), c.second);
}

// Distance is measured in a straight line: an offset of (8, 8) is about 11.3 points and still
// counts 2, though 8 + 8 exceeds 12, while (12, 0) is already too far. In time, 300 ms counts and
// 351 ms does not.
INSTANTIATE_TEST_SUITE_P(
    Pairs, Clicks,
    ::testing::Values(ClickCase{"within_time_and_11_points", 300ms, 11, 0, 2},
                      ClickCase{"diagonal_hypotenuse_below_12", 300ms, 8, 8, 2},
                      ClickCase{"at_0_4_seconds_a_new_click", 400ms, 0, 0, 1},
                      ClickCase{"just_past_0_35_seconds_a_new_click", 351ms, 0, 0, 1},
                      ClickCase{"12_points_apart_a_new_click", 300ms, 12, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The two helper clicks bring the count to 2 and drain the sink, so what remains to compare is the
// third click alone. Its release repeats the 3 of its press.
TEST_F(InputFixture, AThirdQuickPressCountsThreeAndReleasesCarryTheCount) {
  EXPECT_EQ(clickAt(*this, 50, 50, 10s), 1);
  EXPECT_EQ(clickAt(*this, 50, 50, 100ms), 2);
  clock.advance(100ms);
  input.pointer(1, 50, 50);
  input.pointer(0, 50, 50);
  EXPECT_EQ(sink.take(), (std::vector<InputEvent>{
                             mouse(EventKind::leftMouseDown, MouseButton::left, {50, 50}, 3),
                             mouse(EventKind::leftMouseUp, MouseButton::left, {50, 50}, 3),
                         }));
}

// One record of the last press serves both buttons: a right press 100 ms after a left one at the
// same point counts 2, not 1. Mask bit 1 is the left button and bit 4 the right.
TEST_F(InputFixture, LeftThenRightShareTheLastPress) {
  EXPECT_EQ(clickAt(*this, 10, 10, 10s), 1);
  clock.advance(100ms);
  input.pointer(4, 10, 10);
  input.pointer(0, 10, 10);
  EXPECT_EQ(sink.take(), (std::vector<InputEvent>{
                             mouse(EventKind::rightMouseDown, MouseButton::right, {10, 10}, 2),
                             mouse(EventKind::rightMouseUp, MouseButton::right, {10, 10}, 2),
                         }));
}

TEST_F(InputFixture, MovesAndDragsCarryTheButtonTheFlagsAndTheOrigin) {
  // The origin is added to each position the viewer sends, so (5, 6) is posted at (1005, 506).
  input.setOrigin([] { return Point{1000, 500}; });
  input.key(0xFFE3, true);  // Control_L
  // Drops the event of the Control press itself. The key stays held, which is why each event below
  // carries the Control flag.
  sink.take();
  input.pointer(0, 5, 6);
  input.pointer(1, 5, 6);
  input.pointer(1, 7, 8);
  input.pointer(5, 9, 9);  // left held, right pressed: a button change, no drag
  input.pointer(4, 9, 10);
  input.pointer(2, 9, 11);  // the right button released, the middle one stored
  input.pointer(2, 9, 12);  // no left or right change: a move
  const std::uint64_t ctrl = kFlagControl;
  auto moved = [&](EventKind k, MouseButton b, Point p) {
    InputEvent e = mouse(k, b, p, std::nullopt, ctrl);
    return e;
  };
  // The clock stands still and (9, 9) is 5 points from the left press at (5, 6), so the right
  // press counts 2. The left release that follows also carries 2: releases take the latest count,
  // not that of their own button's press.
  EXPECT_EQ(sink.take(), (std::vector<InputEvent>{
                             moved(EventKind::mouseMoved, MouseButton::left, {1005, 506}),
                             mouse(EventKind::leftMouseDown, MouseButton::left, {1005, 506}, 1, ctrl),
                             moved(EventKind::leftMouseDragged, MouseButton::left, {1007, 508}),
                             mouse(EventKind::rightMouseDown, MouseButton::right, {1009, 509}, 2, ctrl),
                             mouse(EventKind::leftMouseUp, MouseButton::left, {1009, 510}, 2, ctrl),
                             mouse(EventKind::rightMouseUp, MouseButton::right, {1009, 511}, 2, ctrl),
                             moved(EventKind::mouseMoved, MouseButton::left, {1009, 512}),
                         }));
}

// With the right button alone held, a repeated mask of 4 at a new point is a drag of that button.
// Like a left drag, it has no click state.
TEST_F(InputFixture, RightDragsAreRightButtonEvents) {
  input.pointer(4, 1, 1);
  sink.take();
  input.pointer(4, 2, 2);
  EXPECT_EQ(sink.take(), (std::vector<InputEvent>{mouse(EventKind::rightMouseDragged, MouseButton::right, {2, 2},
                                                        std::nullopt)}));
}

// Button, click state and flags keep their defaults, so a scroll that carried a click count would
// not match.
InputEvent scroll(Point p, int vertical, int horizontal) {
  InputEvent e;
  e.kind = EventKind::scrollWheel;
  e.point = p;
  e.wheelVertical = vertical;
  e.wheelHorizontal = horizontal;
  return e;
}

TEST_F(InputFixture, EveryMessageHoldingAWheelBitScrollsOnce) {
  input.pointer(8, 0, 0);
  input.pointer(0, 0, 0);
  input.pointer(8, 0, 0);
  input.pointer(8, 0, 0);
  // One message with three wheel bits gives three scrolls, in rising bit order: 16 is -24
  // vertically, 32 is 24 horizontally and 64 is -24 horizontally. Bit 8 is 24 vertically, and it
  // scrolls again in the next message even though no release came between.
  input.pointer(16 | 32 | 64, 0, 0);
  input.pointer(8 | 1, 3, 3);
  const auto events = sink.take();
  std::vector<InputEvent> scrolls;
  // The messages also yield events of other kinds, such as the left press, so the scrolls are
  // picked out before the comparison.
  for (const auto& e : events) {
    if (e.kind == EventKind::scrollWheel) scrolls.push_back(e);
  }
  EXPECT_EQ(scrolls, (std::vector<InputEvent>{scroll({0, 0}, 24, 0), scroll({0, 0}, 24, 0), scroll({0, 0}, 24, 0),
                                              scroll({0, 0}, -24, 0), scroll({0, 0}, 0, 24), scroll({0, 0}, 0, -24),
                                              scroll({3, 3}, 24, 0)}));
  // Wheel bits are never stored: the left press of the last message is a
  // button event, before its scroll.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].kind, EventKind::leftMouseDown);
}

// The flags hold one Shift bit for both keys and do not count holders: releasing key 60 clears it
// while key 56 is still down.
TEST_F(InputFixture, ReleasingOneShiftClearsTheFlagWhileTheOtherIsHeld) {
  input.key(0xFFE1, true);
  input.key(0xFFE2, true);
  input.key(0xFFE2, false);
  input.key(0x61, true);  // a: no modifier left but Shift, typed as text
  EXPECT_EQ(sink.take(), (std::vector<InputEvent>{
                             keyboard(EventKind::flagsChanged, 56, true, kFlagShift),
                             keyboard(EventKind::flagsChanged, 60, true, kFlagShift),
                             keyboard(EventKind::flagsChanged, 60, false, 0),
                             typed(u"a", true),
                             typed(u"a", false),
                         }));
}

// `events` is everything the whole key sequence posts, in order. An empty list means that each key
// of the row is dropped.
struct KeyCase {
  const char* name;  // the fault the row catches
  std::vector<std::pair<std::uint32_t, bool>> keys;
  std::vector<InputEvent> events;
};

class Keys : public InputFixture, public ::testing::WithParamInterface<KeyCase> {};

// The sink is read once, after the last key, and compared as a whole, so a surplus event fails a
// row just as a missing one does.
TEST_P(Keys, PostsTheTablesEvents) {
  for (const auto& [sym, down] : GetParam().keys) input.key(sym, down);
  EXPECT_EQ(sink.take(), GetParam().events);
}

const std::uint64_t kCmd = kFlagCommand;

// With Command, Option or Control held, a character found in the key table goes out as a key code:
// 0x41 becomes key 0. Without them it is text, and the press posts both the down and the up event,
// so the release adds nothing. "!" has no entry of its own and stays text even with Command.
// Keysyms from 0x1000000 up hold a code point: 0x10020AC is U+20AC, while 0x1110000 gives
// 0x110000, one past the last valid one. U+212A lower-cases to "k" and so finds key 40.
INSTANTIATE_TEST_SUITE_P(
    Table, Keys,
    ::testing::Values(
        KeyCase{"command_a_is_key_code_0_not_text",
                {{0xFFEB, true}, {0x41, true}, {0x41, false}},
                {keyboard(EventKind::flagsChanged, 55, true, kCmd), keyboard(EventKind::keyDown, 0, true, kCmd),
                 keyboard(EventKind::keyUp, 0, false, kCmd)}},
        KeyCase{"text_on_press_only_without_flags", {{0x41, true}, {0x41, false}}, {typed(u"A", true), typed(u"A", false)}},
        KeyCase{"shifted_punctuation_with_command_is_text",
                {{0xFFE7, true}, {0x21, true}},
                {keyboard(EventKind::flagsChanged, 55, true, kCmd), typed(u"!", true), typed(u"!", false)}},
        KeyCase{"option_and_control_also_select_shortcuts",
                {{0xFFEA, true}, {0x2F, true}, {0xFFEA, false}, {0xFFE4, true}, {0x60, false}},
                {keyboard(EventKind::flagsChanged, 61, true, kFlagAlternate),
                 keyboard(EventKind::keyDown, 44, true, kFlagAlternate),
                 keyboard(EventKind::flagsChanged, 61, false, 0), keyboard(EventKind::flagsChanged, 62, true, kFlagControl),
                 keyboard(EventKind::keyUp, 50, false, kFlagControl)}},
        KeyCase{"special_keys_carry_flags", {{0xFF0D, true}, {0xFFC9, false}, {0x20, true}},
                {keyboard(EventKind::keyDown, 36, true, 0), keyboard(EventKind::keyUp, 111, false, 0),
                 keyboard(EventKind::keyDown, 49, true, 0)}},
        KeyCase{"euro_sign_by_unicode_keysym", {{0x10020AC, true}}, {typed(u"\u20AC", true), typed(u"\u20AC", false)}},
        KeyCase{"astral_character_as_a_surrogate_pair",
                {{0x101F600, true}},
                {typed(u"\U0001F600", true), typed(u"\U0001F600", false)}},
        KeyCase{"surrogate_code_point_ignored", {{0x100D800, true}, {0x100DFFF, true}}, {}},
        KeyCase{"beyond_unicode_ignored", {{0x1110000, true}}, {}},
        KeyCase{"latin1_keysym_is_its_code_point", {{0xE9, true}}, {typed(u"\u00E9", true), typed(u"\u00E9", false)}},
        KeyCase{"cyrillic_yu_types_u044e", {{0x06C0, true}}, {typed(u"\u044E", true), typed(u"\u044E", false)}},
        KeyCase{"caps_lock_types_nothing", {{0xFFE5, true}, {0xFFE5, false}}, {}},
        KeyCase{"keypad_keys_type_nothing", {{0xFF8D, true}, {0xFFB0, true}, {0xFFAA, true}, {0xFF80, true}}, {}},
        KeyCase{"insert_types_nothing", {{0xFF63, true}}, {}},
        KeyCase{"control_characters_type_nothing", {{0x0A, true}, {0x7F, true}}, {}},
        KeyCase{"kelvin_sign_lowers_into_the_table", {{0xFFEC, true}, {0x100212A, true}},
                {keyboard(EventKind::flagsChanged, 54, true, kCmd), keyboard(EventKind::keyDown, 40, true, kCmd)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each keysym must be strictly greater than the one before, so a duplicate fails too. Latin-1 and
// Unicode keysyms give their code point without a lookup and need no entry.
TEST(KeysymTable, IsSortedAndLeavesLatin1AndUnicodeSymbolsOut) {
  // The loops below would pass on an empty table without checking anything.
  ASSERT_FALSE(kKeysymTable.empty());
  for (std::size_t i = 1; i < kKeysymTable.size(); ++i) EXPECT_LT(kKeysymTable[i - 1].keysym, kKeysymTable[i].keysym);
  for (const auto& e : kKeysymTable) {
    EXPECT_LT(e.keysym, 0x1000000u);
    EXPECT_FALSE((e.keysym >= 0x20 && e.keysym <= 0x7E) || (e.keysym >= 0xA0 && e.keysym <= 0xFF)) << e.keysym;
  }
  EXPECT_EQ(keysymCharacter(0x06C0), 0x044Eu);
  EXPECT_EQ(keysymCharacter(0x01A1), 0x0104u);  // Aogonek, the first entry
  EXPECT_EQ(keysymCharacter(0x20AC), 0x20ACu);  // EuroSign
  EXPECT_EQ(keysymCharacter(0x08A2), std::nullopt) << "an approximation in parentheses stays out";
}

// Catches an entry lost from or added to a table, even one whose key no row above presses.
TEST(InputTables, HoldThePartsCounts) {
  EXPECT_EQ(kModifierKeys.size(), 10u);
  EXPECT_EQ(kSpecialKeys.size(), 26u);
  EXPECT_EQ(kAnsiKeys.size(), 47u);
}

}  // namespace
}  // namespace velmar::mac::display_relay
