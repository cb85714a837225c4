// The sync vault's lock file: which folder is chosen, and the checked opening that refuses a
// folder or file in the predictable fallback folder that someone else prepared.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "session/sync_vault.hpp"
#include "support/scratch.hpp"

namespace zelk::desktop::session {
namespace {

namespace fs = std::filesystem;
// Checks where the vault's lock file goes and under which conditions it may be opened. The first
// test asks for the folder alone; the others open the lock in a scratch folder and look at the
// modes it gets or the reason for refusing it. Files are given to this other user id with chown,
// which on Linux takes privilege, so those cases need a privileged run.
constexpr uid_t kOther = 65534;

mode_t mode_of(const fs::path& p) {
  // The struct is zeroed, so a path that cannot be examined yields mode 0 and fails the
  // comparisons. lstat reports on a link itself, not on its target.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(VaultLock, TheRunFolderWhenItIsTheUsersElseTheTemporaryFallback) {
  test_support::ScratchDir base("vault-lock");
  const uid_t me = ::geteuid();
  const std::string id = std::to_string(me);
  // The run folder for this user does not exist yet, so for user id 0 the answer would be
  // tmp/zelk-0.
  EXPECT_EQ(vault_lock_folder(me, base / "run", base / "tmp"), base / "tmp" / ("zelk-" + id));
  fs::create_directories(base / "run" / id);
  EXPECT_EQ(vault_lock_folder(me, base / "run", base / "tmp"), base / "run" / id / "zelk");
  // The folder still exists and only its owner changes, so the return to the fallback below is due
  // to ownership.
  ASSERT_EQ(::chown((base / "run" / id).c_str(), kOther, kOther), 0);
  EXPECT_EQ(vault_lock_folder(me, base / "run", base / "tmp"), base / "tmp" / ("zelk-" + id));
}

TEST(VaultLock, AFreshFolderAndFileAreMadePrivate) {
  test_support::ScratchDir base("vault-lock");
  DeviceVaultStore store{base / "zelk-1" / "app.lock", ::geteuid()};
  auto fd = store.open_lock();
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(mode_of(base / "zelk-1"), 0700u);
  EXPECT_EQ(mode_of(base / "zelk-1" / "app.lock"), 0600u);
  // The second opening happens while the first descriptor is still held, and must accept the
  // folder and file just created.
  EXPECT_TRUE(store.open_lock());  // and again, as found
}

TEST(VaultLock, WhatSomeoneElsePreparedIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> prepare;
    std::string why;
  };
  const Case cases[] = {
      {"folder is a link",
       [](const fs::path& f) {
         // The target is private and belongs to the user, so the link is the one thing left to
         // object to.
         fs::create_directories(f.parent_path() / "elsewhere");
         ::chmod((f.parent_path() / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(f.parent_path() / "elsewhere", f);
       },
       "it is a link or not a folder"},
      {"folder of another user",
       [](const fs::path& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0700);
         // Inside a lambda this assertion leaves the lambda only; the test itself carries on to
         // the opening.
         ASSERT_EQ(::chown(f.c_str(), kOther, kOther), 0);
       },
       "it belongs to another user"},
      {"folder open to others",
       [](const fs::path& f) {
         // The mode given at creation is narrowed by the umask, so chmod sets it exactly.
         fs::create_directory(f);
         ::chmod(f.c_str(), 0755);
       },
       "other users can reach it"},
      {"lock file is a link",
       [](const fs::path& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0700);
         // The link dangles on purpose: an opening that followed it would create the target, which
         // is looked for after the refusal.
         fs::create_symlink(f.parent_path() / "target", f / "app.lock");
       },
       "it is a link"},
      {"lock file of another user",
       [](const fs::path& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0700);
         // The folder passes every check here, so the refusal has to come from the file.
         test_support::write_file(f / "app.lock", "");
         ::chmod((f / "app.lock").c_str(), 0600);
         ASSERT_EQ(::chown((f / "app.lock").c_str(), kOther, kOther), 0);
       },
       "it belongs to another user"},
      {"lock file open to others",
       [](const fs::path& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0700);
         test_support::write_file(f / "app.lock", "");
         ::chmod((f / "app.lock").c_str(), 0644);
       },
       "other users can reach it"},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir base("vault-lock");
    const fs::path folder = base / "zelk-1";
    c.prepare(folder);
    DeviceVaultStore store{folder / "app.lock", ::geteuid()};
    auto fd = store.open_lock();
    ASSERT_FALSE(fd) << c.what;
    // The leading colon ties the reason to its place after the path, so the words cannot match by
    // chance within the path.
    EXPECT_NE(fd.error().find(": " + c.why), std::string::npos) << c.what << ": " << fd.error();
    EXPECT_EQ(fd.error().rfind("refusing the sync vault lock ", 0), 0u) << c.what;
    EXPECT_FALSE(fs::exists(base / "target")) << c.what;  // nothing was created through a link
  }
}

}  // namespace
}  // namespace zelk::desktop::session
