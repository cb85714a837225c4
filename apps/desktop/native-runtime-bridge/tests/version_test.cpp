/*
 * Pins down the version rules with literal cases: which texts parse accepts, how compare orders
 * the results, and how the two downgrade questions answer for pairs of texts. The ordering tests
 * parse their input first, so they depend on the grammar tested at the top.
 */
#include <gtest/gtest.h>

#include "core/version/runtime_version.hpp"

namespace rv = zelk::bridge::runtime_version;

TEST(RuntimeVersion, GrammarAcceptsAndRefuses) {
  // 18446744073709551615 is the largest 64-bit value and still fits a core number; a numeric
  // pre-release identifier may be longer. "0a" may begin with a zero because it is not purely
  // numeric.
  for (std::string_view text : {"0.0.0", "1.2.3", "18446744073709551615.0.0", "1.2.3-rc.1", "1.2.3-x-y", "1.2.3-0a",
                                "1.2.3-0", "1.2.3-99999999999999999999999"}) {
    EXPECT_TRUE(rv::parse(text)) << text;
  }
  // 6 bytes of "1.2.3-" and 59 letters make 65, one over the accepted length; the first 64 bytes
  // parse.
  const std::string long_text = "1.2.3-" + std::string(59, 'a');  // 65 bytes
  ASSERT_EQ(long_text.size(), 65u);
  EXPECT_TRUE(rv::parse(long_text.substr(0, 64)));
  // Among the refusals are leading zeros in numbers ("01.2.3", "1.2.3-01"), build metadata after a
  // plus, and a core number one past the 64-bit limit.
  for (std::string_view text : {"", "1.2", "1.2.3.4", "1..3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
                                "1.2.3+build", "1.2.3-rc+1", "18446744073709551616.0.0", "v1.2.3", "1.2.3-\xc3\xa9",
                                "1.2.3-a_b", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.-3"}) {
    EXPECT_FALSE(rv::parse(text)) << text;
  }
  EXPECT_FALSE(rv::parse(long_text));

  // Only the first hyphen starts the pre-release part; the later one stays in the identifier
  // "x-y".
  auto v = rv::parse("1.2.3-x-y.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->patch, 3u);
  ASSERT_TRUE(v->pre);
  EXPECT_EQ(*v->pre, (std::vector<std::string>{"x-y", "7"}));
}

TEST(RuntimeVersion, PrecedenceOrder) {
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.1",      "1.1.0",
                         "2.0.0",        "10.0.0"};
  // Neighbours are compared both ways. "beta.2" before "beta.11" shows numeric order, where text
  // order would reverse them.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = rv::parse(chain[i]);
    auto b = rv::parse(chain[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(rv::compare(*a, *b), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(rv::compare(*b, *a), std::strong_ordering::greater);
  }
  // Numeric identifiers compare as numbers, however long; alphanumeric ones byte-wise.
  EXPECT_EQ(rv::compare(*rv::parse("1.0.0-99999999999999999999"), *rv::parse("1.0.0-100000000000000000000")),
            std::strong_ordering::less);
  // Upper case sorts first by byte value: 'Z' is 0x5A, 'a' is 0x61.
  EXPECT_EQ(rv::compare(*rv::parse("1.0.0-Z"), *rv::parse("1.0.0-a")), std::strong_ordering::less);
  EXPECT_EQ(rv::compare(*rv::parse("1.0.0-rc.1"), *rv::parse("1.0.0-rc.1")), std::strong_ordering::equal);
}

TEST(RuntimeVersion, DowngradeQuestions) {
  // The first argument is the version moved from, the second the one moved to.
  EXPECT_TRUE(rv::is_downgrade("2.0.0", "1.9.9"));
  EXPECT_FALSE(rv::is_downgrade("1.0.0", "1.0.0"));
  EXPECT_FALSE(rv::is_downgrade("1.0.0", "1.0.1"));
  EXPECT_TRUE(rv::is_downgrade("1.0.0", "1.0.0-rc.1"));
  EXPECT_TRUE(rv::is_non_downgrade("1.0.0", "1.0.0"));
  EXPECT_TRUE(rv::is_non_downgrade("1.0.0-rc.1", "1.0.0"));
  EXPECT_FALSE(rv::is_non_downgrade("1.0.1", "1.0.0"));
  // An unparsable side is neither.
  EXPECT_FALSE(rv::is_downgrade("2.0.0+x", "1.0.0"));
  EXPECT_FALSE(rv::is_non_downgrade("2.0.0+x", "1.0.0"));
  EXPECT_FALSE(rv::is_non_downgrade("1.0.0", "garbage"));
}
