/*
 * Checks which paths can serve as a protected home and what opening or setting one up does to the
 * disk. The tests go from plain path rules, through open_named, which inspects and refuses, to
 * open_or_create_setup, which also creates folders and tightens modes. The disk tests mostly build
 * a good tree and then spoil one thing, so a refusal has one cause. Bad path text gives a fixed
 * message, links and missing parts give the system's error when opening, and a wrong owner or mode
 * gives the unprotected error; set-up adds the path and a reason.
 */
#include <cerrno>
#include <cstdlib>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/errors/runtime_error.hpp"
#include "core/home/protected_home.hpp"
#include "support/private_tree.hpp"

using namespace zelk::bridge;
using namespace zelk::bridge::protected_files;
using namespace zelk::test;
namespace re = zelk::bridge::runtime_error;

namespace {

void expect_fixed(const IoError& e, ErrorKind kind, std::string_view message) {
  EXPECT_TRUE(e.is(kind, message)) << e.debug();
}

// tree/home with local, cloud and device, all 0700.
std::string make_home(const PrivateTree& tree) {
  make_dir(tree / "home", 0700);
  for (auto name : {"local", "cloud", "device"}) make_dir(tree / "home" / name, 0700);
  return (tree / "home").string();
}

// Puts an environment variable back at the end of the scope, also when an ASSERT leaves the test
// early. The name is kept as a pointer and must outlive the guard, which a string literal does.
// The environment belongs to the whole process, so without this the following tests would see the
// changed value.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate the pointer from getenv. If the
    // variable was unset, saved_ stays without a value and the destructor unsets the variable
    // again.
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace

TEST(HomePaths, CleanAbsoluteRefusals) {
  // A ".." component is called not clean, while other spellings of a path that has a shorter form
  // are called not canonical. Nothing is rewritten: /a/./b could be read as /a/b, but it is
  // refused.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"relative/home", "runtime path must be absolute"},
      {"", "runtime path must be absolute"},
      {"/a/../b", "runtime path is not clean"},
      {"/a/..", "runtime path is not clean"},
      {"/a/", "runtime path is not canonical"},
      {"/a//b", "runtime path is not canonical"},
      {"/a/./b", "runtime path is not canonical"},
      {"//a", "runtime path is not canonical"},
  };
  for (auto [path, message] : rows) {
    auto r = clean_absolute(path);
    ASSERT_FALSE(r) << path;
    expect_fixed(r.error(), ErrorKind::InvalidInput, message);
  }
  EXPECT_EQ(clean_absolute("/").value(), "/");
  EXPECT_EQ(clean_absolute("/home/u/.local/share/zelk").value(), "/home/u/.local/share/zelk");

  // The root passes clean_absolute just above, yet it is refused as a home, so open_named applies
  // a rule of its own on top of the path check.
  auto root = ProtectedHome::open_named("/", HomeFolder::Home);
  ASSERT_FALSE(root);
  expect_fixed(root.error(), ErrorKind::InvalidInput, "unclean home path");
  // The length 4 is given by hand to keep the slash, a, the NUL and b. Without it the view would
  // end at the NUL and the test would ask for /a.
  auto nul = ProtectedHome::open_named(std::string_view("/a\0b", 4), HomeFolder::Home);
  ASSERT_FALSE(nul);
  expect_fixed(nul.error(), ErrorKind::InvalidInput, "NUL in path");
}

// A value that is set is either used with /zelk added or refused; a bad one does not fall back to
// the account's home. So /data gives /data/zelk, while data and /data/ are errors.
TEST(HomePaths, DefaultRegistryHome) {
  EnvGuard guard("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(default_registry_home().value(), "/data/zelk");
  ::setenv("XDG_DATA_HOME", "", 1);
  ASSERT_FALSE(default_registry_home());
  expect_unprotected(default_registry_home().error());
  ::setenv("XDG_DATA_HOME", "data", 1);
  expect_fixed(default_registry_home().error(), ErrorKind::InvalidInput, "runtime path must be absolute");
  ::setenv("XDG_DATA_HOME", "/data/", 1);
  expect_fixed(default_registry_home().error(), ErrorKind::InvalidInput, "runtime path is not canonical");

  ::unsetenv("XDG_DATA_HOME");
  // The expected path is built from account_home, so the test holds for whichever user runs it.
  auto account = account_home();
  ASSERT_TRUE(account) << account.error().debug();
  EXPECT_EQ(default_registry_home().value(), *account + "/.local/share/zelk");
}

TEST(HomeOpen, OpensAPrivateHomeAndItsFolders) {
  PrivateTree tree;
  auto path = make_home(tree);
  for (auto folder : {HomeFolder::Home, HomeFolder::Local, HomeFolder::Cloud, HomeFolder::Device}) {
    auto home = ProtectedHome::open_named(path, folder);
    ASSERT_TRUE(home) << home.error().debug();
    // The path stays that of the home whichever folder was asked for, while the descriptor stands
    // on the folder itself. The inode comparison below shows the second half.
    EXPECT_EQ(home->path(), path);
    struct stat a {}, b {};
    ASSERT_EQ(::fstat(home->directory_fd(), &a), 0);
    ASSERT_EQ(::stat((path + "/" + std::string(folder_name(folder))).c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_TRUE(home->assert_legacy_root()) << folder_name(folder);
  }
}

TEST(HomeOpen, RefusesWhatIsNotPrivate) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing and get the tree
    // as their argument.
    void (*arrange)(const PrivateTree&);
    HomeFolder folder;
  };
  // The folder opened is one the fault reaches: a bad cloud folder is opened as Cloud, while
  // faults in the home or above it are tried through Local. The 01777 row shows that the sticky
  // bit does not excuse an ancestor others can write to.
  const Case cases[] = {
      {"home mode 0755", [](const PrivateTree& t) { set_mode(t / "home", 0755); }, HomeFolder::Local},
      {"home owned by another uid", [](const PrivateTree& t) { set_owner(t / "home", kOtherUid); }, HomeFolder::Local},
      {"folder mode 0750", [](const PrivateTree& t) { set_mode(t / "home" / "cloud", 0750); }, HomeFolder::Cloud},
      {"folder owned by another uid", [](const PrivateTree& t) { set_owner(t / "home" / "device", kOtherUid); },
       HomeFolder::Device},
      {"group-writable ancestor", [](const PrivateTree& t) { set_mode(t.path(), 0770); }, HomeFolder::Local},
      {"world-writable sticky ancestor", [](const PrivateTree& t) { set_mode(t.path(), 01777); }, HomeFolder::Local},
      {"ancestor owned by another uid", [](const PrivateTree& t) { set_owner(t.path(), kOtherUid); },
       HomeFolder::Local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateTree tree;
    auto path = make_home(tree);
    c.arrange(tree);
    auto home = ProtectedHome::open_named(path, c.folder);
    ASSERT_FALSE(home);
    expect_unprotected(home.error());
  }
}

TEST(HomeOpen, LinksAndMissingPartsAreTheSystemsErrors) {
  PrivateTree tree;
  auto path = make_home(tree);
  // A no-follow directory open of a link reports "not a directory".
  ASSERT_EQ(::symlink("home", (tree / "linked").c_str()), 0);
  auto linked = ProtectedHome::open_named((tree / "linked").string(), HomeFolder::Local);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().os_error(), ENOTDIR);

  // A link in the middle of the path is refused too, not only the last component.
  make_dir(tree / "real", 0700);
  make_dir(tree / "real" / "home", 0700);
  // Followed, this link would lead to real/home, which is private in every respect, so the link
  // itself is the only cause for refusal.
  ASSERT_EQ(::symlink("real", (tree / "mid").c_str()), 0);
  auto middle = ProtectedHome::open_named((tree / "mid" / "home").string(), HomeFolder::Home);
  ASSERT_FALSE(middle);
  EXPECT_EQ(middle.error().os_error(), ENOTDIR);

  // The subfolder in place of a link to a private folder.
  ASSERT_EQ(::rmdir((tree / "home" / "cloud").c_str()), 0);
  // The link points at local, a good 0700 folder next to it, so neither mode nor owner can explain
  // the error.
  ASSERT_EQ(::symlink("local", (tree / "home" / "cloud").c_str()), 0);
  auto cloud = ProtectedHome::open_named(path, HomeFolder::Cloud);
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error().os_error(), ENOTDIR);

  auto missing = ProtectedHome::open_named((tree / "nothing").string(), HomeFolder::Home);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // The home is in order here and just the asked-for folder is gone. open_named reports that and
  // does not create it.
  ASSERT_EQ(::rmdir((tree / "home" / "device").c_str()), 0);
  auto no_folder = ProtectedHome::open_named(path, HomeFolder::Device);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), ErrorKind::NotFound);
}

TEST(HomeOpen, LegacyRootNoticesAReplacedHome) {
  PrivateTree tree;
  auto path = make_home(tree);
  auto home = ProtectedHome::open_named(path, HomeFolder::Home);
  ASSERT_TRUE(home);
  // The open descriptor follows the moved directory, while the old path now leads to a new one
  // with the same mode and owner. Looking at permissions alone would not reveal the swap; the
  // check must compare the two directories.
  ASSERT_EQ(::rename(path.c_str(), (tree / "moved").c_str()), 0);
  make_dir(tree / "home", 0700);
  auto r = home->assert_legacy_root();
  ASSERT_FALSE(r);
  expect_unprotected(r.error());
}

TEST(HomeSetup, CreatesTheDefaultHomeBelowTheAccountHome) {
  PrivateTree tree;
  // The account home is 0755 and is accepted as it is. The folders that set-up makes below it are
  // all 0700.
  make_dir(tree / "acct", 0755);
  const std::string account = (tree / "acct").string();
  const std::string path = account + "/.local/share/zelk";
  auto home = ProtectedHome::open_or_create_setup(path, account);
  ASSERT_TRUE(home) << home.error().debug();
  for (auto p : {"acct/.local", "acct/.local/share", "acct/.local/share/zelk", "acct/.local/share/zelk/local"})
    EXPECT_EQ(mode_of(tree / p), 0700u) << p;
  // The handle returned by set-up stands on the local folder and not on the home, as the equal
  // inode numbers show.
  struct stat st {};
  ASSERT_EQ(::fstat(home->directory_fd(), &st), 0);
  struct stat local {};
  ASSERT_EQ(::stat((path + "/local").c_str(), &local), 0);
  EXPECT_EQ(st.st_ino, local.st_ino);

  // A second set-up opens what is there.
  EXPECT_TRUE(ProtectedHome::open_or_create_setup(path, account));
  EXPECT_TRUE(ProtectedHome::open_named(path, HomeFolder::Local));
}

TEST(HomeSetup, RepairsTheHomeAndTheUsersParents) {
  PrivateTree tree;
  make_dir(tree / "acct", 0755);
  make_dir(tree / "acct" / ".local", 0755);
  // This parent is brought from 0777 to 0755, which takes away write access for group and others
  // and leaves the rest. The home at 0755 and its local folder at 0711 are brought to exactly
  // 0700.
  make_dir(tree / "acct" / ".local" / "share", 0777);
  make_dir(tree / "acct" / ".local" / "share" / "zelk", 0755);
  make_dir(tree / "acct" / ".local" / "share" / "zelk" / "local", 0711);
  const std::string account = (tree / "acct").string();
  const std::string path = account + "/.local/share/zelk";

  // Opening first shows that open_named refuses this tree and repairs nothing, so the later
  // success is the work of set-up.
  auto before = ProtectedHome::open_named(path, HomeFolder::Local);
  ASSERT_FALSE(before);
  expect_unprotected(before.error());

  ASSERT_TRUE(ProtectedHome::open_or_create_setup(path, account));
  EXPECT_EQ(mode_of(tree / "acct/.local/share"), 0755u);
  EXPECT_EQ(mode_of(tree / "acct/.local/share/zelk"), 0700u);
  EXPECT_EQ(mode_of(tree / "acct/.local/share/zelk/local"), 0700u);
  EXPECT_TRUE(ProtectedHome::open_named(path, HomeFolder::Local));
}

TEST(HomeSetup, RefusalsNameThePathAndTheReason) {
  struct Case {
    const char* name;
    void (*arrange)(const PrivateTree&);
    const char* home;        // below the tree
    const char* refused_at;  // below the tree
    // The os number appears where a system call failed: 2 is ENOENT for the missing parent, 20 is
    // ENOTDIR for the link. It is left out where the folder opened but its owner or mode was
    // wrong. The kind is PermissionDenied in all the cases.
    const char* fields;
  };
  const Case cases[] = {
      {"missing parent outside the account home", [](const PrivateTree&) {}, "missing/zelk", "missing",
       "class=runtime.home_unprotected reason=parent_not_private os=2 kind=PermissionDenied"},
      {"share of another owner", [](const PrivateTree& t) {
         // Same 0777 share as in the repair test, but owned by someone else, so it is refused
         // instead of tightened. The report names share, the folder at fault, and not the home
         // below it.
         make_dir(t / "acct/.local", 0700);
         make_dir(t / "acct/.local/share", 0777);
         set_owner(t / "acct/.local/share", kOtherUid);
       },
       "acct/.local/share/zelk", "acct/.local/share",
       "class=runtime.home_unprotected reason=parent_not_private kind=PermissionDenied"},
      {"group-writable ancestor", [](const PrivateTree& t) {
         // The folder lies outside acct, so its group write bit is not repaired as that of share
         // would be.
         make_dir(t / "open", 0775);
       },
       "open/zelk", "open", "class=runtime.home_unprotected reason=parent_not_private kind=PermissionDenied"},
      {"home of another owner", [](const PrivateTree& t) {
         make_dir(t / "zelk", 0700);
         set_owner(t / "zelk", kOtherUid);
       },
       "zelk", "zelk", "class=runtime.home_unprotected reason=home_not_private kind=PermissionDenied"},
      {"home is a link", [](const PrivateTree& t) {
         make_dir(t / "real", 0700);
         ASSERT_EQ(::symlink("real", (t / "zelk").c_str()), 0);
       },
       "zelk", "zelk", "class=runtime.home_unprotected reason=home_not_private os=20 kind=PermissionDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateTree tree;
    make_dir(tree / "acct", 0755);
    c.arrange(tree);
    auto home = ProtectedHome::open_or_create_setup((tree / c.home).string(), (tree / "acct").string());
    ASSERT_FALSE(home);
    EXPECT_EQ(re::report_fields(home.error()), c.fields);
    EXPECT_EQ(home.error().text(), "runtime.home_unprotected: " + (tree / c.refused_at).string());
  }
}

// The path looks like the default one, but with no account home given nothing below the tree may
// be created. The missing parent is reported, and the empty listing proves that no folder was made
// on the way.
TEST(HomeSetup, WithoutAnAccountHomeNoParentIsCreated) {
  PrivateTree tree;
  auto home = ProtectedHome::open_or_create_setup((tree / "a/.local/share/zelk").string(), std::nullopt);
  ASSERT_FALSE(home);
  EXPECT_EQ(re::report_fields(home.error()),
            "class=runtime.home_unprotected reason=parent_not_private os=2 kind=PermissionDenied");
  EXPECT_TRUE(entries(tree.path()).empty());
}
