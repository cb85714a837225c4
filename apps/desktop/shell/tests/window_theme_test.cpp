/*
 * Checks how theme requests are read, from text and JSON to the reply and the log. Colour text
 * either parses to three bytes or gives an error quoting the input, and that error reappears as a
 * warning when a theme is set with a bad chrome colour. An unknown theme name fails the call,
 * while a bad colour leaves it successful. Log captures count entries cumulatively within a test,
 * so the order of calls matters there.
 */
#include <gtest/gtest.h>

#include "window/theme.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::window {
namespace {

namespace json = common::json;

TEST(WindowTheme, ParseHexColor) {
  // Each pair of hex digits is one channel: a0 is 160, b1 is 177 and c2 is 194.
  const Rgb a0b1c2{160, 177, 194};
  // Surrounding whitespace, letter case and the number of leading "#" signs, even none, make no
  // difference.
  for (const char* text : {"##A0b1C2", "  #a0B1c2\t", "a0b1c2", "#A0B1C2"}) {
    auto rgb = parse_hex_color(text);
    ASSERT_TRUE(rgb) << text << ": " << rgb.error();
    EXPECT_EQ(*rgb, a0b1c2) << text;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // The error quotes the text as given, outer spaces included, with quotes, backslashes and
  // control characters escaped. The three two-byte letters make six bytes after the "#", so a
  // length check in bytes alone would let them through.
  for (const Bad& bad : {Bad{"#a0b1c", "expected #rrggbb, got \"#a0b1c\""},
                         Bad{"#a0b1c2ff", "expected #rrggbb, got \"#a0b1c2ff\""},
                         Bad{"# a0b1c2", "expected #rrggbb, got \"# a0b1c2\""},
                         Bad{" #12345g ", "expected #rrggbb, got \" #12345g \""},
                         Bad{"", "expected #rrggbb, got \"\""},
                         Bad{"#\xc3\xa9\xc3\xa9\xc3\xa9", "expected #rrggbb, got \"#\xc3\xa9\xc3\xa9\xc3\xa9\""},
                         Bad{"\"\\\n\x01", "expected #rrggbb, got \"\\\"\\\\\\n\\u{1}\""}}) {
    auto rgb = parse_hex_color(bad.text);
    ASSERT_FALSE(rgb) << bad.text;
    EXPECT_EQ(rgb.error(), bad.error);
  }
}

TEST(WindowTheme, SetWindowThemeAcceptsDarkAndLightOnly) {
  common::log::Capture capture;
  EXPECT_TRUE(set_window_theme("  Dark ", std::nullopt));
  EXPECT_TRUE(set_window_theme("LIGHT", std::nullopt));
  // Unlike colour errors, this one quotes the name after trimming and lowercasing: " Sys"tem " is
  // reported as sys"tem with its inner quote escaped.
  for (auto [theme, shown] : {std::pair{"blue", "\"blue\""}, std::pair{"system", "\"system\""},
                              std::pair{" Sys\"tem ", "\"sys\\\"tem\""}, std::pair{"", "\"\""}}) {
    auto result = set_window_theme(theme, std::nullopt);
    ASSERT_FALSE(result) << theme;
    EXPECT_EQ(result.error(), std::string("unknown theme ") + shown + " (expected \"dark\" or \"light\")");
  }
  // An unknown theme is the reply, not a log line.
  EXPECT_TRUE(capture.entries().empty());
}

TEST(WindowTheme, BadChromeColoursAreLoggedNotRefused) {
  common::log::Capture capture;
  ASSERT_TRUE(set_window_theme("light", ChromeColors{"#12345g", std::nullopt}));
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, common::log::Level::Warn);
  EXPECT_EQ(entries[0].target, "zelk_desktop_lib::window");
  EXPECT_EQ(entries[0].message, "window chrome colour ignored: expected #rrggbb, got \"#12345g\"");

  // The valid caption logs nothing and the bad border adds one warning, taking the total from one
  // to two.
  ASSERT_TRUE(set_window_theme("dark", ChromeColors{"#101010", "nope"}));
  ASSERT_EQ(capture.entries().size(), 2u);
  EXPECT_EQ(capture.entries()[1].message, "window chrome colour ignored: expected #rrggbb, got \"nope\"");

  ASSERT_TRUE(set_window_theme("dark", ChromeColors{"#101010", "#202020"}));
  ASSERT_TRUE(set_window_theme("dark", std::nullopt));
  EXPECT_EQ(capture.entries().size(), 2u);

  // The theme is checked before any colour.
  ASSERT_FALSE(set_window_theme("blue", ChromeColors{"bad", "bad"}));
  // Had the colours been read first, the two bad ones would have raised the count to four.
  EXPECT_EQ(capture.entries().size(), 2u);
}

TEST(WindowTheme, ChromeColoursTakeTheObjectAndTheArrayForm) {
  auto read = [](const char* text) { return chrome_colors_from_json(json::Value::parse(text)); };
  // A null means no colours were given at all, whereas an empty object gives a ChromeColors with
  // both members unset.
  EXPECT_EQ(read("null").value(), std::nullopt);
  EXPECT_EQ(read("{}").value(), ChromeColors{});
  // A null member counts as absent, and an unknown key is ignored whatever its type.
  EXPECT_EQ(read(R"({"caption":"#111111","border":null,"other":5})").value(), (ChromeColors{"#111111", std::nullopt}));
  EXPECT_EQ(read(R"({"border":"#222222"})").value(), (ChromeColors{std::nullopt, "#222222"}));
  EXPECT_EQ(read(R"(["#111111","#222222"])").value(), (ChromeColors{"#111111", "#222222"}));
  EXPECT_EQ(read(R"([null,"#222222"])").value(), (ChromeColors{std::nullopt, "#222222"}));
  // The array form needs exactly two entries, and each colour must be a string or null; a bare
  // string, boolean or number is refused.
  for (const char* bad : {"[]", R"(["#111111"])", R"(["a","b","c"])", R"({"caption":5})", R"([1,null])",
                          "\"#111111\"", "true", "3"}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelk::desktop::window
