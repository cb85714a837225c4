/*
 * Builds small directory trees on disk, opens them as a ProtectedPayload and checks what is
 * refused, with which error. The order is the same throughout: open the root, open members by
 * relative path, then ask the payload to prove that the disk still matches. When a fault is
 * planted decides what can catch it. One present before opening is already part of the recorded
 * state and shows as a wrong mode, owner, type or name, while one made afterwards shows as a
 * difference from what was recorded.
 */
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/payload/protected_payload.hpp"
#include "support/private_tree.hpp"

using namespace zelk::bridge;
using namespace zelk::bridge::protected_files;
using namespace zelk::test;

namespace {

// tree/root holding zelkd, bin/zelk-cli and lib/node/addon.node.
struct Tree {
  // Must stay declared before root, whose initializer reads it: members are initialized in
  // declaration order.
  PrivateTree tree;
  std::filesystem::path root;
  Tree() : root(tree / "root") {
    make_dir(root, 0755);
    make_dir(root / "bin", 0755);
    make_dir(root / "lib", 0755);
    make_dir(root / "lib" / "node", 0755);
    // The sizes and modes matter later: "cli" is the 3 bytes with mode 0755 that the stamp test
    // expects.
    write_file(root / "zelkd", "daemon", 0755);
    write_file(root / "bin" / "zelk-cli", "cli", 0755);
    write_file(root / "lib" / "node" / "addon.node", "addon", 0644);
  }
  // Opens the root and all three files, so the namespace check has no unopened name to find. It
  // throws on failure because ASSERT macros need a function returning void.
  ProtectedPayload open_all() const {
    auto p = ProtectedPayload::open(root.string());
    if (!p) throw std::runtime_error(p.error().debug());
    for (auto m : {"zelkd", "bin/zelk-cli", "lib/node/addon.node"})
      if (auto r = p->open_member(m); !r) throw std::runtime_error(r.error().debug());
    // Moves out of the result; a plain return of *p would ask for a copy.
    return std::move(*p);
  }
};

// Gives the file a new modification time without changing its content.
void touch(const std::filesystem::path& p) {
  // The first entry is the access time, set to now; the second is the modification time, fixed at
  // 1234567 seconds after the epoch. A file the test has just written cannot already carry that
  // time, so the stamp is sure to differ.
  struct timespec times[2] = {{0, UTIME_NOW}, {1234567, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

TEST(PayloadTree, OpenRefusesPathsThatAreNotAnExactRoot) {
  Tree t;
  // Several of these spellings lead to a directory that exists, such as root/../root, so the
  // refusal comes from how the path is written and not from what it reaches.
  for (std::string path : {std::string("/"), std::string("relative/root"), t.root.string() + "/",
                           t.root.string() + "/../root", t.root.string() + "//bin", t.root.string() + "/./bin"}) {
    auto p = ProtectedPayload::open(path);
    ASSERT_FALSE(p) << path;
    expect_unprotected(p.error());
  }
  // The explicit length 4 keeps the NUL and the b after it; without it the string would end at
  // "/a" and no NUL would be tested.
  auto nul = ProtectedPayload::open(t.root.string() + std::string("/a\0b", 4));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().is(ErrorKind::InvalidInput, "NUL in path"));
  // The same root, spelled plainly, opens, which shows that the tree was not the cause of the
  // refusals above.
  EXPECT_TRUE(ProtectedPayload::open(t.root.string()));
}

TEST(PayloadTree, OpenRefusesUnsafeLevels) {
  // /tmp itself is world-writable and sticky.
  auto tmp = ProtectedPayload::open("/tmp");
  ASSERT_FALSE(tmp);
  expect_unprotected(tmp.error());

  struct Case {
    const char* name;
    void (*arrange)(const Tree&);
  };
  const Case cases[] = {
      {"group-writable ancestor", [](const Tree& t) { set_mode(t.tree.path(), 0775); }},
      {"sticky root", [](const Tree& t) { set_mode(t.root, 01755); }},
      {"set-group-id root", [](const Tree& t) { set_mode(t.root, 02755); }},
      {"root of another owner", [](const Tree& t) { set_owner(t.root, kOtherUid); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so one case's mode or owner cannot cause the next one's refusal.
    Tree t;
    c.arrange(t);
    auto p = ProtectedPayload::open(t.root.string());
    ASSERT_FALSE(p);
    expect_unprotected(p.error());
  }

  Tree t;
  // The target is relative to the link's own directory, so the link leads to a root that would
  // open by its real name. Following it is what is refused, with the system's ENOTDIR.
  ASSERT_EQ(::symlink("root", (t.tree / "link").c_str()), 0);
  auto linked = ProtectedPayload::open((t.tree / "link").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().os_error(), ENOTDIR);
  auto missing = ProtectedPayload::open((t.tree / "absent").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST(PayloadTree, MembersAndTheirPaths) {
  Tree t;
  auto p = ProtectedPayload::open(t.root.string()).value();
  ASSERT_TRUE(p.open_member("bin/zelk-cli"));
  ASSERT_TRUE(p.open_member("bin/zelk-cli"));  // a second time does nothing
  EXPECT_TRUE(p.assert_directory_locator("bin"));
  EXPECT_TRUE(p.member("bin/zelk-cli"));

  // Spelling counts here too: ../root/zelkd would lead back to a real file but is refused.
  for (std::string_view bad : {"", "/bin/zelk-cli", "bin//zelk-cli", "bin/./zelk-cli", "bin/", "../root/zelkd", "."}) {
    SCOPED_TRACE(bad);
    auto r = p.open_member(bad);
    ASSERT_FALSE(r);
    expect_unprotected(r.error());
  }
  // zelkd is on disk but was not opened through this payload, so there is nothing recorded to
  // answer from.
  for (auto r : {p.member("zelkd").error(), p.file_stamp("zelkd").error(), p.file_id("zelkd").error()})
    expect_unprotected(r);

  auto missing = p.open_member("bin/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  // file_stamp reads the file's present state, recorded_stamp returns what was noted at opening;
  // they agree while the file is unchanged.
  auto stamp = p.file_stamp("bin/zelk-cli").value();
  EXPECT_EQ(stamp, p.recorded_stamp("bin/zelk-cli").value());
  EXPECT_EQ(stamp.size, 3u);
  EXPECT_EQ(stamp.permissions, 0755);
  struct stat st {};
  ASSERT_EQ(::stat((t.root / "bin/zelk-cli").c_str(), &st), 0);
  EXPECT_EQ(p.file_id("bin/zelk-cli").value(), (FileId{st.st_dev, st.st_ino}));

  // A later change to the open file shows in its fresh stamp.
  ASSERT_EQ(::chmod((t.root / "bin/zelk-cli").c_str(), 0775), 0);
  // Mode 0775 adds group write, so even asking for the stamp or the id of a file opened earlier
  // now fails.
  expect_unprotected(p.file_stamp("bin/zelk-cli").error());
  expect_unprotected(p.file_id("bin/zelk-cli").error());
}

TEST(PayloadTree, RefusesMembersThatAreNotPlainPrivateFiles) {
  struct Case {
    const char* name;
    void (*arrange)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"two links", [](const std::filesystem::path& p) { ASSERT_EQ(::link(p.c_str(), (p.string() + "2").c_str()), 0); }},
      {"set-user-id", [](const std::filesystem::path& p) { set_mode(p, 04755); }},
      {"group-writable", [](const std::filesystem::path& p) { set_mode(p, 0775); }},
      {"another owner", [](const std::filesystem::path& p) { set_owner(p, kOtherUid); }},
      {"a fifo",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         make_fifo(p, 0644);
       }},
      {"a directory",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         make_dir(p, 0755);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    c.arrange(t.root / "zelkd");
    // The fault sits on the member alone, so opening the root must still succeed; value() throws
    // if it does not.
    auto p = ProtectedPayload::open(t.root.string()).value();
    // Opening a fifo for reading can block until a writer appears. Running the call on another
    // thread lets the test require an answer within ten seconds.
    auto opened = std::async(std::launch::async, [&] { return p.open_member("zelkd"); });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = opened.get();
    ASSERT_FALSE(r);
    expect_unprotected(r.error());
  }

  Tree t;
  std::filesystem::remove(t.root / "zelkd");
  // The link leads to an acceptable file, so it is the link itself that is refused. A linked
  // member gives ELOOP, where a linked root gives ENOTDIR.
  ASSERT_EQ(::symlink("bin/zelk-cli", (t.root / "zelkd").c_str()), 0);
  auto p = ProtectedPayload::open(t.root.string()).value();
  auto linked = p.open_member("zelkd");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().os_error(), ELOOP);
}

TEST(PayloadTree, NamespaceHoldsExactlyTheOpenedNames) {
  Tree t;
  auto p = t.open_all();
  EXPECT_TRUE(p.assert_namespace());

  // A name that was in the root all along but never opened.
  Tree extra;
  // Written before opening, so the root's recorded stamp already includes it and comparing the
  // listing with the opened names is what finds it.
  write_file(extra.root / "x", "", 0644);
  auto q = extra.open_all();
  auto failed = q.assert_namespace_naming();
  ASSERT_FALSE(failed);
  expect_unprotected(failed.error().error);
  EXPECT_EQ(failed.error().difference, (NamespaceDifference{NamespaceDifference::Kind::Unexpected, "x"}));

  // An opened directory whose contents were not all opened.
  Tree partial;
  auto r = ProtectedPayload::open(partial.root.string()).value();
  for (auto m : {"zelkd", "bin/zelk-cli"}) ASSERT_TRUE(r.open_member(m));
  // Opening a directory does not open its files: addon.node stays unclaimed and is reported, by
  // its bare name without the directory.
  ASSERT_TRUE(r.open_directory("lib/node"));
  auto lib = r.assert_namespace_naming();
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().difference, (NamespaceDifference{NamespaceDifference::Kind::Unexpected, "addon.node"}));
}

TEST(PayloadTree, WalkOnSeveralThreadsFindsWhatTheWalkOneByOneFinds) {
  // Trees with one or more faults: whichever check meets a fault first in the order of the walk
  // one by one (listings, then directories, then members) is the one reported on several threads.
  using K = NamespaceDifference::Kind;
  struct Case {
    const char* name;
    // A stray name has to be planted here: added after opening, it would change the directory's
    // stamp and be reported without a name.
    void (*before)(const Tree&);  // before the tree is opened
    void (*after)(const Tree&);   // after
    bool passes;
    std::optional<NamespaceDifference> difference;
  };
  const auto none = [](const Tree&) {};
  const Case cases[] = {
      {"as opened", none, none, true, std::nullopt},
      {"stray name in lib/node", [](const Tree& t) { write_file(t.root / "lib/node/x", "", 0644); }, none, false,
       NamespaceDifference{K::Unexpected, "x"}},
      {"stray names in bin and lib/node",
       [](const Tree& t) {
         // Both names are stray, yet y is expected: the listing of bin is compared before that of
         // lib/node, whichever file was created first.
         write_file(t.root / "lib/node/x", "", 0644);
         write_file(t.root / "bin/y", "", 0644);
       },
       none, false, NamespaceDifference{K::Unexpected, "y"}},
      {"member touched and a stray name later", [](const Tree& t) { write_file(t.root / "lib/node/x", "", 0644); },
       [](const Tree& t) { touch(t.root / "bin/zelk-cli"); }, false, NamespaceDifference{K::Unexpected, "x"}},
      {"member touched", none, [](const Tree& t) { touch(t.root / "lib/node/addon.node"); }, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // One thread gives the reference order; four must report the same fault, not whichever a
    // thread happens to meet first.
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      Tree t;
      c.before(t);
      auto q = ProtectedPayload::open(t.root.string()).value();
      for (auto m : {"zelkd", "bin/zelk-cli", "lib/node/addon.node"}) ASSERT_TRUE(q.open_member(m));
      c.after(t);
      auto r = q.assert_namespace_naming(threads);
      ASSERT_EQ(r.has_value(), c.passes);
      if (!r) {
        expect_unprotected(r.error().error);
        // An empty difference is compared too: a touched member must be refused without any name
        // being blamed.
        EXPECT_EQ(r.error().difference, c.difference);
      }
    }
  }
}

TEST(PayloadTree, ChangesAfterOpeningAreNoticed) {
  struct Case {
    const char* name;
    void (*change)(const Tree&);
  };
  const Case cases[] = {
      {"file added", [](const Tree& t) { write_file(t.root / "bin" / "new", "", 0644); }},
      {"file removed", [](const Tree& t) { std::filesystem::remove(t.root / "lib/node/addon.node"); }},
      {"file touched", [](const Tree& t) { touch(t.root / "zelkd"); }},
      {"directory renamed", [](const Tree& t) { std::filesystem::rename(t.root / "lib", t.root / "lib2"); }},
      {"file replaced by equal content",
       [](const Tree& t) {
         // Same name, bytes and mode, but a different inode, so comparing content would not notice
         // the swap.
         write_file(t.root / "zelkd.new", "daemon", 0755);
         std::filesystem::rename(t.root / "zelkd.new", t.root / "zelkd");
       }},
      {"root moved away",
       [](const Tree& t) {
         std::filesystem::rename(t.root, t.tree / "elsewhere");
         make_dir(t.root, 0755);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    auto p = t.open_all();
    // Proves the tree passes before the change, so the refusal below can be put down to the
    // change.
    ASSERT_TRUE(p.assert_namespace());
    c.change(t);
    auto r = p.assert_namespace_naming();
    ASSERT_FALSE(r);
    // The directory stamps change with the listing, so none of these is reported as a name.
    EXPECT_FALSE(r.error().difference);
  }
}

TEST(PayloadTree, DifferenceBetweenNameSets) {
  using K = NamespaceDifference::Kind;
  std::set<std::string> expected{"a", "c", "e"};
  // b is unexpected and sorts before c, yet the missing c is reported: missing names go first.
  EXPECT_EQ(NamespaceDifference::between({"a", "b", "e"}, expected), (NamespaceDifference{K::Missing, "c"}));
  // Of the two extra names, b and d, the smaller is reported, although it is written last.
  EXPECT_EQ(NamespaceDifference::between({"a", "c", "d", "e", "b"}, expected), (NamespaceDifference{K::Unexpected, "b"}));
  EXPECT_EQ(NamespaceDifference::between(expected, expected), std::nullopt);
  // The byte 0xff is not valid UTF-8; the name must come back unaltered.
  EXPECT_EQ(NamespaceDifference::between({"\xff", "a", "c", "e"}, expected), (NamespaceDifference{K::Unexpected, "\xff"}));
}

TEST(PayloadTree, LocatorsReproveTheHeldPaths) {
  Tree t;
  auto p = t.open_all();
  EXPECT_TRUE(p.assert_directory_locator("lib/node"));
  EXPECT_TRUE(p.assert_image_locator("zelkd"));
  // An opened member in a subdirectory is not accepted as an image, nor is a directory; share was
  // never opened.
  expect_unprotected(p.assert_image_locator("bin/zelk-cli").error());
  expect_unprotected(p.assert_image_locator("bin").error());
  expect_unprotected(p.assert_directory_locator("share").error());

  // The image replaced on disk by another file of that name.
  write_file(t.root / "zelkd.new", "daemon", 0755);
  std::filesystem::rename(t.root / "zelkd.new", t.root / "zelkd");
  expect_unprotected(p.assert_image_locator("zelkd").error());

  // A directory swapped for a copy.
  std::filesystem::rename(t.root / "lib" / "node", t.root / "lib" / "old");
  // The new directory has the old name and mode but another inode. lib keeps its inode, but the
  // rename and the creation changed its modification time, and it is refused as well.
  make_dir(t.root / "lib" / "node", 0755);
  expect_unprotected(p.assert_directory_locator("lib/node").error());
  EXPECT_EQ(p.assert_directory_locator("lib").error().kind(), ErrorKind::PermissionDenied);

  // The root put behind a link.
  Tree u;
  // A second tree, since the first no longer matches what was opened. Behind the link lie the very
  // same files, yet all three checks stop at the link with ENOTDIR.
  auto q = u.open_all();
  std::filesystem::rename(u.root, u.tree / "real");
  ASSERT_EQ(::symlink("real", u.root.c_str()), 0);
  EXPECT_EQ(q.assert_image_locator("zelkd").error().os_error(), ENOTDIR);
  EXPECT_EQ(q.assert_directory_locator("bin").error().os_error(), ENOTDIR);
  EXPECT_EQ(q.assert_namespace().error().os_error(), ENOTDIR);
}
