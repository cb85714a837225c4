// Recovery codes and files: the code's canonical form by vectors, file safety by fixtures (links,
// modes, another owner, sizes around the limit, line ends), installation that never overwrites,
// its race between two processes, our own leftover temporary link, and same_file.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "native_sync/recovery_code.hpp"
#include "native_sync/recovery_file.hpp"
#include "support/keyring_session.hpp"
#include "support/scratch.hpp"

namespace zelk::desktop::native_sync {
namespace {

namespace fs = std::filesystem;
// The owner cases pass this number to chown as both user and group. Giving a file away needs
// privilege on Linux, and those cases expect chown to return 0.
constexpr uid_t kOther = 65534;
// 32 bytes are 256 bits. At 5 bits a character that takes 52 characters, written as 13 groups of
// four with 12 hyphens, so a code is 64 characters long.
const std::string kZero = "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA";
// 51 characters carry 255 of the 256 bits, so the last one holds a single data bit and four spare
// zero bits: 1 0000 is 16, the letter Q, and not 7 like the rest.
const std::string kOnes = "7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-777Q";
// The bytes 0, 1, 2 up to 31. The first five bytes give the 5-bit values 0 0 0 16 4 0 24 4, which
// read AAAQ-EAYE, so a mistake in bit or byte order would show here.
const std::string kCount = "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFYY-DENB-WHA5-DYPQ";
const std::string kNotCanonical = "the selected file does not contain a canonical Zelk recovery code";
const std::string kUnsafe = "the selected recovery file has unsafe ownership or permissions";

// Flattens both outcomes into one string, so a table can hold a code or an error text in the same
// field. The "code " prefix keeps a code apart from an error.
std::string result(const std::expected<common::SecretString, std::string>& r) {
  return r ? "code " + std::string(r->view()) : r.error();
}

// A private folder (0700) under the build tree.
struct Folder {
  // Has to stay declared before path, whose initialiser is built from it.
  test_support::ScratchDir dir{"recovery"};
  fs::path path = dir / "files";
  Folder() {
    // A new directory's mode depends on the umask, so the chmod that follows makes it exactly
    // 0700. The folder cases change this mode or the folder's owner to get a refusal.
    fs::create_directories(path);
    ::chmod(path.c_str(), 0700);
  }
  // Writes the content first and sets the mode afterwards, so the mode is exact whatever the
  // umask. The defaults, a 0600 file in a 0700 folder, are what the read tests accept; a case
  // departs from them in one respect.
  fs::path file(std::string_view content, std::string_view name = "zelk-recovery.txt", mode_t mode = 0600) const {
    const fs::path p = path / std::string(name);
    test_support::write_file(p, content);
    ::chmod(p.c_str(), mode);
    return p;
  }
};

std::size_t links_of(const fs::path& p) {
  // Zeroed first, so a path that lstat cannot find reports 0 links. lstat counts the links of the
  // name itself and does not follow a symbolic link.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_nlink;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  // Names that start with a dot are listed too, so a leftover temporary name would appear in the
  // set.
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

TEST(RecoveryCode, VectorsAndTheCanonicalFormOnly) {
  std::array<std::uint8_t, 32> zero{}, ones{}, count{};
  ones.fill(0xff);
  for (int i = 0; i < 32; ++i) count[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(recovery_code_of(zero).view(), kZero);
  EXPECT_EQ(recovery_code_of(ones).view(), kOnes);
  EXPECT_EQ(recovery_code_of(count).view(), kCount);
  // One code takes 32 random bytes. This source yields 0 to 31 for the first code and then has
  // nothing left, so the second call must report an error and not return a weak or partial code.
  auto scripted = common::ScriptedRandom::failing_after(32);
  EXPECT_EQ(generate_recovery_code(scripted)->view(), kCount);
  EXPECT_EQ(generate_recovery_code(scripted).error(), "the operating system could not generate a recovery code");
  auto fresh = generate_recovery_code();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(check_recovery_code(fresh->view()));

  for (const std::string& good : {kZero, kOnes, kCount}) EXPECT_TRUE(check_recovery_code(good)) << good;
  // Each variant below is kCount with one small change. None is repaired: a lower-case letter or a
  // space for a hyphen is refused, not normalised.
  std::string lower = kCount;
  lower[1] = 'a';
  std::string spaced = kCount;
  spaced[4] = ' ';
  // Q is 10000 and R is 10001. They differ only in a spare bit, so both would decode to the same
  // 32 bytes; refusing R leaves one spelling for each key.
  std::string spare_bits = kCount;
  spare_bits.back() = 'R';
  std::string padded = kCount;
  padded.back() = '=';
  // Swapping positions 4 and 5 turns AAAQ-EAYE into AAAQE-AYE. Length and characters stay the
  // same, so only the hyphen positions can give it away.
  std::string shifted = kCount;
  std::swap(shifted[4], shifted[5]);
  // Lengths of 0, 63 and 65 are covered as well. A trailing newline is refused here because
  // removing a line end belongs to the file reader, not to this check.
  for (const std::string& bad : {lower, spaced, spare_bits, padded, shifted, kCount.substr(0, 63), kCount + "A",
                                 kCount + "\n", std::string(), "AAAA" + kCount.substr(4, 60) + "1"}) {
    auto checked = check_recovery_code(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error(), kNotCanonical) << bad;
  }
}

TEST(RecoveryFileRead, ContentsAndLineEnds) {
  struct Case {
    std::string content;
    std::string outcome;
  };
  // One line end, "\n" or "\r\n", may follow the code, and only one is removed. 63 characters and
  // "\n" make 64 bytes, the size of a bare code, so a fitting file size is not enough: what
  // remains after the line end is checked as a code.
  const std::vector<Case> cases = {
      {kCount, "code " + kCount},                // 64 bytes, no line end
      {kCount + "\n", "code " + kCount},         // 65
      {kCount + "\r\n", "code " + kCount},       // 66, the most that is read as a code
      {kCount + "\n\n", kNotCanonical},          // 66 bytes, but 65 characters are left
      {kCount + "\r\n\n", kNotCanonical},        // 67
      {kCount + "\r\n\r\n", kNotCanonical},      // 68
      {kCount.substr(0, 63) + "\n", kNotCanonical},
      {"\xff" + kCount.substr(1) + "\n", kNotCanonical},  // not UTF-8
      {"", kNotCanonical},
  };
  for (const auto& c : cases) {
    Folder folder;
    const fs::path p = folder.file(c.content);
    EXPECT_EQ(result(read_recovery_file(p)), c.outcome) << c.content.size() << " bytes";
    // The same content is read again through an open descriptor, and both routes must give the
    // same answer.
    auto fd = open_recovery_file(p, false);
    ASSERT_TRUE(fd);
    EXPECT_EQ(result(read_recovery_code(fd->get())), c.outcome) << c.content.size() << " bytes";
  }
}

TEST(RecoveryFileRead, UnsafeFilesAndFoldersAreRefused) {
  struct Case {
    const char* what;
    // Receives a fresh folder, sets up one condition in it and returns the path to read.
    std::function<fs::path(Folder&)> prepare;
    std::string outcome;
  };
  // Apart from the condition under test, the file and its folder are kept acceptable where they
  // exist, so the expected text points to that one cause. The texts tell apart a bad file, a bad
  // folder and a bad path.
  const std::vector<Case> cases = {
      {"mode 0640", [](Folder& f) { return f.file(kCount, "r.txt", 0640); }, kUnsafe},
      {"mode 0604", [](Folder& f) { return f.file(kCount, "r.txt", 0604); }, kUnsafe},
      {"another owner",
       [](Folder& f) {
         auto p = f.file(kCount);
         EXPECT_EQ(::chown(p.c_str(), kOther, kOther), 0);
         return p;
       },
       kUnsafe},
      {"hard-linked elsewhere",
       [](Folder& f) {
         auto p = f.file(kCount);
         // The content, owner and mode stay good; the second name alone raises the link count to
         // 2, which is refused.
         fs::create_hard_link(p, f.path / "copy.txt");
         return p;
       },
       kUnsafe},
      {"linked under a name that only looks like ours",
       [](Folder& f) {
         auto p = f.file(kCount);
         // A real temporary name ends in 16 hexadecimal digits and this one has four, so the extra
         // link is not taken for our own leftover.
         fs::create_hard_link(p, f.path / ".zelk-recovery.txt.zelk-tmp-12-0123");
         return p;
       },
       kUnsafe},
      {"a symbolic link",
       [](Folder& f) {
         auto target = f.file(kCount, "real.txt");
         // The target would be accepted under its own name; the refusal is for the link.
         fs::create_symlink(target, f.path / "link.txt");
         return f.path / "link.txt";
       },
       "the selected recovery file cannot be opened safely"},
      {"a folder", [](Folder& f) { fs::create_directory(f.path / "d"); return f.path / "d"; },
       "the selected recovery file cannot be opened safely"},
      {"missing", [](Folder& f) { return f.path / "none.txt"; }, "the selected recovery file does not exist"},
      {"relative", [](Folder&) { return fs::path("zelk-recovery.txt"); }, "the selected recovery file path is unsafe"},
      {"folder open to group writes",
       [](Folder& f) {
         ::chmod(f.path.c_str(), 0770);
         // The file itself is still 0600. Write access to the folder is enough to swap the file,
         // so the folder's mode counts too.
         return f.file(kCount);
       },
       "the selected recovery file folder has unsafe permissions"},
      {"folder of another user",
       [](Folder& f) {
         auto p = f.file(kCount);
         EXPECT_EQ(::chown(f.path.c_str(), kOther, kOther), 0);
         return p;
       },
       "the selected recovery file folder has unsafe permissions"},
      {"folder is a link",
       [](Folder& f) {
         f.file(kCount);
         // The link leads to a good 0700 folder with a good file in it, so it is the link in the
         // folder's place that is refused.
         fs::create_directory_symlink(f.path, f.dir / "linked");
         return f.dir / "linked" / "zelk-recovery.txt";
       },
       "the selected recovery file folder is unsafe"},
      {"folder missing", [](Folder& f) { return f.path / "gone" / "r.txt"; },
       "the selected recovery file folder is unavailable"},
  };
  for (const auto& c : cases) {
    Folder folder;
    const fs::path p = c.prepare(folder);
    EXPECT_EQ(result(read_recovery_file(p)), c.outcome) << c.what;
  }
  // Opened for reading only, a folder or a pipe gets as far as the descriptor check.
  Folder folder;
  // Nothing ever opens the pipe for writing. A plain blocking open for reading would wait here
  // forever, so the open must not block.
  ASSERT_EQ(::mkfifo((folder.path / "pipe").c_str(), 0600), 0);
  for (const char* name : {"pipe", "."}) {
    auto fd = open_recovery_file(folder.path / name, false);
    ASSERT_TRUE(fd) << name << ": " << fd.error();
    EXPECT_EQ(result(read_recovery_code(fd->get())), "the selected recovery file is not a safe regular file") << name;
  }
}

TEST(RecoveryFileInstall, WritesOnceAndNeverOverwrites) {
  Folder folder;
  const fs::path p = folder.path / "zelk-recovery-2026-03-07.txt";
  // The answer is the code the file holds after the call, which need not be the code passed in.
  EXPECT_EQ(result(install_recovery_file(p, kCount)), "code " + kCount);
  EXPECT_EQ(test_support::read_file(p), kCount + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  // The mask 07777 also covers the set-id and sticky bits, so none of those may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(names_in(folder.path), std::set<std::string>{p.filename().string()});  // no temporary left
  // An existing file keeps its code; the caller decides what a different code means.
  EXPECT_EQ(result(install_recovery_file(p, kZero)), "code " + kCount);
  EXPECT_EQ(test_support::read_file(p), kCount + "\n");
  EXPECT_TRUE(confirm_recovery_file(p, kCount));
  EXPECT_EQ(confirm_recovery_file(p, kZero).error(), "the selected recovery file contains a different recovery code");
  // Something unreadable there is not replaced either.
  const fs::path junk = folder.file("not a code");
  // An existing name is read under the same rules as a selected file, so its read error becomes
  // the result of the install.
  EXPECT_EQ(result(install_recovery_file(junk, kCount)), kNotCanonical);
  EXPECT_EQ(test_support::read_file(junk), "not a code");
  const fs::path dangling = folder.path / "dangling.txt";
  // fs::exists follows links and would call this name free. The install must treat the link itself
  // as taken and must not create the file it points to.
  fs::create_symlink(folder.path / "nowhere", dangling);
  EXPECT_EQ(result(install_recovery_file(dangling, kCount)), "the selected recovery file cannot be opened safely");
  EXPECT_FALSE(fs::exists(folder.path / "nowhere"));
  // Names and random bytes.
  EXPECT_EQ(result(install_recovery_file(folder.path / "..", kCount)), "the selected recovery file cannot be opened safely");
  EXPECT_EQ(result(install_recovery_file("relative.txt", kCount)), "the selected recovery file path is unsafe");
  // Fails at the very first draw, and afterwards the target name must not exist.
  auto no_random = common::ScriptedRandom::failing_after(0);
  EXPECT_EQ(result(install_recovery_file(folder.path / "new.txt", kCount, no_random)),
            "the operating system could not create a recovery file");
  EXPECT_FALSE(fs::exists(folder.path / "new.txt"));
}

TEST(RecoveryFileInstall, TheTemporaryNameAndItsPattern) {
  // The second argument is written in decimal, the third as 16 lower-case hexadecimal digits
  // padded with zeros: 0xabcdef becomes 0000000000abcdef.
  EXPECT_EQ(recovery_temporary_name("r.txt", 42, 0xabcdef), ".r.txt.zelk-tmp-42-0000000000abcdef");
  EXPECT_TRUE(is_recovery_temporary_of(".r.txt.zelk-tmp-42-0000000000abcdef", "r.txt"));
  // The match is exact: upper-case digits, a leading zero in the number, too few digits, another
  // file's name, an empty number and a missing first dot are refused. A looser match would accept
  // links we did not make.
  for (std::string_view other : {".r.txt.zelk-tmp-42-0000000000ABCDEF", ".r.txt.zelk-tmp-042-0000000000abcdef",
                                 ".r.txt.zelk-tmp-42-abcdef", ".s.txt.zelk-tmp-42-0000000000abcdef",
                                 ".r.txt.zelk-tmp--0000000000abcdef", "r.txt.zelk-tmp-42-0000000000abcdef"})
    EXPECT_FALSE(is_recovery_temporary_of(other, "r.txt")) << other;
}

// Removal of the temporary name fails `failures` times (every time: -1).
class FailingUnlink final : public RecoveryFileOps {
 public:
  explicit FailingUnlink(int failures) : failures_(failures) {}
  // With 1, the first call fails and brings the counter to 0, so the second call really removes
  // the name. With -1 the counter is never lowered and no call gets through.
  std::expected<void, int> unlink(const fs::path& path) override {
    ++calls;
    if (failures_ != 0) {
      if (failures_ > 0) --failures_;
      return std::unexpected(EIO);
    }
    return RecoveryFileOps::unlink(path);
  }
  int calls = 0;

 private:
  int failures_;
};

TEST(RecoveryFileInstall, OurOwnLeftoverTemporaryLinkNeverLocksTheFileOut) {
  {
    // One failed removal is tried again: one link, nothing left.
    Folder folder;
    FailingUnlink once(1);
    const fs::path p = folder.path / "r.txt";
    EXPECT_EQ(result(install_recovery_file(p, kCount, common::system_random(), once)), "code " + kCount);
    EXPECT_EQ(links_of(p), 1u);
    EXPECT_EQ(names_in(folder.path).size(), 1u);
  }
  {
    // Removal never works: the install still answers its code, and so does every read, until
    // a read that can remove the leftover settles the file back to one link.
    Folder folder;
    FailingUnlink never(-1);
    const fs::path p = folder.path / "r.txt";
    EXPECT_EQ(result(install_recovery_file(p, kCount, common::system_random(), never)), "code " + kCount);
    // The target name and the temporary name are two links to one file.
    EXPECT_EQ(links_of(p), 2u);
    EXPECT_EQ(result(read_recovery_file(p, never)), "code " + kCount);
    // The passed code differs on purpose: an extra link does not make the install treat the file
    // as absent or replace it.
    EXPECT_EQ(result(install_recovery_file(p, kZero, common::system_random(), never)), "code " + kCount);
    EXPECT_EQ(result(read_recovery_file(p)), "code " + kCount);
    EXPECT_EQ(links_of(p), 1u);
    EXPECT_EQ(names_in(folder.path), std::set<std::string>{"r.txt"});
  }
  {
    // Two leftover names for one file are not one leftover of ours: refused.
    Folder folder;
    const fs::path p = folder.file(kCount, "r.txt");
    fs::create_hard_link(p, folder.path / recovery_temporary_name("r.txt", 7, 1));
    EXPECT_EQ(result(read_recovery_file(p)), "code " + kCount);  // one: settled
    fs::create_hard_link(p, folder.path / recovery_temporary_name("r.txt", 7, 2));
    fs::create_hard_link(p, folder.path / recovery_temporary_name("r.txt", 8, 3));
    EXPECT_EQ(result(read_recovery_file(p)), kUnsafe);
    // The refusal leaves all three names in place: only a single leftover is cleaned up.
    EXPECT_EQ(links_of(p), 3u);
  }
}

// One side of the install race, in its own process: installs the given code and reports what
// the file holds afterwards.
TEST(RecoveryInstallChild, InstallsAndReports) {
  // Negative in an ordinary run, where this test skips itself; only a process started by the race
  // test has a descriptor to report on.
  const int fd = test_support::self_report_fd();
  const char* path = std::getenv("ZELK_TEST_RECOVERY_PATH");
  const char* code = std::getenv("ZELK_TEST_RECOVERY_CODE");
  if (fd < 0 || !path || !code) GTEST_SKIP() << "run by the install race test as a second process";
  const std::string line = result(install_recovery_file(path, code)) + "\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

TEST(RecoveryFileInstall, TwoProcessesRacingForOneNameGetOneFileAndTheWinnersCode) {
  // A child that ran this test would start children of its own.
  if (test_support::self_report_fd() >= 0) GTEST_SKIP();
  for (int round = 0; round < 3; ++round) {
    Folder folder;
    const fs::path p = folder.path / "race.txt";
    std::optional<std::string> first, second;
    // The threads only let the two processes overlap. Each writes its own variable, and both are
    // read after the joins, so no lock is needed.
    std::thread a([&] {
      first = test_support::run_self("RecoveryInstallChild.*",
                                     {{"ZELK_TEST_RECOVERY_PATH", p.string()}, {"ZELK_TEST_RECOVERY_CODE", kZero}});
    });
    std::thread b([&] {
      second = test_support::run_self("RecoveryInstallChild.*",
                                      {{"ZELK_TEST_RECOVERY_PATH", p.string()}, {"ZELK_TEST_RECOVERY_CODE", kOnes}});
    });
    a.join();
    b.join();
    ASSERT_TRUE(first && second) << round;
    const std::string stored = test_support::read_file(p);
    // Either side may win, but the file must hold one whole code and its newline, never a mixture.
    ASSERT_TRUE(stored == kZero + "\n" || stored == kOnes + "\n") << stored;
    const std::string winner = "code " + stored.substr(0, 64);
    // Both sides must report the stored code, so the loser learns the winner's code and not its
    // own.
    EXPECT_EQ(*first, winner) << round;
    EXPECT_EQ(*second, winner) << round;
    EXPECT_EQ(links_of(p), 1u);
    EXPECT_EQ(names_in(folder.path), std::set<std::string>{"race.txt"}) << round;
  }
}

TEST(RecoveryFileSameFile, FormsOfOnePathAndFilesNotYetMade) {
  Folder folder;
  const fs::path a = folder.file(kCount, "a.txt");
  // A second route to the same folder, so the paths below differ as text but lead to one file.
  fs::create_directory_symlink(folder.path, folder.dir / "via");
  EXPECT_TRUE(same_file(a, folder.path / "." / "a.txt"));
  EXPECT_TRUE(same_file(a, folder.dir / "via" / "a.txt"));
  EXPECT_TRUE(same_file(folder.path / "none.txt", folder.path / "none.txt"));  // equal as given
  EXPECT_FALSE(same_file(a, folder.path / "b.txt"));
  const fs::path later = folder.path / "later.txt";
  EXPECT_FALSE(same_file(a, later));
  // Neither path exists and the texts differ, so nothing shows they are the same. Once the file is
  // made, the comparison through the link succeeds.
  EXPECT_FALSE(same_file(later, folder.path / "." / "later.txt"));  // the first must exist
  test_support::write_file(later, "");
  EXPECT_TRUE(same_file(later, folder.dir / "via" / "later.txt"));
  fs::remove(later);
  EXPECT_FALSE(same_file(a, folder.path / "missing" / "a.txt"));
  EXPECT_FALSE(same_file(a, folder.path / ".."));
}

}  // namespace
}  // namespace zelk::desktop::native_sync
