// Changing the data folder: the refusals of a new folder (with `..` and links that reach the
// current folder), the copy rules on a fixture tree, the modes of what the copy creates, a copy
// whose destination lies inside its source, the usage walk, and the change through the command
// handler with the real daemon moving to the new folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/data_folder_change.hpp"
#include "support/command_rig.hpp"
#include "support/scratch.hpp"

namespace zelk::desktop::daemon {
namespace {

namespace fs = std::filesystem;
using settings::HomeSource;
using test_support::ScratchDir;
using test_support::write_file;

unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::symlink_status(p).permissions()); }

TEST(DataFolderChange, NewFoldersAreRefusedByTheirRealPlace) {
  ScratchDir dir("data-change-checks");
  const fs::path cur = dir / "cur";
  write_file(cur / "zelk.db", "db");
  fs::create_directory(dir / "empty");
  write_file(dir / "afile", "x");
  write_file(dir / "busy" / ".hidden", "x");
  fs::create_directory_symlink(dir / "empty", dir / "to-empty");
  fs::create_symlink(dir / "afile", dir / "to-file");
  fs::create_directory_symlink(cur, dir / "alias");
  fs::create_directory_symlink(dir.path(), dir / "up");
  const std::string d = dir.path().string();

  struct Case {
    HomeSource source;
    std::string new_dir;
    std::string outcome;  // the refusal, or "ok <path>"
  };
  for (const Case& c : std::vector<Case>{
           {HomeSource::Env, "  ", std::string(ZELK_HOME_REFUSAL)},
           {HomeSource::Setting, " \t ", "choose a folder first"},
           {HomeSource::Setting, "data/zelk", "the new data folder must be an absolute path"},
           {HomeSource::Setting, d + "/cur/", "that is already the data folder"},
           {HomeSource::Default, d + "/alias", "that is already the data folder"},
           {HomeSource::Setting, d + "/cur/sub", "the new data folder cannot be inside the current one"},
           {HomeSource::Setting, d + "/cur/../cur/sub", "the new data folder cannot be inside the current one"},
           {HomeSource::Setting, d + "/alias/sub", "the new data folder cannot be inside the current one"},
           {HomeSource::Setting, d, "the new data folder cannot contain the current one"},
           {HomeSource::Setting, d + "/up", "the new data folder cannot contain the current one"},
           {HomeSource::Setting, d + "/empty/../..", "the new data folder cannot contain the current one"},
           {HomeSource::Setting, d + "/afile", d + "/afile is a file, not a folder"},
           {HomeSource::Setting, d + "/to-file", d + "/to-file is a file, not a folder"},
           {HomeSource::Setting, d + "/busy", d + "/busy is not empty; choose an empty or new folder"},
           {HomeSource::Legacy, "  " + d + "/to-empty  ", "ok " + d + "/to-empty"},
           {HomeSource::Setting, d + "/new/deeper", "ok " + d + "/new/deeper"},
       }) {
    auto checked = check_new_data_folder(c.source, cur, c.new_dir);
    EXPECT_EQ(checked ? "ok " + checked->string() : checked.error(), c.outcome) << c.new_dir;
  }
}

TEST(DataFolderChange, TheCopyLeavesOutRuntimeFilesAndLinksAndKeepsWhatItMakesPrivate) {
  ScratchDir dir("data-change-copy");
  const fs::path cur = dir / "cur";
  write_file(cur / "zelk.db", "0123456789");
  write_file(cur / "logs", "a file named logs");
  write_file(cur / "local" / "runtime.json", "{}");  // bound to this folder: never carried along
  write_file(cur / "zelkd.pid" / "inside", "a folder named zelkd.pid");
  write_file(cur / "profiles" / "logs" / "kept.log", "nested logs");
  write_file(cur / "profiles" / "p1" / "cookies", "c");
  ::chmod((cur / "profiles" / "p1" / "cookies").c_str(), 0640);
  ::chmod((cur / "profiles").c_str(), 0755);
  for (auto name : {"zelkd.token", "zelk.db-shm", "zelk.db-wal"}) write_file(cur / name, "runtime");
  fs::create_symlink(cur / "zelk.db", cur / "link.db");
  fs::create_symlink("/etc/hostname", cur / "profiles" / "p1" / "outside");
  fs::create_directory_symlink(cur / "profiles", cur / "profiles" / "loop");

  const fs::path target = dir / "new";
  auto copied = copy_data_folder(cur, target, true);
  ASSERT_TRUE(copied) << copied.error();
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(target)) found.push_back(fs::relative(e.path(), target).string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"logs", "profiles", "profiles/logs", "profiles/logs/kept.log", "profiles/p1",
                                             "profiles/p1/cookies", "zelk.db", "zelkd.pid", "zelkd.pid/inside"}));
  EXPECT_EQ(*copied, 10u + 17 + 24 + 11 + 1);
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(mode_of(target / "profiles"), 0700u);
  EXPECT_EQ(mode_of(target / "profiles" / "p1"), 0700u);
  EXPECT_EQ(mode_of(target / "profiles" / "p1" / "cookies"), 0640u);
  EXPECT_EQ(test_support::read_file(target / "zelk.db"), "0123456789");

  // The top-level logs folder is left out; without moving nothing is copied but the new folder
  // is made.
  ScratchDir other("data-change-logs");
  write_file(other / "cur" / "logs" / "desktop.log", "log");
  write_file(other / "cur" / "zelk.db", "db");
  ASSERT_TRUE(copy_data_folder(other / "cur", other / "moved", true));
  EXPECT_FALSE(fs::exists(other / "moved" / "logs"));
  EXPECT_TRUE(fs::exists(other / "moved" / "zelk.db"));
  ASSERT_TRUE(copy_data_folder(other / "cur", other / "empty" / "new", false));
  EXPECT_TRUE(fs::is_empty(other / "empty" / "new"));
  EXPECT_EQ(mode_of(other / "empty" / "new"), 0700u);
}

// The default data folder's "device" folder is also the app's device store, which never moves:
// only the daemon's device files go along, and a copy back never replaces the store's files.
TEST(DataFolderChange, OnlyTheDaemonsDeviceFilesMoveWithTheData) {
  ScratchDir dir("data-change-device");
  const fs::path cur = dir / "cur";
  const fs::path device = cur / "device";
  for (auto name : {"session.bin", "auth-install.bin", "identity.bin", "keys.bin", "never-registered.bin",
                    "daemon-logout-owed.bin", "signin.bin", "keys.prev-0a1b.bin", "keys.damaged-0a1b2c3d4e5f6a7b.bin",
                    ".session.bin.tmp-123-0123456789abcdef"})
    write_file(device / name, "the app's own");
  write_file(device / "identity.json", "{\"device_id\":\"daemon\"}");
  write_file(device / "keys.json", "{\"v\":1}");
  write_file(device / "keys.prev-0a1b.json", "{\"v\":1}");
  write_file(device / "backups" / "old.bin", "the daemon's folder");
  write_file(cur / "profiles" / "p1" / "state.bin", "profile data");

  const fs::path target = dir / "new";
  ASSERT_TRUE(copy_data_folder(cur, target, true));
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(target / "device")) found.push_back(e.path().filename().string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"backups", "identity.json", "keys.json", "keys.prev-0a1b.json"}));
  EXPECT_EQ(mode_of(target / "device"), 0700u);
  EXPECT_TRUE(fs::exists(target / "device" / "backups" / "old.bin"));
  EXPECT_TRUE(fs::exists(target / "profiles" / "p1" / "state.bin"));
  for (auto name : {"session.bin", "keys.bin", "identity.json"}) EXPECT_TRUE(fs::exists(device / name)) << name;

  // Back to the folder the data came from: the daemon's files follow, the store's stay its own,
  // even against a stray session copy in the folder the data comes back from.
  write_file(target / "device" / "identity.json", "{\"device_id\":\"moved\"}");
  write_file(target / "device" / "session.bin", "a stray copy");
  ASSERT_TRUE(copy_data_folder(target, cur, true));
  EXPECT_EQ(test_support::read_file(device / "identity.json"), "{\"device_id\":\"moved\"}");
  EXPECT_EQ(test_support::read_file(device / "session.bin"), "the app's own");
}

TEST(DataFolderChange, ACopyNeverGoesIntoItsOwnDestination) {
  ScratchDir dir("data-change-self");
  const fs::path cur = dir / "cur";
  write_file(cur / "zelk.db", "db");
  write_file(cur / "profiles" / "p", "p");
  auto copied = copy_data_folder(cur, cur / "inner", true);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_TRUE(fs::exists(cur / "inner" / "profiles" / "p"));
  EXPECT_FALSE(fs::exists(cur / "inner" / "inner"));
  EXPECT_EQ(*copied, 3u);
}

TEST(DataFolderChange, UsageCountsRegularFilesOnly) {
  ScratchDir dir("data-usage");
  write_file(dir / "home" / "ten", "0123456789");
  write_file(dir / "big", std::string(100000, 'x'));
  fs::create_symlink(dir / "big", dir / "home" / "link");
  write_file(dir / "home" / "sub" / "three", "abc");
  EXPECT_EQ(data_dir_usage_walk(dir / "home"), 13u);
  EXPECT_EQ(data_dir_usage_walk(dir / "missing"), 0u);
}

// Through the command handler: the daemon stops, the data moves, the account's registration
// follows it, the daemon comes back on the new folder, and the setting is stored; a setting that
// cannot be stored leaves everything on the old folder with the daemon running there again; the
// data can go back to the folder it came from.
TEST(DataFolderChange, TheDaemonMovesToTheNewFolderAndTheSettingIsStored) {
  testing::DaemonRig daemon("data-change-daemon");
  ASSERT_EQ(daemon.start().state, DaemonState::Running);
  write_file(daemon.home() / "zelk.db", "0123456789");
  write_file(daemon.home() / "logs" / "desktop.log", "log");
  const fs::path old_home = daemon.home();

  {
    write_file(daemon.folder() / "blocker", "a file where the settings folder would be");
    desktop::testing::CommandRig blocked(daemon, {daemon.folder() / "blocker" / "settings.json"});
    auto refused = blocked.invoke("change_data_dir", R"({"newDir":")" + (daemon.folder() / "first").string() + R"(","moveData":true})");
    ASSERT_FALSE(refused.ok) << refused.body;
    EXPECT_TRUE(refused.text().starts_with("cannot write ")) << refused.text();
    EXPECT_EQ(daemon.supervisor().home(), old_home);
    EXPECT_EQ(daemon.supervisor().health().state, DaemonState::Running);
    EXPECT_TRUE(fs::exists(old_home / "zelkd.pid"));
  }

  desktop::testing::CommandRig rig(daemon);
  const fs::path registry = daemon.folder() / "xdg" / "zelk" / "local" / "runtime.json";
  auto names = [](const fs::path& record) {
    const std::string text = test_support::read_file(record);
    const auto at = text.find("\"home\":\"");
    return at == std::string::npos ? std::string() : text.substr(at + 8, text.find('"', at + 8) - at - 8);
  };
  ASSERT_EQ(names(registry), old_home.string());

  // Where the registration cannot follow, the change is refused before anything is stopped,
  // created or copied, and says why.
  {
    const std::string original = test_support::read_file(registry);
    const fs::path third = daemon.folder() / "third";
    struct Case {
      std::string from, to, refusal;
    };
    for (const Case& c : std::vector<Case>{
             {"\"home\":\"" + old_home.string() + "\"", "\"home\":\"" + third.string() + "\"",
              "the background service is registered for another folder; the data folder was not changed"},
             {"\"lifecycle\":\"desktop\"", "\"lifecycle\":\"persistent\"",
              "the background service starts with your session from " + old_home.string() +
                  "; turn that off first, then change the folder"},
         }) {
      std::string changed = original;
      changed.replace(changed.find(c.from), c.from.size(), c.to);
      write_file(registry, changed);
      const fs::path target = daemon.folder() / "refused";
      auto refused = rig.invoke("change_data_dir", R"({"newDir":")" + target.string() + R"(","moveData":true})");
      EXPECT_EQ(refused.text(), c.refusal) << refused.body;
      EXPECT_FALSE(fs::exists(target));
      EXPECT_EQ(daemon.supervisor().home(), old_home);
      EXPECT_TRUE(fs::exists(old_home / "zelkd.pid"));
    }
    write_file(registry, original);
  }

  // The registration follows the data, so the daemon serves the new folder.
  const fs::path first = daemon.folder() / "first-move";
  auto moved = rig.invoke("change_data_dir", R"({"newDir":")" + first.string() + R"(","moveData":true})");
  ASSERT_TRUE(moved.ok) << moved.body;
  EXPECT_EQ(moved.value()["daemon"]["state"], "running") << moved.body;
  EXPECT_EQ(names(registry), first.string());
  EXPECT_EQ(names(first / "local" / "runtime.json"), first.string());
  EXPECT_EQ(test_support::read_file(first / "zelk.db"), "0123456789");

  // Back to the folder the data came from, although its old data is still there: the data of
  // now replaces it, and the journal the old daemon left beside the old database is gone.
  write_file(first / "zelk.db", "written after the move");
  write_file(old_home / "zelk.db-wal", "an old journal");
  auto back = rig.invoke("change_data_dir", R"({"newDir":")" + old_home.string() + R"(","moveData":true})");
  ASSERT_TRUE(back.ok) << back.body;
  EXPECT_EQ(back.value()["daemon"]["state"], "running") << back.body;
  EXPECT_EQ(daemon.supervisor().home(), old_home);
  EXPECT_EQ(names(registry), old_home.string());
  EXPECT_EQ(test_support::read_file(old_home / "zelk.db"), "written after the move");
  EXPECT_FALSE(fs::exists(old_home / "zelk.db-wal"));
  // A folder that never held this data is still refused when it is not empty.
  write_file(daemon.folder() / "busy" / "note", "x");
  EXPECT_EQ(rig.invoke("change_data_dir", R"({"newDir":")" + (daemon.folder() / "busy").string() + R"(","moveData":false})").text(),
            (daemon.folder() / "busy").string() + " is not empty; choose an empty or new folder");

  const fs::path target = daemon.folder() / "moved";
  auto answer = rig.invoke("change_data_dir", R"({"newDir":"  )" + target.string() + R"(  ","moveData":true})");
  ASSERT_TRUE(answer.ok) << answer.body;
  const auto reply = answer.value();
  EXPECT_EQ(reply["home"]["path"], target.string());
  EXPECT_EQ(reply["home"]["source"], "setting");
  EXPECT_EQ(reply["daemon"]["state"], "running") << answer.body;
  EXPECT_EQ(daemon.supervisor().home(), target);
  EXPECT_TRUE(fs::exists(target / "zelkd.pid"));
  EXPECT_FALSE(fs::exists(old_home / "zelkd.pid"));
  EXPECT_EQ(test_support::read_file(target / "zelk.db"), "written after the move");
  EXPECT_FALSE(fs::exists(target / "logs" / "desktop.log"));
  EXPECT_NE(test_support::read_file(rig.settings_file()).find("\"data_dir\": \"" + target.string() + "\""), std::string::npos);
  auto usage = rig.invoke("data_dir_usage");
  ASSERT_TRUE(usage.ok) << usage.body;
  EXPECT_GE(usage.value().get<std::uint64_t>(), 10u);
  EXPECT_EQ(rig.invoke("data_dir_info").value()["path"], target.string());
  daemon.stop();
}

}  // namespace
}  // namespace zelk::desktop::daemon
