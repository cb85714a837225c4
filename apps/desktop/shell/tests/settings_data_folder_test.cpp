/*
 * Checks how the data folder is chosen and described. resolve_home takes the saved setting, an
 * environment and the executable's folder, and returns a folder with its source: ZELK_HOME comes
 * first, then the setting, then the legacy or the platform default folder. A choice equal to the
 * executable's folder is given up if another default exists. FixedEnvironment supplies the
 * variables, so results do not depend on the machine, while scratch folders hold the entries that
 * the legacy rule looks for.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/data_folder.hpp"
#include "zelk/common/log.hpp"
#include "settings_support.hpp"

namespace settings = zelk::desktop::settings;
using settings::FixedEnvironment;
using settings::HomeSource;
using settings_test::ScratchDir;
using settings_test::write_file;

namespace {

// The error when no variable and no setting leads to a folder.
constexpr const char* kNoHome = "cannot determine the user's home directory (set ZELK_HOME)";

TEST(DataFolder, ResolutionOrder) {
  ScratchDir dir;
  const std::string home = (dir / "home").string();
  struct Case {
    const char* name;
    FixedEnvironment env;
    std::optional<std::string> setting;
    std::string folder;
    HomeSource source;
  };
  // Each row leaves lower-ranked sources in place where it can, so a wrong order gives another
  // folder. Values are trimmed of Unicode white space: the bytes E3 80 80 in the first row are
  // U+3000. Blank values count as unset and so does a ZELK_HOME that is not UTF-8. A relative
  // XDG_DATA_HOME is used as it stands, so "data" gives "data/zelk".
  const std::vector<Case> cases = {
      {"ZELK_HOME trimmed", {{"ZELK_HOME", " \t/data/x \xE3\x80\x80"}, {"HOME", home}}, "/s", "/data/x", HomeSource::Env},
      {"ZELK_HOME blank is unset", {{"ZELK_HOME", " \t\n"}, {"HOME", home}}, " /data/s  ", "/data/s", HomeSource::Setting},
      {"ZELK_HOME not UTF-8 is unset", {{"ZELK_HOME", "/data/\xFF"}, {"HOME", home}}, std::nullopt,
       home + "/.local/share/zelk", HomeSource::Default},
      {"setting over a default, even when missing", {{"HOME", home}}, "/nowhere/at/all", "/nowhere/at/all",
       HomeSource::Setting},
      {"blank setting is not given", {{"HOME", home}}, "   ", home + "/.local/share/zelk", HomeSource::Default},
      {"XDG_DATA_HOME trimmed", {{"XDG_DATA_HOME", " /xdg "}, {"HOME", home}}, std::nullopt, "/xdg/zelk",
       HomeSource::Default},
      {"XDG_DATA_HOME blank falls back to HOME", {{"XDG_DATA_HOME", "  "}, {"HOME", home}}, std::nullopt,
       home + "/.local/share/zelk", HomeSource::Default},
      {"XDG_DATA_HOME relative", {{"XDG_DATA_HOME", "data"}}, std::nullopt, "data/zelk", HomeSource::Default},
      {"HOME empty, USERPROFILE set", {{"HOME", ""}, {"USERPROFILE", "/up"}}, std::nullopt,
       "/up/.local/share/zelk", HomeSource::Default},
  };
  for (const auto& c : cases) {
    // No executable folder is given, which leaves the rule about the running program out of these
    // cases.
    auto r = settings::resolve_home(c.setting, c.env, std::nullopt);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->folder.string(), c.folder) << c.name;
    EXPECT_EQ(r->source, c.source) << c.name;
  }

  // With HOME empty and XDG_DATA_HOME blank, no base folder is left to build a default from.
  auto none = settings::resolve_home(std::nullopt, FixedEnvironment{{"HOME", ""}, {"XDG_DATA_HOME", " "}}, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), kNoHome);
  // A setting needs no home folder.
  EXPECT_EQ(settings::resolve_home("/d", FixedEnvironment{}, std::nullopt)->folder, "/d");
}

TEST(DataFolder, LegacyFolderOnlyWhileTheDefaultHoldsNoData) {
  ScratchDir dir;
  const auto home = dir / "home";
  const FixedEnvironment env{{"HOME", home.string()}};
  // A ".zelk" folder with "profiles" in it is the legacy candidate; the default folder does not
  // exist at this point.
  std::filesystem::create_directories(home / ".zelk" / "profiles");

  zelk::common::log::Capture logs;
  auto legacy = settings::resolve_home(std::nullopt, env, std::nullopt);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->folder, home / ".zelk");
  EXPECT_EQ(legacy->source, HomeSource::Legacy);
  auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, zelk::common::log::Level::Info);
  EXPECT_EQ(entries[0].target, "zelk_desktop_lib::daemon");
  EXPECT_EQ(entries[0].message,
            "using the legacy data folder " + (home / ".zelk").string() + " (the platform default does not exist yet)");

  // Any kind of "zelk.db" entry in the default counts, a link to an existing file too; a
  // dangling link does not.
  const auto fresh = home / ".local" / "share" / "zelk";
  // The default folder now exists, but its "zelk.db" link leads nowhere, so the legacy folder is
  // still chosen. An existing but empty default would not be enough either.
  std::filesystem::create_directories(fresh);
  std::filesystem::create_symlink(dir / "missing", fresh / "zelk.db");
  EXPECT_EQ(settings::resolve_home(std::nullopt, env, std::nullopt)->source, HomeSource::Legacy);
  std::filesystem::remove(fresh / "zelk.db");
  write_file(dir / "real.db", "");
  std::filesystem::create_symlink(dir / "real.db", fresh / "zelk.db");
  EXPECT_EQ(settings::resolve_home(std::nullopt, env, std::nullopt)->source, HomeSource::Default);
  std::filesystem::remove(fresh / "zelk.db");
  // Even a folder named "zelk.db" counts as data, so the kind of entry does not matter, only that
  // it exists.
  std::filesystem::create_directories(fresh / "zelk.db");
  auto def = settings::resolve_home(std::nullopt, env, std::nullopt);
  EXPECT_EQ(def->folder, fresh);
  EXPECT_EQ(def->source, HomeSource::Default);
  EXPECT_TRUE(settings::looks_like_data_folder(fresh));
  EXPECT_FALSE(settings::looks_like_data_folder(dir / "nowhere"));
}

TEST(DataFolder, NeverTheExecutablesFolderWhenAnotherExists) {
  ScratchDir dir;
  const auto home = dir / "home";
  // "/opt/zelk/" and "/opt//zelk" differ as text but have the same components, so ZELK_HOME is
  // recognised as the executable's folder and passed over.
  const FixedEnvironment env{{"ZELK_HOME", "/opt/zelk/"}, {"HOME", home.string()}};
  {
    zelk::common::log::Capture logs;
    auto r = settings::resolve_home(std::nullopt, env, std::filesystem::path("/opt//zelk"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->folder, home / ".local/share/zelk");
    EXPECT_EQ(r->source, HomeSource::Default);
    ASSERT_EQ(logs.messages().size(), 1u);
    // The message quotes the folder as given, trailing slash included, and the source by its debug
    // name.
    EXPECT_EQ(logs.messages()[0], "data folder /opt/zelk/ (Env) contains the running executable; using the platform "
                                  "default " + (home / ".local/share/zelk").string() + " instead");
  }
  {
    // The default itself is the executable's folder: kept, with a warning.
    zelk::common::log::Capture logs;
    const auto exe = home / ".local/share/zelk";
    auto r = settings::resolve_home(std::nullopt, FixedEnvironment{{"HOME", home.string()}}, exe);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->folder, exe);
    EXPECT_EQ(r->source, HomeSource::Default);
    ASSERT_EQ(logs.entries().size(), 1u);
    EXPECT_EQ(logs.entries()[0].level, zelk::common::log::Level::Warn);
    EXPECT_EQ(logs.messages()[0], "data folder " + exe.string() +
                                      " contains the running executable and no other default is available; the "
                                      "installer must not install into the data folder");
  }
  {
    // No default at all: the setting stays.
    zelk::common::log::Capture logs;
    // The environment is empty, so there is no default to move to and the setting is kept, again
    // with one message.
    auto r = settings::resolve_home("/opt/zelk", FixedEnvironment{}, std::filesystem::path("/opt/zelk"));
    EXPECT_EQ(r->folder, "/opt/zelk");
    EXPECT_EQ(r->source, HomeSource::Setting);
    EXPECT_EQ(logs.messages().size(), 1u);
  }
  {
    // The real executable: this test program's own folder.
    auto exe = settings::executable_folder();
    ASSERT_TRUE(exe.has_value());
    // Ties the test to the name of its own program: if the binary is renamed, this check has to
    // follow.
    EXPECT_TRUE(std::filesystem::exists(*exe / "desktop_tests"));
    zelk::common::log::Capture logs;
    // Uses the real folder for both ZELK_HOME and the executable, so the fallback is also tried
    // with a path the system reports.
    auto r = settings::resolve_home(std::nullopt, FixedEnvironment{{"ZELK_HOME", exe->string()}, {"HOME", home.string()}},
                                    exe);
    EXPECT_EQ(r->source, HomeSource::Default);
  }
}

TEST(DataFolder, SamePath) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Paths are compared by component. Repeated and trailing slashes and inner "." parts are
  // dropped, so "/a/./b" equals "/a/b". A leading "." counts, so "./a" is not "a". ".." is not
  // resolved, so "/a/c/../b" is not "/a/b", and letter case matters.
  const std::vector<Case> cases = {
      {"/a/b", "/a/b/", true},      {"/a/b", "/a//b", true},     {"/a/b", "/a/./b", true},
      {"/a/b", "//a/b", true},      {"/a/b", "/a/c/../b", false}, {"/a/b", "/A/b", false},
      {"a/b", "/a/b", false},       {"./a", "a", false},          {"./a", ".//a/.", true},
      {"a/./b", "a/b", true},       {"/", "//", true},            {"", ".", false},
      {"/a/\xFF", "/a/\xFE", true},  // both become U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(settings::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(DataFolder, InfoForTheWebUi) {
  // logs_path is the data folder plus "/logs", while platform_default comes from the environment
  // and not from the folder in use.
  auto info = settings::data_dir_info("/srv/zelk", HomeSource::Setting, FixedEnvironment{{"HOME", "/h"}});
  EXPECT_EQ(info.serialize(),
            R"({"path":"/srv/zelk","source":"setting","platform_default":"/h/.local/share/zelk",)"
            R"("logs_path":"/srv/zelk/logs"})");

  // JSON text must be UTF-8, so the byte FF becomes U+FFFD, written as EF BF BD. Without a home
  // folder platform_default is null.
  auto bare = settings::data_dir_info("/x/\xFF", HomeSource::Env, FixedEnvironment{});
  EXPECT_EQ(bare.serialize(),
            "{\"path\":\"/x/\xEF\xBF\xBD\",\"source\":\"env\",\"platform_default\":null,"
            "\"logs_path\":\"/x/\xEF\xBF\xBD/logs\"}");

  // Two spellings of the source: the capitalised one is for logs, the lower-case one for JSON.
  EXPECT_EQ(settings::debug_name(HomeSource::Legacy), "Legacy");
  EXPECT_EQ(settings::serialized_name(HomeSource::Default), "default");
}

}  // namespace
