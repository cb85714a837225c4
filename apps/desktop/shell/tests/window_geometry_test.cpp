/*
 * Runs the work-area fit on an in-memory window, so a case is plain numbers in and recorded setter
 * calls out. A test fills a FakeWindow with sizes, a position, a monitor and failure switches,
 * hands it to fit_main_window and compares what the setters stored; an empty optional means that
 * setter was not called. Sizes read from the window are physical pixels, while the sizes it is
 * given are logical, so the two differ whenever the scale is not 1. The final test covers how the
 * configured minimum is picked by window label.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "window/geometry.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::window {
namespace {

// A window whose state the test sets and whose changes it records.
struct FakeWindow final : WindowQuery {
  bool minimized = false, maximized = false, fullscreen = false;
  // One switch fails all three state queries together.
  bool fail_state = false;
  // Empty means a query that succeeds and finds no monitor; fail_current makes it an error
  // instead. The primary query cannot fail here, only come back empty.
  std::optional<Monitor> current, primary;
  bool fail_current = false;
  PhysicalSize inner{1440, 900}, outer{1440, 900};
  PhysicalPosition position{0, 0};
  bool fail_inner = false, fail_outer = false, fail_position = false;
  bool fail_changes = false;

  // What the setters were last called with: sizes in logical pixels, the position in physical
  // ones.
  std::optional<std::pair<double, double>> min_set, size_set;
  std::optional<PhysicalPosition> position_set;

  template <class T>
  Result<T> value(bool fail, T v) {
    if (fail) return std::unexpected(std::string("query failed"));
    return v;
  }
  // The outcome the three setters share. Each stores its values before calling this, so an
  // attempted change is visible even when it is reported as failed.
  Result<void> change(bool) {
    if (fail_changes) return std::unexpected(std::string("window is gone"));
    return {};
  }

  Result<bool> is_minimized() override { return value(fail_state, minimized); }
  Result<bool> is_maximized() override { return value(fail_state, maximized); }
  Result<bool> is_fullscreen() override { return value(fail_state, fullscreen); }
  Result<std::optional<Monitor>> current_monitor() override { return value(fail_current, current); }
  Result<std::optional<Monitor>> primary_monitor() override { return value(false, primary); }
  Result<PhysicalSize> inner_size() override { return value(fail_inner, inner); }
  Result<PhysicalSize> outer_size() override { return value(fail_outer, outer); }
  Result<PhysicalPosition> outer_position() override { return value(fail_position, position); }
  Result<void> set_min_inner_size(double w, double h) override {
    min_set = {w, h};
    return change(true);
  }
  Result<void> set_inner_size(double w, double h) override {
    size_set = {w, h};
    return change(true);
  }
  Result<void> set_outer_position(PhysicalPosition p) override {
    position_set = p;
    return change(true);
  }
};

// The origin is signed because a monitor left of the primary one starts at a negative x; the size
// is in physical pixels whatever the scale.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1) {
  return Monitor{WorkArea{x, y, w, h}, scale};
}

const MinSize kMain{1200, 720};

using Pair = std::pair<double, double>;

TEST(WindowGeometry, FitsTheWorkAreaCaseByCase) {
  struct Case {
    const char* name;
    Monitor screen;
    PhysicalSize inner, outer;
    PhysicalPosition position;
    MinSize min;
    // Not optional, unlike the two below: a window that can be fitted gets its minimum set even
    // when its size and position already fit.
    Pair min_set;
    std::optional<Pair> size_set;
    std::optional<PhysicalPosition> position_set;
  };
  // The furthest x is the work area's right edge less the outer width: 1920 - 1440 = 480, so 481
  // is within the one pixel of tolerance and 482 moves back to 480. Beside the panel it is 64 +
  // 1856 - 1440 = 480. With a frame, outer less inner is 40 each way, which leaves 1366 - 40 =
  // 1326 by 768 - 40 = 728 for the inner size.
  const Case cases[] = {
      {"1440x900 on 1366x768, placed elsewhere", monitor(0, 0, 1366, 768), {1440, 900}, {1440, 900}, {37, 20},
       kMain, {1200, 720}, Pair{1366, 768}, PhysicalPosition{0, 0}},
      {"1440x900 on 1366x768 at its origin", monitor(0, 0, 1366, 768), {1440, 900}, {1440, 900}, {0, 0},
       kMain, {1200, 720}, Pair{1366, 768}, std::nullopt},
      {"1024x600 lowers the minimum", monitor(0, 0, 1024, 600), {1440, 900}, {1440, 900}, {0, 0},
       kMain, {1024, 600}, Pair{1024, 600}, std::nullopt},
      {"scale 2", monitor(0, 0, 2560, 1440, 2), {2880, 1800}, {2880, 1800}, {0, 0},
       kMain, {1200, 720}, Pair{1280, 720}, std::nullopt},
      {"one pixel too large is left alone", monitor(0, 0, 1439, 899), {1440, 900}, {1440, 900}, {0, 0},
       kMain, {1200, 720}, std::nullopt, std::nullopt},
      {"one pixel too far right is left alone", monitor(0, 0, 1920, 1080), {1440, 900}, {1440, 900}, {481, 0},
       kMain, {1200, 720}, std::nullopt, std::nullopt},
      {"two pixels too far right is moved", monitor(0, 0, 1920, 1080), {1440, 900}, {1440, 900}, {482, 0},
       kMain, {1200, 720}, std::nullopt, PhysicalPosition{480, 0}},
      {"grown to the minimum", monitor(0, 0, 1920, 1080), {800, 600}, {800, 600}, {100, 100},
       kMain, {1200, 720}, Pair{1200, 720}, std::nullopt},
      {"a 40 pixel frame", monitor(0, 0, 1366, 768), {1440, 860}, {1480, 900}, {0, 0},
       kMain, {1200, 720}, Pair{1326, 728}, std::nullopt},
      {"left of the work area", monitor(100, 30, 1800, 1000), {1440, 900}, {1440, 900}, {20, 200},
       kMain, {1200, 720}, std::nullopt, PhysicalPosition{100, 130}},
      {"below the bottom edge", monitor(0, 0, 1920, 1080), {1440, 900}, {1440, 900}, {400, 500},
       kMain, {1200, 720}, std::nullopt, PhysicalPosition{400, 180}},
      {"a work area beside a panel", monitor(64, 0, 1856, 1080), {1440, 900}, {1440, 900}, {600, 0},
       kMain, {1200, 720}, std::nullopt, PhysicalPosition{480, 0}},
      {"no configured minimum", monitor(0, 0, 1024, 600), {1440, 900}, {1440, 900}, {0, 0},
       MinSize{}, {0, 0}, Pair{1024, 600}, std::nullopt},
      {"a second monitor to the left", monitor(-1366, 0, 1366, 768), {1440, 900}, {1440, 900}, {-1400, 10},
       kMain, {1200, 720}, Pair{1366, 768}, PhysicalPosition{-1366, 0}},
  };
  for (const auto& c : cases) {
    FakeWindow w;
    w.current = c.screen;
    w.inner = c.inner;
    w.outer = c.outer;
    w.position = c.position;
    fit_main_window(w, c.min);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(w.min_set) << c.name;
    EXPECT_EQ(*w.min_set, c.min_set) << c.name;
    EXPECT_EQ(w.size_set, c.size_set) << c.name;
    EXPECT_EQ(w.position_set.has_value(), c.position_set.has_value()) << c.name;
    if (w.position_set && c.position_set) {
      EXPECT_EQ(w.position_set->x, c.position_set->x) << c.name;
      EXPECT_EQ(w.position_set->y, c.position_set->y) << c.name;
    }
  }
}

TEST(WindowGeometry, LogsTheRefitAndEachFailedChange) {
  common::log::Capture capture;
  FakeWindow w;
  w.current = monitor(0, 0, 1366, 768);
  w.position = {10, 10};
  w.fail_changes = true;
  fit_main_window(w, kMain);
  // The order is part of the check: minimum, then size, then position. A failed step is logged and
  // the next one still runs. The position changes as well because a window that fills the work
  // area has only 0,0 left to stand on, not 10,10.
  std::vector<std::string> expected{
      "could not set the window minimum size: window is gone",
      "window 1440x900 does not fit the work area (1366x768 physical at 1); using 1366x768",
      "could not fit the window size: window is gone",
      "could not fit the window position: window is gone",
  };
  EXPECT_EQ(capture.messages(), expected);
  for (const auto& e : capture.entries()) EXPECT_EQ(e.target, "zelk_desktop_lib::window");
  EXPECT_EQ(capture.entries()[1].level, common::log::Level::Info);
  EXPECT_EQ(capture.entries()[0].level, common::log::Level::Warn);

  common::log::Capture scaled;
  FakeWindow big;
  big.current = monitor(0, 0, 2560, 1440, 1.5);
  // At 1.5 this is 1600 by 1000 logical. The work area is about 1706 by 960, so the width stays
  // and only the height shrinks.
  big.inner = big.outer = {2400, 1500};
  fit_main_window(big, kMain);
  EXPECT_EQ(scaled.messages(),
            std::vector<std::string>{"window 1600x1000 does not fit the work area (2560x1440 physical at 1.5); using 1600x960"});
}

// Every case starts from a 1440 by 900 window on a 1366 by 768 screen, which would be refitted,
// and spoils one condition. That is why three untouched setters prove that the condition stopped
// the fit.
TEST(WindowGeometry, LeavesAloneWhatItCannotOrMustNotFit) {
  struct Case {
    const char* name;
    void (*prepare)(FakeWindow&);
  };
  const Case cases[] = {
      {"minimized", [](FakeWindow& w) { w.minimized = true; }},
      {"maximized", [](FakeWindow& w) { w.maximized = true; }},
      {"fullscreen", [](FakeWindow& w) { w.fullscreen = true; }},
      {"no monitor at all", [](FakeWindow& w) { w.current.reset(); }},
      {"inner size unknown", [](FakeWindow& w) { w.fail_inner = true; }},
      {"outer size unknown", [](FakeWindow& w) { w.fail_outer = true; }},
      {"position unknown", [](FakeWindow& w) { w.fail_position = true; }},
      {"scale 0", [](FakeWindow& w) { w.current->scale = 0; }},
      {"empty work area", [](FakeWindow& w) { w.current->work_area.width = 0; }},
      {"frame wider than the work area", [](FakeWindow& w) { w.outer.width = w.inner.width + 2000; }},
  };
  for (const auto& c : cases) {
    FakeWindow w;
    // The primary monitor stays empty, so resetting the current one in a case leaves nothing to
    // fall back to.
    w.current = monitor(0, 0, 1366, 768);
    c.prepare(w);
    fit_main_window(w, kMain);
    EXPECT_FALSE(w.min_set) << c.name;
    EXPECT_FALSE(w.size_set) << c.name;
    EXPECT_FALSE(w.position_set) << c.name;
  }

  // Failed state queries count as "not minimized"; a failed current monitor falls back to the
  // primary one.
  FakeWindow w;
  w.fail_state = true;
  w.fail_current = true;
  // No current monitor is set, so a size of 1024 by 600 can only come from this one.
  w.primary = monitor(0, 0, 1024, 600);
  fit_main_window(w, kMain);
  EXPECT_EQ(w.size_set, (Pair{1024, 600}));
}

struct Config {
  std::string label;
  std::optional<int> min_width, min_height;
};

TEST(WindowGeometry, MinimumSizeComesFromTheFirstWindowWithTheLabel) {
  // The second "main" shows that the first match wins. "tool" shows that a missing width stays
  // missing and does not become 0, and an unknown label gives a MinSize with neither value.
  const std::vector<Config> windows{{"about", 300, 200}, {"main", 1200, 720}, {"main", 1, 1}, {"tool", std::nullopt, 50}};
  EXPECT_EQ(main_window_min_size(windows, "main"), (MinSize{1200, 720}));
  EXPECT_EQ(main_window_min_size(windows, "tool"), (MinSize{std::nullopt, 50}));
  EXPECT_EQ(main_window_min_size(windows, "none"), MinSize{});
}

}  // namespace
}  // namespace zelk::desktop::window
