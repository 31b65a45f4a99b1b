// fit and capture against a window system of plain rectangles.
#include <gtest/gtest.h>

#include "mac/display-relay/fitting.hpp"
#include "mac/display-relay/tests/fakes.hpp"

namespace velmar::mac::display_relay {
namespace {

// Runs fit and capture against fakes that hold plain rectangles, so that results can be read back
// as numbers. A test puts windows into FakeWindows, picks the frontmost process and its focused or
// main window, makes the call, then looks at the resulting frames or at sets, the log of setFrame
// calls in order. Two tables cover placement and the cases where nothing may move; the registry is
// tested with bare records.
constexpr pid_t kFitSelf = 10;
constexpr pid_t kFitParent = 11;
constexpr pid_t kFitApp = 500;
const Rect kFitDisplay{0, 0, 1920, 1080};

struct FitFixture : ::testing::Test {
  fakes::AllowedPermissions permissions;
  fakes::FakeWindows windows;
  FitContext context{permissions, windows, kFitSelf, kFitParent};

  void window(std::uint64_t token, Rect frame, pid_t owner = kFitApp) {
    windows.windows[token] = fakes::FakeWindows::Window{owner, frame, true};
  }
  // The fake names the focused window without looking at the process asked for, so token and app
  // need not belong together.
  void focus(std::uint64_t token, pid_t app = kFitApp) {
    windows.frontmost = app;
    windows.focused = token;
  }
};

struct GeometryCase {
  const char* name;  // the fault the row catches
  Rect current;
  Size size;
  Rect bounds;
  Rect expected;
};

class FitGeometry : public FitFixture, public ::testing::WithParamInterface<GeometryCase> {};

// The fake stores a frame exactly as set, so frameOf shows what fit asked for. In the second row
// the window at 1000, 500 would reach 2280, 1300 at its new size, so it has to move to 1920 - 1280
// = 640 and 1080 - 800 = 280. In the third, 1920 - 2500 is negative, and the left edge wins: x is
// 0.
TEST_P(FitGeometry, MovesOnlyAsFarAsNeeded) {
  const GeometryCase& c = GetParam();
  window(1, c.current);
  focus(1);
  const auto fitted = fit(context, c.size, c.bounds, std::nullopt);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(windows.frameOf(1), c.expected);
  EXPECT_EQ(fitted->before, c.current);
  EXPECT_EQ(fitted->pid, kFitApp);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FitGeometry,
    ::testing::Values(
        GeometryCase{"fits_in_place", {100, 100, 400, 300}, {1280, 800}, kFitDisplay, {100, 100, 1280, 800}},
        GeometryCase{"moves_left_and_up_just_enough", {1000, 500, 400, 300}, {1280, 800}, kFitDisplay, {640, 280, 1280, 800}},
        GeometryCase{"larger_than_display_at_min_x_and_min_y_plus_25", {300, 300, 10, 10}, {2500, 1500}, kFitDisplay,
                     {0, 25, 2500, 1500}},
        GeometryCase{"never_into_the_top_margin", {100, 5, 400, 300}, {400, 300}, kFitDisplay, {100, 25, 400, 300}},
        GeometryCase{"never_left_of_an_offset_display", {-50, 400, 100, 100}, {400, 300}, {200, 100, 1280, 800},
                     {200, 400, 400, 300}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FitFixture, FittingTheSameWindowAgainKeepsTheFirstBefore) {
  window(1, {100, 100, 400, 300});
  focus(1);
  auto first = fit(context, {800, 600}, kFitDisplay, std::nullopt);
  // Window 1 now measures 800 by 600. Passing first is what lets before stay at 400 by 300 instead
  // of taking this interim frame.
  auto second = fit(context, {1280, 800}, kFitDisplay, first);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->before, (Rect{100, 100, 400, 300}));
  second->restore(windows);
  EXPECT_EQ(windows.frameOf(1), (Rect{100, 100, 400, 300}));
}

TEST_F(FitFixture, FittingAnotherWindowRestoresThePreviousOneFirst) {
  window(1, {100, 100, 400, 300});
  window(2, {50, 60, 200, 200});
  focus(1);
  auto first = fit(context, {800, 600}, kFitDisplay, std::nullopt);
  focus(2);
  // Drops the set made by the first fit, so the log holds just the restore of window 1 and then
  // the new frame of window 2.
  windows.sets.clear();
  auto second = fit(context, {640, 480}, kFitDisplay, first);
  ASSERT_TRUE(second);
  ASSERT_EQ(windows.sets.size(), 2u);
  EXPECT_EQ(windows.sets[0], (std::pair<std::uint64_t, Rect>{1, {100, 100, 400, 300}}));
  EXPECT_EQ(windows.sets[1], (std::pair<std::uint64_t, Rect>{2, {50, 60, 640, 480}}));
  EXPECT_EQ(second->before, (Rect{50, 60, 200, 200}));
}

// Each row breaks one condition for fitting and keeps the others met, so a failure points at that
// condition.
struct UntouchedCase {
  const char* name;  // the fault the row catches
  bool trusted;
  std::optional<pid_t> frontmost;
  bool focused, main;
};

class FitLeavesWindows : public FitFixture, public ::testing::WithParamInterface<UntouchedCase> {};

TEST_P(FitLeavesWindows, ReturnsTheOldFittedWindowUntouched) {
  const UntouchedCase& c = GetParam();
  window(1, {100, 100, 400, 300});
  permissions.accessibility = c.trusted;
  windows.frontmost = c.frontmost;
  if (c.focused) windows.focused = 1;
  if (c.main) windows.main = 1;
  // Token 9 is not among the windows, but setFrame logs unknown tokens too, so even an attempt to
  // restore the old window would show in sets.
  const FittedWindow old{WindowRef{9}, kFitApp, Rect{1, 2, 3, 4}};
  const auto result = fit(context, {800, 600}, kFitDisplay, old);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->element.token, 9u);
  EXPECT_TRUE(windows.sets.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, FitLeavesWindows,
                         ::testing::Values(UntouchedCase{"not_trusted", false, kFitApp, true, false},
                                           UntouchedCase{"no_frontmost_application", true, std::nullopt, true, false},
                                           UntouchedCase{"this_process_frontmost", true, kFitSelf, true, false},
                                           UntouchedCase{"the_desktop_product_frontmost", true, kFitParent, true, false},
                                           UntouchedCase{"no_focused_or_main_window", true, kFitApp, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FitFixture, TheMainWindowStandsInForAMissingFocusedOne) {
  window(1, {100, 100, 400, 300});
  // Set directly because focus() would also name a focused window, and the fallback would not be
  // reached.
  windows.frontmost = kFitApp;
  windows.main = 1;
  ASSERT_TRUE(fit(context, {800, 600}, kFitDisplay, std::nullopt));
  EXPECT_EQ(windows.frameOf(1), (Rect{100, 100, 800, 600}));
}

TEST_F(FitFixture, AnUnreadableFrameGivesNone) {
  window(1, {100, 100, 400, 300});
  windows.windows[1].frameReadable = false;
  focus(1);
  EXPECT_FALSE(fit(context, {800, 600}, kFitDisplay, std::nullopt));
}

CapturableWindow listed(std::uint64_t token, pid_t owner, int layer, Rect frame) {
  return CapturableWindow{WindowRef{token}, owner, layer, frame};
}

// Entries 20 and 21 sit exactly at the fitted window's origin, so they would win if layer or owner
// were ignored. 23 and 24 are both 10 + 10 = 20 away, nearer than 22, and the earlier of the two
// must win the tie.
TEST_F(FitFixture, CaptureTakesTheNearestOriginOfTheProcessAtLayerZero) {
  window(1, {100, 100, 800, 600});
  windows.listed = std::vector<CapturableWindow>{
      listed(20, kFitApp, 3, {100, 100, 800, 600}),     // another layer
      listed(21, kFitApp + 1, 0, {100, 100, 800, 600}), // another process
      listed(22, kFitApp, 0, {130, 100, 800, 600}),     // distance 30
      listed(23, kFitApp, 0, {110, 110, 800, 600}),     // distance 20
      listed(24, kFitApp, 0, {90, 90, 800, 600}),       // distance 20, later
  };
  // The before frame is left empty: the origin to compare with has to come from the window's
  // current frame, at 100, 100.
  const auto found = capture(windows, FittedWindow{WindowRef{1}, kFitApp, {}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->window.token, 23u);
}

TEST_F(FitFixture, CaptureFindsNothingWithoutAMatchOrAFrame) {
  window(1, {100, 100, 800, 600});
  windows.listed = std::vector<CapturableWindow>{listed(20, kFitApp + 1, 0, {100, 100, 800, 600})};
  EXPECT_FALSE(capture(windows, FittedWindow{WindowRef{1}, kFitApp, {}}));
  // Now a match exists, so the second empty result has to come from the unreadable frame.
  windows.listed->push_back(listed(21, kFitApp, 0, {100, 100, 800, 600}));
  windows.windows[1].frameReadable = false;
  EXPECT_FALSE(capture(windows, FittedWindow{WindowRef{1}, kFitApp, {}}));
}

// Viewers are told apart by address, so two local ints serve as keys. A second record for a key
// replaces the first, and recording nullopt removes the entry.
TEST(FittedRegistry, KeepsOneEntryPerViewer) {
  FittedRegistry registry;
  int a = 0, b = 0;
  registry.record(&a, FittedWindow{WindowRef{1}, 1, {}});
  registry.record(&a, FittedWindow{WindowRef{2}, 1, {}});
  registry.record(&b, FittedWindow{WindowRef{3}, 1, {}});
  auto all = registry.snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(&a).element.token, 2u);
  registry.record(&a, std::nullopt);
  EXPECT_EQ(registry.snapshot().size(), 1u);
}

}  // namespace
}  // namespace velmar::mac::display_relay
