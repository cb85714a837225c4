#include "zelk/common/random.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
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
    // A random byte is zero once in 256 times, so about 16 of these 4096 are expected and 100 is
    // far outside chance.
    EXPECT_LT(tail_zeros, 100);

    // A default span has a null pointer and length zero; asking for nothing must succeed.
    std::span<std::uint8_t> none;
    EXPECT_TRUE(system_random().fill(none));
}

// A kernel call that answers in short parts, is interrupted, or gives no bytes at all.
TEST(SystemRandom, ShortInterruptedAndEmptyAnswers) {
    // Static, so the lambda can count without a capture; it is reset below because a repeated run
    // keeps the old value.
    static int calls;
    calls = 0;
    SystemRandom parts([](void* buffer, std::size_t length, unsigned) -> ssize_t {
        if (++calls % 2 == 0) {
            errno = EINTR;
            return -1;
        }
        const std::size_t n = std::min<std::size_t>(length, 3);
        std::fill_n(static_cast<std::uint8_t*>(buffer), n, std::uint8_t{7});
        return static_cast<ssize_t>(n);
    });
    std::array<std::uint8_t, 8> out{};
    ASSERT_TRUE(parts.fill(out));
    EXPECT_EQ(out, (std::array<std::uint8_t, 8>{7, 7, 7, 7, 7, 7, 7, 7}));
    // Three bytes, EINTR, three bytes, EINTR, then the last two: 3 + 3 + 2 = 8 in five calls.
    EXPECT_EQ(calls, 5);

    // Zero is no progress and no errno, so it needs an error of its own; retrying would loop
    // forever.
    SystemRandom none([](void*, std::size_t, unsigned) -> ssize_t { return 0; });
    auto r = none.fill(out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RandomError::NoBytes);
    EXPECT_EQ(r.error().message(), "getrandom returned no bytes");
    EXPECT_NE(r.error(), std::errc::io_error);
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
    // Four bytes were asked for with three left, so none were taken and the next fill still starts
    // at 3.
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

    // The bytes count up from 0xF0, so the eighth is 0xF7 and a ninth is past the limit.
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
