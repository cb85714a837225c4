/*
 * Calls the window commands with JSON arguments, as a page would send them, and checks the exact
 * error texts. Failures come back as the error of the result, while a malformed chrome colour is
 * merely logged and the command still succeeds. Opening goes through a recording opener, so no
 * real program is started.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "window/shell_hooks.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::window {
namespace {

namespace json = common::json;

// Keeps each target in call order and reports success, so an error seen by a test comes from the
// command itself.
struct RecordingOpener final : Opener {
  std::vector<std::string> opened;
  std::expected<void, std::string> open(const std::string& target) override {
    opened.push_back(target);
    return {};
  }
};

json::Value args(const char* text) { return json::read_value(text).value(); }

TEST(WindowCommands, SetWindowThemeReadsItsArguments) {
  common::log::Capture capture;
  // The theme name is trimmed and its case ignored, so " Dark " is accepted. A null chrome, or a
  // null colour within it, counts as not given and logs nothing.
  EXPECT_TRUE(set_window_theme_command(args(R"({"theme":" Dark "})")));
  EXPECT_TRUE(set_window_theme_command(args(R"({"theme":"light","chrome":null})")));
  EXPECT_TRUE(set_window_theme_command(args(R"({"theme":"light","chrome":["#101010",null]})")));
  EXPECT_TRUE(capture.messages().empty());
  // "#12345g" has the right length, but g is not a hex digit. This chrome is an object with one
  // member, where the case above used an array of two; both forms are read.
  EXPECT_TRUE(set_window_theme_command(args(R"({"theme":"light","chrome":{"caption":"#12345g"}})")));
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"window chrome colour ignored: expected #rrggbb, got \"#12345g\""});

  struct Case {
    const char* args;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({})", "invalid args `theme` for command `set_window_theme`: command set_window_theme missing required key theme"},
           Case{R"({"theme":1})", "invalid args `theme` for command `set_window_theme`: expected a string"},
           Case{R"({"theme":"blue"})", "unknown theme \"blue\" (expected \"dark\" or \"light\")"},
           Case{R"({"theme":"dark","chrome":["#101010"]})",
                "invalid args `chrome` for command `set_window_theme`: invalid length 1, expected struct ChromeColors with 2 elements"},
           Case{R"({"theme":"dark","chrome":"#101010"})",
                "invalid args `chrome` for command `set_window_theme`: invalid type: expected struct ChromeColors"},
       }) {
    auto result = set_window_theme_command(args(c.args));
    ASSERT_FALSE(result) << c.args;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(WindowCommands, OpenPathReadsItsArgumentAndNeedsTheDataFolder) {
  RecordingOpener opener;
  const auto folder = std::filesystem::path(ZELK_TEST_BUILD_DIR);
  EXPECT_TRUE(open_path_command(args(R"({"path":"https://github.com/"})"), folder, opener));
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://github.com/"});

  auto missing = open_path_command(args("{}"), folder, opener);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `path` for command `open_path`: command open_path missing required key path");
  auto mistyped = open_path_command(args(R"({"path":["/"]})"), folder, opener);
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error(), "invalid args `path` for command `open_path`: expected a string");
  // The path itself is well formed here; the missing folder alone causes the error.
  auto early = open_path_command(args(R"({"path":"/"})"), std::nullopt, opener);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "command open_path needs the daemon supervisor");
  auto refused = open_path_command(args(R"({"path":"  "})"), folder, opener);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "nothing to open");
  // Still one entry, from the first call: none of the four failed calls reached the opener.
  EXPECT_EQ(opener.opened.size(), 1u);
}

}  // namespace
}  // namespace zelk::desktop::window
