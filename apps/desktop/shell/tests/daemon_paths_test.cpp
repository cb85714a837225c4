// The daemon's files in the data folder, the loopback rule and making the data folder private,
// on real folders of the build tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "daemon/paths.hpp"
#include "support/scratch.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::daemon {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using test_support::write_file;

// lstat looks at the path itself, so a link would report its own mode and not its target's. The
// mask drops the file type but keeps the sticky and set-id bits, which the 01777 check further
// down relies on. If lstat fails, the expectation is recorded and 0 comes back, since st starts
// zeroed.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Flattens the three outcomes of read_token into one string: a failure gets the prefix "error: ",
// an absent token becomes "none", and otherwise the token itself is returned. One plain string
// lets a test compare all outcomes alike, and lets a forked child send its result through a pipe.
std::string token_text(const fs::path& home) {
  auto read = read_token(home);
  if (!read) return "error: " + read.error();
  if (!*read) return "none";
  return std::string((*read)->view());
}

TEST(DaemonPidFile, ReadsTheFormsTheDaemonWrites) {
  ScratchDir dir("pid");
  struct Case {
    const char* content;
    // nullopt means the content must be refused as a whole; no field of a bad file is used.
    std::optional<paths::PidFile> expected;
  };
  const std::vector<Case> cases = {
      {R"({"pid":4242,"port":27100})", paths::PidFile{4242, 27100, "127.0.0.1", std::nullopt}},
      {" {\"pid\":4242,\"port\":27100,\"host\":\"  \",\"version\":null}\n", paths::PidFile{4242, 27100, "127.0.0.1", std::nullopt}},
      {R"({"pid":1,"port":2,"host":"[::1]","version":"1.2.3","started_at":{"x":[1,2]}})", paths::PidFile{1, 2, "[::1]", "1.2.3"}},
      {R"([4242,27100])", paths::PidFile{4242, 27100, "127.0.0.1", std::nullopt}},
      {R"([4242,27100," ::1 ","9"])", paths::PidFile{4242, 27100, "::1", "9"}},
      {R"([4242])", std::nullopt},
      {R"([1,2,"127.0.0.1",null,5])", std::nullopt},
      {R"({"pid":4242,"port":0})", std::nullopt},
      {R"({"pid":4242,"port":65536})", std::nullopt},
      {R"({"pid":-1,"port":27100})", std::nullopt},
      {R"({"pid":1,"pid":2,"port":27100})", std::nullopt},
      {R"({"pid":1,"port":27100,"host":"0.0.0.0"})", std::nullopt},
      {R"({"pid":1,"port":27100,"host":"example.com"})", std::nullopt},
      {R"({"pid":1,"port":27100,"host":7})", std::nullopt},
      {R"({"pid":1,"port":27100} x)", std::nullopt},
      {R"("pid")", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dir / "zelkd.pid", c.content);
    EXPECT_EQ(paths::read_pid_file(dir.path()), c.expected) << c.content;
    EXPECT_TRUE(fs::exists(dir / "zelkd.pid")) << "an invalid file stays in place: " << c.content;
  }
}

TEST(DaemonPidFile, AStaleFileIsRemovedWithAnInfoLine) {
  ScratchDir dir("pid-stale");
  // A pid that cannot be running: above the kernel's pid limit.
  write_file(dir / "zelkd.pid", R"({"pid":4194305,"port":27100})");
  // The capture has to exist before the call, because the removal line is logged during it.
  common::log::Capture capture;
  EXPECT_EQ(paths::live_pid_file(dir.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "zelkd.pid"));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"removing stale " + (dir / "zelkd.pid").string() +
                                                         " (pid 4194305 is not running)"});
  // With the file gone, a second call meets the plain missing case and gives the same answer.
  EXPECT_EQ(paths::live_pid_file(dir.path()), std::nullopt);

  // The test's own pid is certain to be running, so the same call must now return the record and
  // leave the file where it is.
  write_file(dir / "zelkd.pid", "{\"pid\":" + std::to_string(::getpid()) + ",\"port\":27100}");
  ASSERT_TRUE(paths::live_pid_file(dir.path()));
  EXPECT_TRUE(fs::exists(dir / "zelkd.pid"));
}

TEST(DaemonPidFile, ALinkOrAFifoIsNoPidFileAndNeverBlocks) {
  ScratchDir dir("pid-careful");
  // The link's target is a well-formed record, so the refusal below can only come from the link
  // and not from the content.
  write_file(dir / "real", R"({"pid":1,"port":2})");
  fs::create_symlink(dir / "real", dir / "zelkd.pid");
  EXPECT_EQ(paths::read_pid_file(dir.path()), std::nullopt);
  fs::remove(dir / "zelkd.pid");
  // Opening a fifo for reading normally waits for a writer, and none ever comes here. A reader
  // that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "zelkd.pid").c_str(), 0600), 0);
  EXPECT_EQ(paths::read_pid_file(dir.path()), std::nullopt);
}

TEST(DaemonLoopback, HostRule) {
  for (const char* yes : {"localhost", "LOCALHOST", "[localhost]", " 127.255.0.1 ", "::1", "[::1]", "::ffff:127.0.0.1"})
    EXPECT_TRUE(paths::is_loopback_host(yes)) << yes;
  for (const char* no : {"localhost.", "localhost:80", "[::1", "128.0.0.1", "::ffff:10.0.0.1", "", "0.0.0.0",
                         "127.1", "example.com"})
    EXPECT_FALSE(paths::is_loopback_host(no)) << no;
}

TEST(DaemonToken, TrimmedBlankOrMissing) {
  ScratchDir dir("token");
  EXPECT_EQ(token_text(dir.path()), "none");
  // A missing folder counts as no token, just like a missing file; neither is an error. A file
  // holding only blanks gives the same answer below.
  EXPECT_EQ(token_text(dir / "not" / "there"), "none");
  write_file(dir / "zelkd.token", "abc123\n");
  EXPECT_EQ(token_text(dir.path()), "abc123");
  write_file(dir / "zelkd.token", " \t\n");
  EXPECT_EQ(token_text(dir.path()), "none");
  EXPECT_EQ(missing_token_text(dir.path()), "token file " + (dir / "zelkd.token").string() + " is missing or empty");
}

// What a data folder others can write may hold in place of the token: every one is refused at
// once with its kind, none is followed, none blocks the caller.
TEST(DaemonToken, CarefulReadRefusals) {
  ScratchDir dir("token-careful");
  // Builds the full error text around the one part that differs between the cases, the kind in
  // parentheses.
  auto text_for = [&](std::string_view kind) {
    return "error: token file " + (dir / "zelkd.token").string() + " could not be read (" + std::string(kind) +
           "); it exists or its folder cannot be reached";
  };
  const fs::path token = dir / "zelkd.token";

  // /dev/zero never reaches an end, so following this link would supply bytes without limit. The
  // refusal has to come from the link itself.
  fs::create_symlink("/dev/zero", token);
  EXPECT_EQ(token_text(dir.path()), text_for("FilesystemLoop"));
  fs::remove(token);
  fs::create_symlink(dir / "nowhere", token);  // dangling: not simply absent
  EXPECT_EQ(token_text(dir.path()), text_for("FilesystemLoop"));
  fs::remove(token);

  ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
  EXPECT_EQ(token_text(dir.path()), text_for("InvalidInput"));
  fs::remove(token);

  // The limit is inclusive: 16385 bytes are one too many, while 16384 are read and returned whole.
  write_file(token, std::string(16385, 'a'));
  EXPECT_EQ(token_text(dir.path()), text_for("FileTooLarge"));
  write_file(token, std::string(16384, 'a'));
  EXPECT_EQ(token_text(dir.path()), std::string(16384, 'a'));

  // The byte 0xff occurs in no valid UTF-8 text, so the content is refused rather than repaired or
  // cut short.
  write_file(token, "abc\xff");
  EXPECT_EQ(token_text(dir.path()), text_for("InvalidData"));

  write_file(token, "abc");
  // Giving a file away needs root, and root could still read it. The PermissionDenied expected
  // next therefore comes from a check of the owner, not from the kernel refusing the open.
  ASSERT_EQ(::chown(token.c_str(), 65534, 65534), 0);
  EXPECT_EQ(token_text(dir.path()), text_for("PermissionDenied"));
}

// Waits until the file's last change lies far enough back for a reader to keep what it read.
void let_settle(const fs::path& file) {
  struct stat st{};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  // The change time is used because programs cannot set it back as they can the modification time.
  // Its seconds and nanoseconds are joined into one wall clock point: a change at 10.250 s lets
  // the loop end once the clock reaches 10.550 s.
  const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec)) +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.st_ctim.tv_nsec));
  while (std::chrono::system_clock::now() < changed + std::chrono::milliseconds(300))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The reader that keeps the token it read never hands out one the file no longer holds: a
// rewrite in place of the same length, a file replaced, a link or a foreign owner put in its
// place, the file removed, another data folder.
TEST(DaemonToken, KeptTokenFollowsEveryChangeOfTheFile) {
  ScratchDir dir("token-kept");
  ScratchDir other("token-kept-other");
  const fs::path token = dir / "zelkd.token";
  // One reader serves every step below, so whatever it kept from an earlier read is put to the
  // test by each later change.
  TokenReader reader;
  auto text = [&](const fs::path& home) {
    auto read = reader.read(home);
    if (!read) return "error: " + read.error();
    if (!*read) return std::string("none");
    return std::string((*read)->view());
  };
  write_file(token, "aaaa\n");
  let_settle(token);
  EXPECT_EQ(text(dir.path()), "aaaa");
  EXPECT_EQ(text(dir.path()), "aaaa");
  // Same inode, same size: only the times tell, and these two writes may fall in one clock tick.
  write_file(token, "bbbb\n");
  EXPECT_EQ(text(dir.path()), "bbbb");
  write_file(token, "cccc\n");
  EXPECT_EQ(text(dir.path()), "cccc");
  let_settle(token);
  EXPECT_EQ(text(dir.path()), "cccc");

  // Reading another folder and then coming back must give each folder its own token, so a kept
  // token may only answer for the folder it was read from.
  write_file(other / "zelkd.token", "other");
  EXPECT_EQ(text(other.path()), "other");
  EXPECT_EQ(text(dir.path()), "cccc");

  write_file(dir / "next", "dddd");
  // The rename puts a different inode under the old name, in one step and without the name ever
  // being absent.
  fs::rename(dir / "next", token);
  EXPECT_EQ(text(dir.path()), "dddd");
  let_settle(token);
  EXPECT_EQ(text(dir.path()), "dddd");

  fs::remove(token);
  // The link leads to a readable token, so following it would give "other", and relying on the
  // kept one would give "dddd". Both are wrong; the link must be refused.
  fs::create_symlink(other / "zelkd.token", token);
  EXPECT_EQ(text(dir.path()), "error: token file " + token.string() +
                                  " could not be read (FilesystemLoop); it exists or its folder cannot be reached");
  fs::remove(token);
  EXPECT_EQ(text(dir.path()), "none");

  write_file(token, "eeee");
  let_settle(token);
  EXPECT_EQ(text(dir.path()), "eeee");
  // Only the owner changes; the content and its length stay as they were when "eeee" was read. The
  // reader must still notice and stop handing out the kept token.
  ASSERT_EQ(::chown(token.c_str(), 65534, 65534), 0);
  EXPECT_EQ(text(dir.path()), "error: token file " + token.string() +
                                  " could not be read (PermissionDenied); it exists or its folder cannot be reached");
}

// A user who may not read the file gets PermissionDenied (run as another uid: root reads
// anything).
TEST(DaemonToken, UnreadableForThisUserIsPermissionDenied) {
  ScratchDir dir("token-uid");
  write_file(dir / "zelkd.token", "abc");
  ::chmod((dir / "zelkd.token").c_str(), 0600);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // Dropping the uid cannot be undone, so it happens in a child. The child makes no test
  // assertions; it writes its text into the pipe and leaves by _exit, which runs no destructors,
  // so its copy of dir is never destroyed.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Exit code 2 tells the parent that the drop failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string text = token_text(dir.path());
    (void)::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which arrives only because the parent closed its own write end first.
  // Draining the pipe before waitpid also means the child can never be stuck on a full pipe while
  // the parent waits for it.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not drop to another uid";
  EXPECT_EQ(got, "error: token file " + (dir / "zelkd.token").string() +
                     " could not be read (PermissionDenied); it exists or its folder cannot be reached");
}

// HOME belongs to the whole process and each of these tests changes it, so the fixture saves it
// first and puts it back afterwards, even when an assertion ends the test early.
class SecureHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because a later setenv may invalidate the pointer getenv
    // returned.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::umask(saved_umask_ = ::umask(0));
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  // nullopt means HOME was not set at all, in which case it is unset again rather than left as an
  // empty string.
  std::optional<std::string> saved_home_;
  // The umask can only be read by setting it, so SetUp sets 0 and at once restores the old value,
  // keeping it here for working out expected modes.
  mode_t saved_umask_ = 022;
};

TEST_F(SecureHome, CreatesMissingLevelsPrivately) {
  ScratchDir dir("secure-create");
  ::setenv("HOME", dir.path().c_str(), 1);
  const fs::path folder = dir / "a" / "b" / "c";
  ASSERT_TRUE(secure_home(folder));
  // New folders are subject to the umask: 022 leaves 0700 as it is, while 0100 would give 0600.
  for (const auto& p : {dir / "a", dir / "a" / "b", folder}) EXPECT_EQ(mode_of(p), 0700u & ~saved_umask_) << p;
}

TEST_F(SecureHome, TightensOwnedAncestorsInsideHomeAndTheFolderUnlessRegistered) {
  ScratchDir dir("secure-modes");
  // The home folder sits inside the scratch folder, so the chain has an ancestor beyond HOME whose
  // mode must survive.
  const fs::path home = dir / "home";
  const fs::path parent = home / "share";
  const fs::path folder = parent / "zelk";
  fs::create_directories(folder);
  ::chmod(dir.path().c_str(), 0777);  // outside the home folder: never changed
  ::chmod(home.c_str(), 0775);
  ::chmod(parent.c_str(), 0777);
  ::chmod(folder.c_str(), 0777);
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(secure_home(folder));
  // Ancestors lose only write access for group and others: 0777 and 0775 both become 0755. The
  // data folder itself loses all access for them and ends at 0700.
  EXPECT_EQ(mode_of(parent), 0755u);
  EXPECT_EQ(mode_of(home), 0755u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0777u);

  // A registered runtime home keeps its mode; a sticky ancestor is left alone.
  ::chmod(folder.c_str(), 0777);
  ::chmod(parent.c_str(), 01777);
  // The record's presence is enough here, even with an empty object as its content, to keep the
  // folder at 0777.
  write_file(folder / "local" / "runtime.json", "{}");
  ASSERT_TRUE(secure_home(folder));
  EXPECT_EQ(mode_of(folder), 0777u);
  EXPECT_EQ(mode_of(parent), 01777u);
  ::chmod(dir.path().c_str(), 0700);
}

TEST_F(SecureHome, OutsideTheHomeFolderOnlyTheFolderItselfAndAForeignFolderUntouched) {
  ScratchDir dir("secure-outside");
  const fs::path parent = dir / "open";
  const fs::path folder = parent / "zelk";
  fs::create_directories(folder);
  ::chmod(parent.c_str(), 0777);
  ::chmod(folder.c_str(), 0777);
  ::setenv("HOME", (dir / "elsewhere").c_str(), 1);
  ASSERT_TRUE(secure_home(folder));
  EXPECT_EQ(mode_of(parent), 0777u);
  EXPECT_EQ(mode_of(folder), 0700u);

  ::chmod(folder.c_str(), 0777);
  // A folder owned by another user is left at 0777, and the call still reports success rather than
  // an error.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(secure_home(folder));
  EXPECT_EQ(mode_of(folder), 0777u);
  ::chmod(parent.c_str(), 0700);
}

TEST_F(SecureHome, AFileInTheWayIsTheError) {
  ScratchDir dir("secure-file");
  ::setenv("HOME", dir.path().c_str(), 1);
  write_file(dir / "taken", "x");
  // A regular file stands where a parent folder is needed, so the level below cannot be created
  // and the system's own ENOTDIR must reach the caller.
  auto secured = secure_home(dir / "taken" / "zelk");
  ASSERT_FALSE(secured);
  EXPECT_EQ(secured.error().value(), ENOTDIR);
}

}  // namespace
}  // namespace zelk::desktop::daemon
