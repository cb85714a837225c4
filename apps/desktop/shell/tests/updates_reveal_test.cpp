// The reveal and install commands: the saved package checked again and its folder opened with the
// fake openers of testing/fakes (first on a PATH of the test's own), and the lock left free while
// an opener runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "updates/reveal.hpp"
#include "updates_support.hpp"

namespace us = zelk::desktop::update_security;
namespace ust = zelk::desktop::update_security::testing;
namespace fx = zelk::test::fixtures;
namespace json = zelk::common::json;
namespace fs = std::filesystem;

namespace {

std::string error_of(const auto& result) { return result ? std::string("ok") : result.error(); }

// A PATH holding only the named fakes (and a shell for them), and the log they write.
class FakeOpeners {
 public:
  explicit FakeOpeners(const std::vector<const char*>& names) : dir_("reveal-openers") {
    fs::create_directory(dir_ / "bin");
    // One script stands behind all the names, so the log tells the openers apart by the name they
    // were called with.
    for (const char* name : names)
      fs::create_symlink(std::string(ZELK_TEST_SOURCE_DIR) + "/testing/fakes/xdg-open", dir_ / "bin" / name);
    // PATH will hold this folder alone, so the tools that the scripts run must be linked here too.
    // An opener that was not named cannot be found, even if the machine has it.
    for (const char* tool : {"sh", "basename", "cat", "touch", "sleep"})
      fs::create_symlink("/usr/bin/" + std::string(tool), dir_ / "bin" / tool);
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    ::setenv("ZELK_FAKE_OPENER_LOG", log().c_str(), 1);
    ::unsetenv("ZELK_FAKE_OPENER_FAIL");
  }
  // The environment belongs to the whole process, so two of these must not overlap in time. The
  // body runs before dir_ is destroyed, so PATH no longer names the folder by then.
  ~FakeOpeners() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("ZELK_FAKE_OPENER_FAIL");
  }
  fs::path log() const { return dir_ / "opener.log"; }
  fs::path bin() const { return dir_ / "bin"; }
  // Each call as {name, args...}.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    // No log means that no opener ran, which is the expected result when none is installed.
    if (!fs::exists(log())) return out;
    const std::string text = fx::read_file(log());
    std::vector<std::string> call;
    std::size_t at = 0;
    // Parts end in a zero byte, and an empty part ends a call: gio, open, /x and an empty part
    // give one call {gio, open, /x}.
    while (at < text.size()) {
      const auto end = text.find('\0', at);
      std::string part = text.substr(at, end - at);
      at = end + 1;
      if (part.empty()) {
        out.push_back(std::move(call));
        // A vector that was moved from has no specified content, so it is cleared before the next
        // call is collected.
        call.clear();
      } else {
        call.push_back(std::move(part));
      }
    }
    return out;
  }

 private:
  fx::FixtureDir dir_;
  std::string old_path_;
};

// The Windows opener is left out so that the tests use the fakes alone; the others keep their
// order, which decides who is tried first.
std::vector<zelk::desktop::window::Launcher> desktop_openers() {
  auto all = us::reveal_openers();
  std::erase_if(all, [](const auto& l) { return l.program == "powershell.exe"; });
  return all;
}

// A rig whose pending update has its package saved.
struct Downloaded {
  ust::UpdateRig rig{"reveal"};
  fs::path saved;
  // EXPECT is used because the fatal assertions of GoogleTest cannot be used in a constructor. If
  // the download fails, saved stays empty.
  Downloaded() {
    rig.host().publish({});
    EXPECT_TRUE(rig.check());
    auto reply = rig.download();
    EXPECT_TRUE(reply) << reply.error();
    if (reply) saved = (*reply)["file"].get<std::string>();
    rig.set_openers(desktop_openers());
  }
  us::Checked<std::string> reveal() { return us::update_reveal_signed(rig.security(), rig.env()); }
};

TEST(UpdateReveal, OpensTheFolderWithTheFirstOpenerThatStarts) {
  Downloaded d;
  const std::string folder = d.saved.parent_path().string();
  struct Case {
    const char* name;
    std::vector<const char*> installed;
    const char* failing;
    std::string expected;
    std::vector<std::vector<std::string>> calls;
  };
  // With all four installed xdg-open is chosen. The arguments differ: gio needs its "open"
  // command, and kde-open gets "--" before the folder.
  const std::vector<Case> cases = {
      {"xdg-open", {"xdg-open", "gio", "gnome-open", "kde-open"}, nullptr, "ok", {{"xdg-open", folder}}},
      {"gio without xdg-open", {"gio", "kde-open"}, nullptr, "ok", {{"gio", "open", folder}}},
      {"gnome-open alone", {"gnome-open"}, nullptr, "ok", {{"gnome-open", folder}}},
      {"kde-open alone", {"kde-open"}, nullptr, "ok", {{"kde-open", "--", folder}}},
      {"none installed", {}, nullptr, "cannot reveal the verified package folder", {}},
      // The first opener that starts decides: gio is not tried after xdg-open fails.
      {"xdg-open exits 4", {"xdg-open", "gio"}, "xdg-open", "cannot reveal the verified package folder",
       {{"xdg-open", folder}}},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the log holds the calls of this case alone.
    FakeOpeners fakes(c.installed);
    // Set after the fakes are built, because their constructor clears this variable.
    if (c.failing) ::setenv("ZELK_FAKE_OPENER_FAIL", c.failing, 1);
    auto revealed = d.reveal();
    EXPECT_EQ(error_of(revealed), c.expected) << c.name;
    if (revealed) {
      EXPECT_EQ(*revealed, "null");
    }
    EXPECT_EQ(fakes.calls(), c.calls) << c.name;
  }
}

TEST(UpdateReveal, ChecksThePackageAgainEveryTime) {
  Downloaded d;
  FakeOpeners fakes({"xdg-open"});
  EXPECT_TRUE(d.reveal());
  EXPECT_TRUE(d.reveal());
  const std::string bytes = fx::read_file(d.saved);
  std::string changed = bytes;
  // One flipped bit keeps the size, so the digest has to find it; the doubled file below has the
  // wrong size as well.
  changed[changed.size() / 2] ^= 1;
  fx::write_file(d.saved, changed, 0600);
  EXPECT_EQ(error_of(d.reveal()), "installer size or digest differs from signed release");
  fx::write_file(d.saved, bytes + bytes, 0600);
  EXPECT_EQ(error_of(d.reveal()), "installer size or digest differs from signed release");
  fs::remove(d.saved);
  EXPECT_EQ(error_of(d.reveal()), "verified package is missing");
  // The two calls come from the two reveals that passed; the three refused ones started no opener.
  EXPECT_EQ(fakes.calls().size(), 2u);
}

TEST(UpdateReveal, NeedsAPendingDownloadedUpdateAndInstallIsManual) {
  ust::UpdateRig rig("reveal-states");
  rig.host().publish({});
  EXPECT_EQ(error_of(us::update_reveal_signed(rig.security(), rig.env())), "no verified update is pending");
  ASSERT_TRUE(rig.check());
  EXPECT_EQ(error_of(us::update_reveal_signed(rig.security(), rig.env())), "download the verified package first");
  EXPECT_EQ(us::INSTALL_IS_MANUAL, "Linux installation is manual");
}

TEST(UpdateReveal, LockIsFreeWhileTheOpenerRuns) {
  Downloaded d;
  // No fake is linked, but sh, touch and sleep are, and the script written below needs them.
  FakeOpeners fakes({});
  // An opener that returns only when told to, as one that waits for the file manager it started.
  const fs::path started = fakes.bin().parent_path() / "started";
  const fs::path release = fakes.bin().parent_path() / "release";
  fx::write_file(fakes.bin() / "xdg-open",
                 "#!/bin/sh\ntouch '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                     "' ]; do sleep 0.05; done\nexit 0\n",
                 0755);
  auto revealing = std::async(std::launch::async, [&] { return d.reveal(); });
  // Waits up to 400 times 25 ms, 10 seconds, for the opener to show that it runs.
  for (int i = 0; i < 400 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(started));
  // A check or a download can take the state meanwhile.
  auto locked = std::async(std::launch::async, [&] { return d.rig.security().lock().has_value(); });
  // Not a fatal assertion: the test must go on to write the release file, or the opener would loop
  // without end and the futures would wait for it.
  EXPECT_EQ(locked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  fx::write_file(release, "", 0600);
  EXPECT_TRUE(locked.get());
  EXPECT_EQ(error_of(revealing.get()), "ok");
}

}  // namespace
