/*
 * Checks which paths a scope lets through once files and folders have been granted. Each test
 * makes its own folder with scratch, starts from an empty FsScope, grants through allow_file or
 * allow_directory and asks is_allowed. Paths are judged by where they lead, with ".." and symbolic
 * links resolved, not by how they are spelled.
 */
#include "zelk/webshell/fs_scope.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace zelk::webshell {
namespace {

namespace fs = std::filesystem;

// A private folder under the build tree (never /tmp).
fs::path scratch(const std::string& name) {
  const char* build = std::getenv("ZELK_TEST_BUILD_DIR");
  fs::path dir = fs::path(build ? build : ZELK_TEST_BUILD_DIR) / "test-scratch" / ("fs-scope-" + name);
  // Clears what an earlier run left. Two tests must not share a name, or one would wipe the
  // other's files.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(FsScope, StartsEmptyAndAllowsOnlyWhatWasPicked) {
  const auto dir = scratch("files");
  FsScope scope;
  EXPECT_FALSE(scope.is_allowed(dir / "a.txt"));
  scope.allow_file(dir / "a.txt");
  EXPECT_TRUE(scope.is_allowed(dir / "a.txt"));
  // Neither x nor a.txt exists; the path is still reduced to the granted one.
  EXPECT_TRUE(scope.is_allowed(dir / "x" / ".." / "a.txt"));
  EXPECT_FALSE(scope.is_allowed(dir / "a.txt2"));
  EXPECT_FALSE(scope.is_allowed(dir / "b.txt"));
  EXPECT_FALSE(scope.is_allowed("a.txt")) << "relative paths are never inside";
}

TEST(FsScope, FoldersAllowTheirEntriesOrEveryLevelBelow) {
  const auto dir = scratch("folders");
  fs::create_directories(dir / "flat" / "sub");
  fs::create_directories(dir / "deep" / "sub");
  FsScope scope;
  // false reaches the folder and its direct entries, true every level below; patterns() shows this
  // as "*" and "**".
  scope.allow_directory(dir / "flat", false);
  scope.allow_directory(dir / "deep", true);
  EXPECT_TRUE(scope.is_allowed(dir / "flat"));
  EXPECT_TRUE(scope.is_allowed(dir / "flat" / "a.txt"));
  EXPECT_FALSE(scope.is_allowed(dir / "flat" / "sub" / "a.txt"));
  EXPECT_TRUE(scope.is_allowed(dir / "deep" / "sub" / "a" / "b.txt"));
  EXPECT_FALSE(scope.is_allowed(dir / "deeper" / "a.txt")) << "a name sharing the prefix is another folder";
  EXPECT_FALSE(scope.is_allowed(dir / "deep" / ".." / "secret.txt"));
  EXPECT_EQ(scope.patterns(), (std::vector<std::string>{(dir / "flat").string(), (dir / "flat" / "*").string(),
                                                        (dir / "deep").string(), (dir / "deep" / "**").string()}));
}

TEST(FsScope, ASymbolicLinkInsideAPickedFolderCannotLeadOutOfIt) {
  const auto dir = scratch("links");
  fs::create_directories(dir / "picked");
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "secret.txt") << "secret";
  fs::create_directory_symlink(dir / "elsewhere", dir / "picked" / "door");
  fs::create_symlink(dir / "elsewhere" / "secret.txt", dir / "picked" / "file-door");
  FsScope scope;
  scope.allow_directory(dir / "picked", true);
  EXPECT_FALSE(scope.is_allowed(dir / "picked" / "door" / "secret.txt"));
  EXPECT_FALSE(scope.is_allowed(dir / "picked" / "file-door"));
  // A file still to be created is allowed through its folder.
  EXPECT_TRUE(scope.is_allowed(dir / "picked" / "new-file.txt"));
}

}  // namespace
}  // namespace zelk::webshell
