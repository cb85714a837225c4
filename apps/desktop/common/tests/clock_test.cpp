/*
 * Checks that advancing a ManualClock moves its wall and monotonic views together, while setting
 * the wall time leaves the monotonic one alone.
 */
#include "zelk/common/clock.hpp"

#include <gtest/gtest.h>

namespace zelk::common {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, AdvanceMovesBothViewsAndSetWallStepsOnlyCalendarTime) {
    const auto start = std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + 3h;
    ManualClock clock(start);
    const WallClock& wall = clock.wall();
    const MonotonicClock& mono = clock.monotonic();
    // Only differences from this reading are compared, so the test does not depend on where
    // monotonic time starts.
    const auto mono_start = mono.now();

    clock.advance(1500ms);
    EXPECT_EQ(wall.now(), start + 1500ms);
    EXPECT_EQ(mono.now(), mono_start + 1500ms);

    clock.set_wall(start - 24h);  // the administrator sets the clock back a day
    EXPECT_EQ(wall.now(), start - 24h);
    EXPECT_EQ(mono.now(), mono_start + 1500ms);
}

}  // namespace
}  // namespace zelk::common
