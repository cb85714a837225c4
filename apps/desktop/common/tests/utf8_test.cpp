/*
 * Checks UTF-8 validation, lossy repair, white-space trimming, truncation and encoding. Ill-formed
 * input is split into maximal subparts throughout: repair puts one U+FFFD for each, counting takes
 * each as one character, and truncation keeps or drops each whole. Inputs are written as byte
 * escapes, so the encoding of the source file plays no part.
 */
#include "zelk/common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelk::common {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

std::string replacements(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += kFFFD;
  }
  return out;
}

TEST(Utf8, StrictValidation) {
  // The multi-byte entries sit on the edges of the legal ranges: U+0080, U+07FF, U+0800, both
  // neighbours of the surrogates, U+FFFF, U+10000 and U+10FFFF. The NUL needs the sv suffix, as a
  // plain literal would be measured up to its first NUL and be empty.
  const std::string_view valid[] = {
      "", "plain ascii", "\x00"sv, "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF",
      "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
  };
  for (auto text : valid) {
    EXPECT_TRUE(is_valid_utf8(text)) << testing::PrintToString(std::string(text));
  }
  const std::string_view invalid[] = {
      "\x80",              // lone continuation byte
      "\xC0\xAF",          // overlong '/'
      "\xC1\xBF",          // overlong
      "\xE0\x9F\xBF",      // overlong three-byte form
      "\xF0\x8F\xBF\xBF",  // overlong four-byte form
      "\xED\xA0\x80",      // surrogate U+D800
      "\xED\xBF\xBF",      // surrogate U+DFFF
      "\xF4\x90\x80\x80",  // U+110000
      "\xF5\x80\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "\xFF",
      "\xE2\x82",          // truncated
      "a\xC3",             // truncated at the end
      "\xC3\x28",          // bad continuation
  };
  for (auto text : invalid) {
    EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(std::string(text));
  }
}

// A subpart is a lead byte with the following bytes that could still continue a valid character.
// F1 80 80, E1 80 and C2 therefore make three replacements before the b, but E0 80 BF makes three
// by itself, because 80 may not follow E0.
TEST(Utf8, LossyConversionReplacesEachMaximalSubpart) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  // The examples of the Unicode Standard's "U+FFFD substitution of maximal subparts" (chapter 3).
  const Case cases[] = {
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + replacements(3) + "b" + replacements(1) + "c" + replacements(2) + "d"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", replacements(8) + "A"},  // non-shortest forms
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", replacements(8) + "A"},  // surrogates
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", replacements(5) + "A" + replacements(2) + "B"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", replacements(4) + "A"},  // truncated sequences
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid text untouched
      {"\xF0\x9F\x98", replacements(1)},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(to_utf8_lossy(c.input), c.expected);
    SecretString secret;
    // The overload that writes into a SecretString has to repair in the same way as the one
    // returning a string.
    to_utf8_lossy(c.input, secret);
    EXPECT_EQ(secret.view(), c.expected);
    // Counting the raw input must equal counting the repaired text, so a caller can count without
    // converting first.
    EXPECT_EQ(count_scalar_values(c.input), count_scalar_values(c.expected));
    EXPECT_TRUE(is_valid_utf8(c.expected));
  }
  // Three letters, the accented letter, the space and the emoji make 6 characters out of 10 bytes.
  EXPECT_EQ(count_scalar_values("caf\xC3\xA9 \xF0\x9F\x98\x80"), 6u);
  EXPECT_EQ(count_scalar_values("\xC0\xAF"), 2u);
}

TEST(Utf8, WhiteSpacePropertyHasExactlyTheTwentyFiveCodePoints) {
  const char32_t expected[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                               0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                               0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                               0x2029, 0x202F, 0x205F, 0x3000};
  std::u32string found;
  // Walks the whole code space, so an extra code point fails the test as surely as a missing one.
  // The matches come in ascending order, and the expected table has to be in that order too.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) {
      found.push_back(c);
    }
  }
  EXPECT_EQ(found, std::u32string(std::begin(expected), std::end(expected)));
  // Characters often mistaken for white space.
  for (char32_t c : {U'\u200B', U'\u180E', U'\uFEFF', U'\u001C', U'\u001F', U'\u0000'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Utf8, TrimRemovesEveryWhiteSpaceCharacterAtTheEnds) {
  std::string all;
  // U+3000 is the highest white-space code point, so stopping there still collects all 25.
  for (char32_t c = 0; c <= 0x3000; ++c) {
    if (is_white_space(c)) {
      append_utf8(all, c);
    }
  }
  // The U+2003 in the middle has to survive, since only the ends are trimmed.
  const std::string text = all + "inner \xE2\x80\x83 text" + all;
  EXPECT_EQ(trim_white_space(text), "inner \xE2\x80\x83 text");
  EXPECT_EQ(trim_white_space_start(text), "inner \xE2\x80\x83 text" + all);
  EXPECT_EQ(trim_white_space_end(text), all + "inner \xE2\x80\x83 text");
  EXPECT_EQ(trim_white_space(all), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is not trimmed
}

TEST(Utf8, TrimStopsAtIllFormedBytes) {
  // A lone continuation byte A0 is not U+00A0, and a broken sequence ends the trimming.
  EXPECT_EQ(trim_white_space("\xA0 x \xA0"), "\xA0 x \xA0");
  // The space goes, then C2 followed by a space is no character, so trimming stops there.
  EXPECT_EQ(trim_white_space(" \xC2 x \xC2"), "\xC2 x \xC2");
  EXPECT_EQ(trim_white_space_end("x\xE2\x80 "), "x\xE2\x80");
  // Scanning from the end meets continuation bytes without a lead byte, and the last one must not
  // pass for U+00A0, which is C2 A0.
  EXPECT_EQ(trim_white_space_end("x\x80\x80\x80\xA0"), "x\x80\x80\x80\xA0");
  EXPECT_EQ(trim_white_space_end("\xC2\xA0\xC2\xA0"), "");
}

TEST(Utf8, TruncateKeepsWholeCharacters) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
  // The index is the byte limit. Characters end at bytes 1, 3, 6 and 10, so a limit of 5 gives 3
  // and a limit of 11 gives the whole 10.
  const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (std::size_t max = 0; max < std::size(expected); ++max) {
    EXPECT_EQ(truncate_utf8(text, max).size(), expected[max]) << max;
  }
  // Ill-formed bytes are cut as units of their maximal subparts, never past the limit.
  EXPECT_EQ(truncate_utf8("ab\xE2\x82" "c", 3), "ab");
  // E2 82 is one unit at bytes 2 and 3, so a limit of 3 drops it whole and 4 keeps it. The literal
  // is in two pieces because c is a hex digit and would join the escape.
  EXPECT_EQ(truncate_utf8("ab\xE2\x82" "c", 4), "ab\xE2\x82");
  EXPECT_EQ(truncate_utf8("\xFF\xFF\xFF", 2), "\xFF\xFF");
}

TEST(Utf8, AppendEncodesScalarsAndReplacesTheRest) {
  std::string out;
  for (char32_t c : {U'\u0041', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    append_utf8(out, c);
  }
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  std::string bad;
  // Surrogates and values above U+10FFFF have no UTF-8 form, so each appends one U+FFFD.
  append_utf8(bad, 0xD800);
  append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, replacements(2));
}

}  // namespace
}  // namespace zelk::common
