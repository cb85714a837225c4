/*
 * Checks that a witness ties a running executable to the file it was started from, and refuses a
 * copy or a changed file. The path from own_image serves both as the payload member under test and
 * as the source of copies. A witness is captured from an opened member, then asked again through
 * assert_current with the same descriptor or another. The modification case spans two processes:
 * ModifiedImageIsNoticed executes a copy, whose run of ChildImageTouchedAfterCapture reports back
 * through its exit status.
 */
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/payload/installed_image_witness.hpp"
#include "core/payload/protected_payload.hpp"
#include "support/private_tree.hpp"

using namespace zelk::bridge;
using namespace zelk::bridge::protected_files;
using namespace zelk::test;

namespace {

constexpr const char* kRootVariable = "ZELK_WITNESS_INSTALL_ROOT";

std::filesystem::path own_image() { return std::filesystem::read_symlink("/proc/self/exe"); }

// copy_file without options throws if the target exists, so the path must be new. The mode is set
// afterwards so that execv can start the copy whatever the source's mode was.
void install_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to);
  set_mode(to, 0755);
}

}  // namespace

TEST(PayloadWitness, StandInSnapshotReadsThisProcess) {
  auto snap = proc::ProcessSnapshot::capture();
  ASSERT_TRUE(snap) << snap.error().debug();
  EXPECT_EQ(snap->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(snap->boot_id.size(), 36u);
  EXPECT_FALSE(snap->start_ticks.empty());

  // The start time is field 22. The state and the numbers 1 to 18 are fields 3 to 21, so 777 is
  // the one wanted. The first name contains a closing parenthesis, so the name has to end at the
  // last one. The others fail for a zero, a leading zero, a missing field and a pid other than 42.
  const std::pair<std::string, bool> stats[] = {
      {"42 (a) b) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 20", true},
      {"42 (name) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 0 20", false},
      {"42 (name) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 007 20", false},
      {"42 (name) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", false},
      {"43 (name) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 20", false},
  };
  for (const auto& [line, ok] : stats) {
    auto r = proc::parse_proc_stat(line, 42);
    EXPECT_EQ(r.has_value(), ok) << line;
    if (r) EXPECT_EQ(*r, "777");
    else EXPECT_TRUE(r.error().is(ErrorKind::InvalidData, "invalid proc stat"));
  }
}

TEST(PayloadWitness, BindsTheRunningImageToItsInstalledFile) {
  // The test program itself, opened as a member of the tree it was built in.
  auto image = own_image();
  auto payload = ProtectedPayload::open(image.parent_path().string());
  ASSERT_TRUE(payload) << payload.error().debug();
  ASSERT_TRUE(payload->open_member(image.filename().string()));
  auto member = payload->member(image.filename().string()).value();
  auto witness = InstalledImageWitness::capture(member);
  ASSERT_TRUE(witness) << witness.error().debug();
  EXPECT_TRUE(witness->assert_current(member));
  EXPECT_TRUE(payload->assert_image_locator(image.filename().string()));

  // An exact copy is another file: not the image this process runs.
  PrivateTree tree;
  install_copy(image, tree / "copy");
  auto copy = ProtectedPayload::open(tree.str()).value();
  ASSERT_TRUE(copy.open_member("copy"));
  auto other = InstalledImageWitness::capture(copy.member("copy").value());
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrorKind::PermissionDenied, "current image is not the signed leaf"));
  // The witness is bound to its own file, not to any file handed in later.
  auto wrong = witness->assert_current(copy.member("copy").value());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(ErrorKind::PermissionDenied, "installed image changed"));
}

// Runs in a child started from a copy of this program placed in its own install tree, so that
// the child can change its own image without touching the build.
TEST(PayloadWitness, ChildImageTouchedAfterCapture) {
  const char* root = std::getenv(kRootVariable);
  if (root == nullptr) GTEST_SKIP() << "only run by ModifiedImageIsNoticed";
  auto payload = ProtectedPayload::open(root).value();
  ASSERT_TRUE(payload.open_member("zelkd"));
  int member = payload.member("zelkd").value();
  auto witness = InstalledImageWitness::capture(member);
  ASSERT_TRUE(witness) << witness.error().debug();
  // Passing here first shows that the later failure comes from the timestamp change.
  ASSERT_TRUE(witness->assert_current(member));

  // UTIME_OMIT keeps the access time; the modification time becomes 1234567 seconds after the
  // epoch. The bytes do not change, so comparing content alone would miss this.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
  ASSERT_EQ(::futimens(member, times), 0);
  auto r = witness->assert_current(member);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::PermissionDenied, "installed image changed"));
  EXPECT_FALSE(payload.assert_image_locator("zelkd"));
}

TEST(PayloadWitness, ModifiedImageIsNoticed) {
  PrivateTree tree;
  make_dir(tree / "install", 0755);
  install_copy(own_image(), tree / "install" / "zelkd");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kRootVariable, (tree / "install").c_str(), 1);
    std::string program = (tree / "install" / "zelkd").string();
    // Without the filter the child would also run ModifiedImageIsNoticed and start yet another
    // child, without end.
    std::string filter = "--gtest_filter=PayloadWitness.ChildImageTouchedAfterCapture";
    char* argv[] = {program.data(), filter.data(), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  // The child's assertions reach this process only as an exit status: gtest returns nonzero when a
  // test fails, and 127 means execv itself failed.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
