/*
 * Checks what text may be opened and in which form it reaches the program that opens it. A link is
 * parsed, matched against the allowed hosts and written back as a normalised URL; other text is
 * taken as a folder, resolved to its canonical path and accepted only inside the data folder. The
 * result goes to an Opener: a recording one in the rule tests, and SystemOpener in the later ones,
 * where fake launchers log their arguments. Those tests change the environment and the working
 * folder, which the whole process shares, so each change has to be undone before the next test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "window/open_path.hpp"

namespace zelk::desktop::window {
namespace {

namespace fs = std::filesystem;

// Lower case and without a leading dot: the comparison is case-sensitive, and an entry also admits
// its subdomains.
constexpr std::array<std::string_view, 2> kHosts{"zelk.app", "github.com"};

// The end of the refusal when the scheme and host together are not allowed. Tests compare the
// whole message, so a change of wording has to be made here too.
const std::string kAllowList =
    ": only https://zelk.app, https://github.com and the local daemon are allowed";

// A longer host must end in an allowed name with a dot right before it. "docs.zelk.app" has that
// dot; "evilzelk.app" has an "l" there, and "zelk.app." does not end in the name at all.
TEST(WindowLinks, HostAllowedNeedsTheWholeNameOrADotBeforeIt) {
  EXPECT_TRUE(host_allowed(kHosts, "zelk.app"));
  EXPECT_TRUE(host_allowed(kHosts, "github.com"));
  EXPECT_TRUE(host_allowed(kHosts, "docs.zelk.app"));
  EXPECT_TRUE(host_allowed(kHosts, "a.b.c.github.com"));
  EXPECT_FALSE(host_allowed(kHosts, "evilzelk.app"));
  EXPECT_FALSE(host_allowed(kHosts, "notgithub.com"));
  EXPECT_FALSE(host_allowed(kHosts, "zelk.app.evil.example"));
  EXPECT_FALSE(host_allowed(kHosts, "zelk.app."));
  EXPECT_TRUE(host_allowed(kHosts, ".zelk.app"));  // longer, and a dot before the name
  EXPECT_FALSE(host_allowed(kHosts, "ZELK.APP"));            // callers lower-case first
  EXPECT_FALSE(host_allowed(kHosts, ""));
}

TEST(WindowLinks, CheckLinkOpensOnlyTheAllowedSitesAndThisComputer) {
  struct Case {
    const char* text;
    // Null when the link must be refused; refusal is compared only then.
    const char* opened;   // the URL handed to the opener
    std::string refusal;  // the message after "refusing to open <text>" when refused
  };
  // Listed hosts need https and loopback hosts need http, so each fails with the other scheme. The
  // expected URL is the normalised one: the host in lower case, "/" for an empty path, 127.1
  // written out as 127.0.0.1. A backslash counts as a slash in these schemes and ends the host, so
  // the same character leaves github.com as the host in one case and evil.example in the other.
  const Case cases[] = {
      {"https://github.com", "https://github.com/", ""},
      {"https://gist.github.com/x?y=1#z", "https://gist.github.com/x?y=1#z", ""},
      {"https://ZELK.app/Docs", "https://zelk.app/Docs", ""},
      {"http://127.0.0.1:27100/", "http://127.0.0.1:27100/", ""},
      {"http://127.12.0.1/", "http://127.12.0.1/", ""},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", ""},
      {"http://LOCALHOST/", "http://localhost/", ""},
      {"http://127.1:27100/", "http://127.0.0.1:27100/", ""},
      {"http://github.com/", nullptr, kAllowList},
      {"https://localhost/", nullptr, kAllowList},
      {"https://127.0.0.1/", nullptr, kAllowList},
      {"https://evilgithub.com/", nullptr, kAllowList},
      {"https://github.com.evil.example/", nullptr, kAllowList},
      {"http://128.0.0.1/", nullptr, kAllowList},
      {"http://[::2]/", nullptr, kAllowList},
      {"http://localhost./", nullptr, kAllowList},
      {"ftp://zelk.app/", nullptr, kAllowList},
      {"javascript://zelk.app/%0aalert(1)", nullptr, kAllowList},
      {"file://server/share", nullptr, kAllowList},
      {"file:///etc/passwd", nullptr, ": no host"},
      {"foo:///x", nullptr, ": no host"},
      {"https://user:pw@github.com/", nullptr, ": credentials in URL"},
      {"https://user@github.com/", nullptr, ": credentials in URL"},
      {"http://:pw@127.0.0.1/", nullptr, ": credentials in URL"},
      {"https://github.com\\@evil.example/", "https://github.com/@evil.example/", ""},
      {"https://evil.example\\.github.com/", nullptr, kAllowList},
      {"https://", nullptr, ": empty host"},
      {"see https://github.com", nullptr, ": relative URL without a base"},
      // A NUL never shortens a converted host to an allowed one, and the host a browser refuses
      // (a zero-width joiner) or keeps apart (a final dot) is not the allowed site either.
      {"https://github.com%00\xc3\xbc.evil.example/", nullptr, ": invalid domain character"},
      {"https://git\xe2\x80\x8dhub.com/", nullptr, ": invalid international domain name"},
      {"https://github.com\xe3\x80\x82/", nullptr, kAllowList},
      {"https://docs.\xef\xbd\x9a\xef\xbd\x85\xef\xbd\x8c\xef\xbd\x8b.app/", "https://docs.zelk.app/", ""},
  };
  for (const auto& c : cases) {
    auto result = check_link(c.text, kHosts);
    if (c.opened) {
      ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error();
      EXPECT_EQ(*result, c.opened) << c.text;
    } else {
      ASSERT_FALSE(result.has_value()) << c.text << " opened " << *result;
      // The refusal quotes the text as it was given, not the normalised URL.
      EXPECT_EQ(result.error(), std::string("refusing to open ") + c.text + c.refusal);
    }
  }
}

// Records what it was asked to open.
struct RecordingOpener final : Opener {
  std::vector<std::string> opened;
  // Empty means success. A failing call is still recorded in opened, as the target is stored
  // first.
  std::string fail_with;
  std::expected<void, std::string> open(const std::string& target) override {
    opened.push_back(target);
    if (!fail_with.empty()) return std::unexpected(fail_with);
    return {};
  }
};

// A private folder of the build tree holding a data folder and an outside folder.
class WindowOpenPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::path(ZELK_TEST_BUILD_DIR) / "test-scratch" /
            ("window-open-path-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_ / "data" / "logs");
    fs::create_directories(root_ / "outside");
    // Its path begins with the text of the data folder's path, so a plain string prefix test would
    // wrongly count it as inside.
    fs::create_directories(root_ / "data2");
    data_ = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path data_;
  RecordingOpener opener_;
};

TEST_F(WindowOpenPath, FoldersInsideTheDataFolderOpenByTheirCanonicalPath) {
  ASSERT_TRUE(open_path(data_.string(), data_, opener_, kHosts));
  // Blanks and line breaks around the text are trimmed before it is resolved.
  ASSERT_TRUE(open_path("  " + (data_ / "logs").string() + "\n", data_, opener_, kHosts));
  ASSERT_TRUE(open_path((data_ / "logs" / ".." / "logs" / ".").string(), data_, opener_, kHosts));
  // A link inside the data folder to a folder that is also inside it.
  fs::create_directory_symlink(data_ / "logs", data_ / "logs-link");
  ASSERT_TRUE(open_path((data_ / "logs-link").string(), data_, opener_, kHosts));
  // The expected paths are canonical too, since the build tree may itself be reached through a
  // link.
  const std::string logs = fs::canonical(data_ / "logs").string();
  EXPECT_EQ(opener_.opened, (std::vector<std::string>{fs::canonical(data_).string(), logs, logs, logs}));
}

TEST_F(WindowOpenPath, RelativeTextIsTakenFromTheWorkingFolder) {
  const auto before = fs::current_path();
  fs::current_path(data_);
  auto inside = open_path("logs", data_, opener_, kHosts);
  auto outside = open_path("../outside", data_, opener_, kHosts);
  // Restored before any assertion: a failed ASSERT returns at once and would leave later tests in
  // a folder that TearDown deletes.
  fs::current_path(before);
  ASSERT_TRUE(inside) << inside.error();
  ASSERT_EQ(opener_.opened.size(), 1u);
  // The launcher never sees the relative text: it could read as an option or mean another folder.
  EXPECT_EQ(opener_.opened[0], fs::canonical(data_ / "logs").string());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "refusing to open ../outside: only folders inside the data folder can be opened");
}

TEST_F(WindowOpenPath, RefusesWhatTheRulesDoNotAllowAndOpensNothing) {
  // The link itself lies in the data folder but its target does not, so the check has to be made
  // on the resolved path.
  fs::create_directory_symlink(root_ / "outside", data_ / "escape");
  std::ofstream(data_ / "file.txt") << "x";
  const std::string escape = (data_ / "escape").string();
  const std::string outside = (root_ / "outside").string();
  const std::string sibling = (root_ / "data2").string();
  const std::string missing = (data_ / "missing").string();
  // The newline is in the middle because one at either end would be trimmed away.
  const std::string with_newline = data_.string() + "/lo\ngs";
  struct Case {
    std::string path;
    std::string message;
  };
  // The messages also fix the order of the checks. Text that is empty after trimming stops first,
  // and a path that is no existing folder is reported as such before its place is considered: "-h"
  // is looked up in the working folder, outside the data folder, and still gets "is not a folder".
  // Only existing folders such as "/" get the data folder message.
  const Case cases[] = {
      {"   \t\n", "nothing to open"},
      {"", "nothing to open"},
      {escape, "refusing to open " + escape + ": only folders inside the data folder can be opened"},
      {outside, "refusing to open " + outside + ": only folders inside the data folder can be opened"},
      {sibling, "refusing to open " + sibling + ": only folders inside the data folder can be opened"},
      {"/", "refusing to open /: only folders inside the data folder can be opened"},
      {missing, missing + " is not a folder"},
      {(data_ / "file.txt").string(), (data_ / "file.txt").string() + " is not a folder"},
      {"mailto:someone@example.org", "mailto:someone@example.org is not a folder"},
      {with_newline, "path contains invalid characters"},
      {data_.string() + "\x7f", "path contains invalid characters"},
      {data_.string() + "\xc2\x85x", "path contains invalid characters"},
      {"-h", "-h is not a folder"},
      {"https://evil.example/", "refusing to open https://evil.example/" + kAllowList},
  };
  for (const auto& c : cases) {
    auto result = open_path(c.path, data_, opener_, kHosts);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.message) << c.path;
  }
  // One opener serves all the cases, so this covers every refusal above.
  EXPECT_TRUE(opener_.opened.empty());
}

TEST_F(WindowOpenPath, UnresolvableDataFolderAndOpenerFailureAreReported) {
  // The requested folder exists and only the data folder is missing, yet the message names the
  // requested path.
  auto unresolvable = open_path(data_.string(), root_ / "no-such-data", opener_, kHosts);
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error(), "cannot resolve " + data_.string());

  opener_.fail_with = "xdg-open exited with status 4";
  auto failed = open_path(" https://github.com ", data_, opener_, kHosts);
  ASSERT_FALSE(failed);
  // The failure names the normalised URL that the opener was given, without the blanks and with
  // the added slash.
  EXPECT_EQ(failed.error(), "cannot open https://github.com/: xdg-open exited with status 4");
}

// The real opener with stand-in launchers on PATH that record their argv.
class WindowSystemOpener : public WindowOpenPath {
 protected:
  void SetUp() override {
    // Must run first, because the log lives in the folder this creates.
    WindowOpenPath::SetUp();
    log_ = root_ / "opener.log";
    // Copied into a string, since the setenv below may invalidate the pointer from getenv.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Goes in front of the old PATH, so a launcher name finds the fake first while other programs
    // are still found.
    const std::string fakes = std::string(ZELK_TEST_SOURCE_DIR) + "/testing/fakes";
    ::setenv("PATH", (fakes + ":" + saved_path_).c_str(), 1);
    ::setenv("ZELK_FAKE_OPENER_LOG", log_.c_str(), 1);
    ::unsetenv("ZELK_FAKE_OPENER_FAIL");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("ZELK_FAKE_OPENER_LOG");
    ::unsetenv("ZELK_FAKE_OPENER_FAIL");
    WindowOpenPath::TearDown();
  }
  // Each launch: the program name, then its arguments.
  std::vector<std::vector<std::string>> launches() const {
    // Entries end in a NUL and an empty entry closes a launch: "gio", "open", "URL" and an empty
    // entry become one launch of three strings. With no log file the text is empty, and so is the
    // result.
    std::ifstream in(log_, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> current;
    std::size_t start = 0;
    while (start < all.size()) {
      auto end = all.find('\0', start);
      std::string entry = all.substr(start, end - start);
      start = end + 1;
      if (entry.empty()) {
        out.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(std::move(entry));
      }
    }
    return out;
  }

  fs::path log_;
  std::string saved_path_;
};

TEST_F(WindowSystemOpener, LaunchesTheCanonicalFolderAsOneArgument) {
  // A folder name with spaces, quotes and shell syntax reaches the launcher unchanged, as one
  // argument: no shell ever reads it.
  const fs::path odd = data_ / "a b $(touch pwned) 'q\"";
  fs::create_directories(odd);
  SystemOpener opener;
  // The extra "." step makes the given path differ from the canonical one, which is what the
  // launcher must receive.
  ASSERT_TRUE(open_path((data_ / "." / odd.filename()).string(), data_, opener, kHosts));
  ASSERT_TRUE(open_path("https://github.com/x y", data_, opener, kHosts));
  EXPECT_EQ(launches(), (std::vector<std::vector<std::string>>{
                            {"xdg-open", fs::canonical(odd).string()},
                            {"xdg-open", "https://github.com/x%20y"}}));
  // A shell would have run the touch inside the folder name and left this file in the working
  // folder.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(WindowSystemOpener, TriesTheNextLauncherAndReportsTheLastError) {
  ::setenv("ZELK_FAKE_OPENER_FAIL", "xdg-open", 1);
  // The default list is xdg-open, then gio with "open" before the target. The fake logs its launch
  // even when told to fail, so both attempts show up.
  SystemOpener opener;
  ASSERT_TRUE(opener.open("https://zelk.app/"));
  EXPECT_EQ(launches(), (std::vector<std::vector<std::string>>{{"xdg-open", "https://zelk.app/"},
                                                              {"gio", "open", "https://zelk.app/"}}));

  // xdg-open still fails here, but its status is replaced by the error of the launcher tried last,
  // a program that does not exist.
  SystemOpener failing(std::vector<Launcher>{{"xdg-open", {}}, {"zelk-no-such-launcher", {}}});
  auto missing = failing.open("https://zelk.app/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "zelk-no-such-launcher: No such file or directory (os error 2)");

  SystemOpener only_failing(std::vector<Launcher>{{"xdg-open", {}}});
  auto status = only_failing.open("https://zelk.app/");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "xdg-open exited with status 4");

  // A target that a launcher would read as an option never reaches one.
  const auto before = launches().size();
  EXPECT_FALSE(opener.open("--"));
  EXPECT_FALSE(opener.open("-x"));
  // Compared with the earlier count because the log keeps growing through the test.
  EXPECT_EQ(launches().size(), before);
}

// The desktop's own xdg-open, with no desktop to ask, hands what it is given to $BROWSER: it takes
// the canonical folder and the written-back URL as they are, and refuses an option-like argument
// such as "--", which the opener therefore never passes.
TEST_F(WindowSystemOpener, TheRealXdgOpenTakesWhatTheOpenerPasses) {
  ASSERT_TRUE(fs::exists("/usr/bin/xdg-open")) << "scripts/setup installs xdg-utils";
  // An empty optional marks a variable that was not set, so that it can be unset again and not
  // left as an empty string.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                           "GNOME_DESKTOP_SESSION_ID", "BROWSER"}) {
    const char* v = std::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(name);
  }
  ::setenv("BROWSER", (std::string(ZELK_TEST_SOURCE_DIR) + "/testing/fakes/browser").c_str(), 1);

  // An absolute path, because the bare name would find the fake in front of PATH.
  SystemOpener opener(std::vector<Launcher>{{"/usr/bin/xdg-open", {}}});
  // Results are only stored here and asserted after the environment is restored, as a failed
  // ASSERT would skip the restoring.
  const bool folder = open_path((data_ / "logs").string(), data_, opener, kHosts).has_value();
  const bool link = open_path("https://github.com/a?b=c d", data_, opener, kHosts).has_value();
  // A launcher's own arguments come before the target, so xdg-open is started with "--" and then
  // the URL.
  SystemOpener dashes(std::vector<Launcher>{{"/usr/bin/xdg-open", {"--"}}});
  auto refused = dashes.open("https://github.com/");

  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  EXPECT_TRUE(folder);
  EXPECT_TRUE(link);
  // Just two launches: the refused call ended in xdg-open and never reached the browser.
  EXPECT_EQ(launches(), (std::vector<std::vector<std::string>>{{"browser", fs::canonical(data_ / "logs").string()},
                                                              {"browser", "https://github.com/a?b=c%20d"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "/usr/bin/xdg-open exited with status 1");
}

}  // namespace
}  // namespace zelk::desktop::window
