/*
 * Checks the making of version 4 UUID text from sixteen bytes, and the predicates that judge such
 * text. The predicates run from strict to loose: version 4, canonical, shaped in lower case,
 * shaped in either case. In the table, a text that passes one of them also passes the looser ones.
 */
#include "zelk/common/uuid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace zelk::common {
namespace {

TEST(Uuid, V4TextSetsVersionAndVariantAndKeepsTheRest) {
  std::array<std::uint8_t, 16> bytes{};
  // Six bits are overwritten: the high half of byte 6 becomes 4 and the top two bits of byte 8
  // become 10. Byte 8 thus turns from 00 into 80, and from FF into bf below.
  EXPECT_EQ(uuid_v4_text(bytes), "00000000-0000-4000-8000-000000000000");
  bytes.fill(0xFF);
  EXPECT_EQ(uuid_v4_text(bytes), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  }
  // Byte 6 goes from 66 to 46, while byte 8 is 88 and already starts with bits 10, so it stays.
  EXPECT_EQ(uuid_v4_text(bytes), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Uuid, V4TextAlwaysPassesItsOwnCheck) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::array<std::uint8_t, 16> bytes{};
  for (int round = 0; round < 500; ++round) {
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(rng());
    }
    const std::string text = uuid_v4_text(bytes);
    ASSERT_TRUE(is_uuid_v4_text(text)) << text;
    ASSERT_TRUE(is_canonical_uuid_text(text)) << text;
  }
}

TEST(Uuid, TextChecks) {
  struct Case {
    std::string_view text;
    bool v4;
    // Needs lower case and variant bits 10. The rows accept versions 1, 4 and 5 and refuse 0, 6
    // and 7.
    bool canonical;
    // Looks at length, hyphen places and lower-case hex digits, not at version or variant.
    bool shaped;
    bool shaped_either_case;
  };
  // The row without its first hyphen has one more digit at the end, so it is still 36 characters
  // long and must be caught by the hyphen places.
  const Case cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true, true, true, true},
      {"123e4567-e89b-42d3-b456-426614174000", true, true, true, true},
      {"123e4567-e89b-12d3-a456-426614174000", false, true, true, true},   // version 1
      {"123e4567-e89b-52d3-9456-426614174000", false, true, true, true},   // version 5
      {"123e4567-e89b-62d3-a456-426614174000", false, false, true, true},  // version 6
      {"123e4567-e89b-72d3-a456-426614174000", false, false, true, true},  // version 7
      {"123e4567-e89b-02d3-a456-426614174000", false, false, true, true},
      {"123e4567-e89b-42d3-c456-426614174000", false, false, true, true},  // variant 110x
      {"123e4567-e89b-42d3-7456-426614174000", false, false, true, true},  // variant 0xxx
      {"123E4567-E89B-42D3-A456-426614174000", false, false, false, true},
      {"123e4567-e89b-42d3-A456-426614174000", false, false, false, true},
      {"123e4567-e89b-42d3-a456-42661417400", false, false, false, false},
      {"123e4567-e89b-42d3-a456-4266141740000", false, false, false, false},
      {"123e4567e89b-42d3-a456-4266141740000", false, false, false, false},
      {"123e4567-e89b-42d3-a456_426614174000", false, false, false, false},
      {"{23e4567-e89b-42d3-a456-426614174000", false, false, false, false},
      {"123e4567-e89b-42d3-a456-42661417400g", false, false, false, false},
      {"123e4567-e89b-42d3-a456-426614174000\n", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(is_uuid_v4_text(c.text), c.v4);
    EXPECT_EQ(is_canonical_uuid_text(c.text), c.canonical);
    EXPECT_EQ(is_uuid_shaped_text(c.text), c.shaped);
    EXPECT_EQ(is_uuid_shaped_text(c.text, HexCase::either), c.shaped_either_case);
  }
}

}  // namespace
}  // namespace zelk::common
