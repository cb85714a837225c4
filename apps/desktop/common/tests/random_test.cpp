#include "zelk/common/random.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::common {
namespace {

TEST(SystemRandom, FillsLargeAndEmptyBuffers) {
    // Requests beyond 256 bytes may be answered in parts; the whole buffer must still be filled.
    std::vector<std::uint8_t> a(1 << 20, 0), b(1 << 20, 0);
    ASSERT_TRUE(system_random().fill(a));
    ASSERT_TRUE(system_random().fill(b));
    EXPECT_NE(a, b);
    // A mebibyte of zeros at the tail would mean the loop stopped after a short read.
    const auto tail_zeros = std::count(a.end() - 4096, a.end(), std::uint8_t{0});
    EXPECT_LT(tail_zeros, 100);

    std::span<std::uint8_t> none;
    EXPECT_TRUE(system_random().fill(none));
}

TEST(ScriptedRandom, HandsOutTheScriptThenFailsWithoutConsuming) {
    ScriptedRandom r({1, 2, 3, 4, 5});
    std::array<std::uint8_t, 2> two{};
    ASSERT_TRUE(r.fill(two));
    EXPECT_EQ(two, (std::array<std::uint8_t, 2>{1, 2}));

    std::array<std::uint8_t, 4> four{};
    auto failed = r.fill(four);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::errc::resource_unavailable_try_again);
    EXPECT_EQ(r.consumed(), 2u);

    std::array<std::uint8_t, 3> three{};
    ASSERT_TRUE(r.fill(three));
    EXPECT_EQ(three, (std::array<std::uint8_t, 3>{3, 4, 5}));
}

TEST(ScriptedRandom, RepeatingAndFailingAfter) {
    auto fixed = ScriptedRandom::repeating(0xAB);
    std::array<std::uint8_t, 16> buf{};
    ASSERT_TRUE(fixed.fill(buf));
    ASSERT_TRUE(fixed.fill(buf));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](auto b) { return b == 0xAB; }));

    auto limited = ScriptedRandom::failing_after(8, 0xF0);
    limited.set_failure(std::make_error_code(std::errc::io_error));
    std::array<std::uint8_t, 8> eight{};
    ASSERT_TRUE(limited.fill(eight));
    EXPECT_EQ(eight[0], 0xF0);
    EXPECT_EQ(eight[7], 0xF7);
    std::array<std::uint8_t, 1> one{};
    auto failed = limited.fill(one);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::errc::io_error);
}

}  // namespace
}  // namespace zelk::common
