/*
 * Tests how a process is identified and kept under observation through /proc, working upward from
 * the parsers. Literal texts go to the parsers first, small files in a fixture directory then go
 * to the bounded reader and the image stamp, and live processes go last to
 * ObservedProcess::from_pid. The live tests observe this program or a child, alter one thing about
 * the child or its file, and expect a recheck or a new observation to fail with a given PeerError.
 * A change made inside a child has to be complete before the next question, so those tests first
 * wait for its message, its exit or its new exe link.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/proc/process.hpp"
#include "fixtures/fixture_dir.hpp"
#include "support/children.hpp"

using namespace zelk::bridge;
using namespace zelk::bridge::proc;
using zelk::test::Child;
using zelk::test::ChildIo;

namespace {

// Reads up to end of file instead of asking for a size, because /proc files report a size of zero.
// The final line feed is kept, so callers add "\n" to the value they compare. A path that cannot
// be opened gives an empty string.
std::string read_whole(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process id is fixed at 42, so callers have to ask for pid 42. After the name, rest supplies
// the state and eighteen more fields, which puts start in field 22, where the kernel writes the
// start time.
std::string stat_line(std::string_view comm, std::string_view start) {
  std::string rest = " S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 ";
  return "42 (" + std::string(comm) + ")" + rest + std::string(start) + " 1000 200 18446744073709551615\n";
}

// A failed open is not reported here: the result then holds -1, and the failure shows in whatever
// call receives the descriptor.
zelk::common::UniqueFd open_file(const std::string& path) {
  return zelk::common::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Waits (bounded) for a condition on a child that the kernel reports asynchronously.
template <class F>
bool eventually(F f) {
  // Tests before it sleeps, so a condition that already holds costs no delay. A thousand rounds of
  // 5 ms give the child at least five seconds before the answer is false.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

// Each number has one accepted spelling: no sign, no leading zero, no blank and no trailing text.
// That lets other code compare such numbers as text.
TEST(ProcParsers, CanonicalDecimal) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (auto c : {Case{"0", true}, Case{"4294967295", true}, Case{"4294967296", false}, Case{"01", false},
                 Case{"+1", false}, Case{"-1", false}, Case{"", false}, Case{"1 ", false}, Case{"1a", false}})
    EXPECT_EQ(decimal_u32(c.text).has_value(), c.ok) << c.text;
  // The largest 64-bit value passes and the next one is an error, so overflow neither wraps round
  // nor sticks at the maximum.
  EXPECT_EQ(decimal_u64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(decimal_u64("18446744073709551616").error(), PeerError::Malformed);
}

TEST(ProcParsers, UidLine) {
  // Four different ids make a swapped column visible, and the last one is the largest 32-bit
  // value. The carriage return before the line feed is tolerated.
  auto ok = parse_uids("Name:\tx\nUid:\t0\t1000\t2000\t4294967295\r\nGid:\t0\t0\t0\t0\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Uids{0, 1000, 2000, 4294967295u}));
  EXPECT_TRUE(parse_uids("Uid: 0 0 0 0"));  // the last line needs no line feed
  // Covers three and five ids instead of four, a leading zero, a sign, a value of 2^32, no Uid
  // line at all, two of them, an indented one and a vertical tab. A repeated line is refused even
  // though both copies agree, so no caller depends on which one would win.
  const char* malformed[] = {
      "Uid:\t0\t0\t0\n",          "Uid:\t0\t0\t0\t0\t0\n",      "Uid:\t01\t0\t0\t0\n",
      "Uid:\t+1\t0\t0\t0\n",      "Uid:\t4294967296\t0\t0\t0\n", "Name:\tx\n",
      "Uid:\t0\t0\t0\t0\nUid:\t0\t0\t0\t0\n", " Uid:\t0\t0\t0\t0\n", "Uid:\t0\t0\t0\t0\v\n",
  };
  for (const char* text : malformed) EXPECT_EQ(parse_uids(text).error(), PeerError::Malformed) << text;
}

TEST(ProcParsers, BootId) {
  std::string id = "091f3bae-4c60-4d04-b82c-bf79127a98ce";
  EXPECT_EQ(parse_boot_id(id + "\n"), id);
  // Exactly one line feed must end the text, and the letters must be lower case. The fourth sample
  // moves a hyphen to the end and keeps the length at 36, so it fails only if hyphen positions are
  // checked. The last sample has a "g", which is no hex digit.
  for (const std::string& bad : std::vector<std::string>{id, id + "\n\n", "091F3BAE-4c60-4d04-b82c-bf79127a98ce\n",
                          "091f3bae4c60-4d04-b82c-bf79127a98ce-\n", "091f3bae-4c60-4d04-b82c-bf79127a98cg\n"})
    EXPECT_EQ(parse_boot_id(bad).error(), PeerError::Malformed) << bad;
  // The live file, through the bounded reader.
  auto live_id = boot_id(Deadline::standard());
  ASSERT_TRUE(live_id);
  EXPECT_EQ(*live_id + "\n", read_whole("/proc/sys/kernel/random/boot_id"));
}

TEST(ProcParsers, StatStartField) {
  // The result is text, not a number, and the second argument must equal the pid that the line
  // starts with.
  EXPECT_EQ(proc_stat_start_ticks(stat_line("sleep", "12345"), 42), "12345");
  // The command name may hold ") " and spaces; the last ") " ends it.
  EXPECT_EQ(proc_stat_start_ticks(stat_line("a) b ) (c", "777"), 42), "777");
  EXPECT_EQ(proc_stat_start_ticks(stat_line("", "9"), 42), "9");
  // Pid 4 is a prefix of "42", so the pid has to be compared up to the blank that ends it.
  EXPECT_FALSE(proc_stat_start_ticks(stat_line("sleep", "12345"), 4));
  EXPECT_FALSE(proc_stat_start_ticks(" " + stat_line("sleep", "12345"), 42));
  EXPECT_FALSE(proc_stat_start_ticks("42 (x) S 1 2 3\n", 42));
  // The start field follows the canonical decimal rules and must also be above zero. The last
  // value is 2^64, one more than fits.
  for (const char* bad : {"0", "007", "12a", "18446744073709551616"})
    EXPECT_FALSE(proc_stat_start_ticks(stat_line("sleep", bad), 42)) << bad;
  // A name that fakes a later ") " cannot move the field: the fields are counted from the last one.
  auto faked = "42 (x) S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 5 ) " + std::string(" 1 1");
  // Behind the last ") " stand only two fields, while the start time would be the twentieth, so
  // the line is too short. Counting from the first ")" would have accepted the planted 5.
  EXPECT_FALSE(proc_stat_start_ticks(faked, 42));
}

TEST(ProcReaders, ReadFileBound) {
  auto dir = zelk::test::fixture_dir("read-bound");
  auto path = (dir / "f").string();
  // The bound is inclusive: 37 bytes pass with a bound of 37 and fail with 36. A file over the
  // bound is an error, never a shortened result.
  for (std::size_t size : {std::size_t{0}, std::size_t{37}, std::size_t{38}, std::size_t{20000}}) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(path, std::ios::trunc) << std::string(size, 'x');
    auto exact = read_file(open_file(path), size, Deadline::standard());
    ASSERT_TRUE(exact) << size;
    EXPECT_EQ(exact->size(), size);
    // Size zero is left out because size - 1 would wrap to the largest size_t and bound nothing.
    if (size > 0) {
      EXPECT_EQ(read_file(open_file(path), size - 1, Deadline::standard()).error(), PeerError::Malformed);
    }
  }
  // The file still holds 20000 bytes from the last round, well within this bound, so only the
  // deadline can fail. A deadline equal to the current time already counts as passed.
  EXPECT_EQ(read_file(open_file(path), 1 << 20, Deadline(Deadline::Clock::now())).error(), PeerError::TimedOut);
  // The length 17 takes in the NUL and the "x" after it. Handed to open as a C string, the path
  // would end at the NUL and name the real stat file, so it has to be refused beforehand.
  EXPECT_EQ(proc_text(AT_FDCWD, std::string("/proc/self/stat\0x", 17), Deadline::standard()).error(),
            PeerError::Invalid);
  EXPECT_EQ(proc_text(AT_FDCWD, (dir / "missing").string(), Deadline::standard()).error(), PeerError::Unavailable);
  // Neither byte can occur in UTF-8, so the file is readable and within bounds but is not text.
  std::ofstream(path, std::ios::trunc) << "\xff\xfe";
  EXPECT_EQ(proc_text(AT_FDCWD, path, Deadline::standard()).error(), PeerError::Malformed);
}

TEST(ProcReaders, ImageStampRules) {
  auto dir = zelk::test::fixture_dir("stamp");
  // The mode is set by chmod after the file exists, because a stream creates files without execute
  // permission and the umask could remove further bits.
  auto write = [&](const std::string& name, std::size_t size, unsigned mode) {
    auto p = (dir / name).string();
    std::ofstream(p) << std::string(size, '#');
    ::chmod(p.c_str(), mode);
    return p;
  };
  EXPECT_TRUE(image_stamp(open_file(write("ok", 10, 0755)).get()));
  EXPECT_TRUE(image_stamp(open_file(write("owner-exec", 10, 0700)).get()));
  auto linked = write("linked", 10, 0755);
  ASSERT_EQ(::link(linked.c_str(), (dir / "linked2").c_str()), 0);
  // Each file departs from the accepted "ok" in one respect: no content, no execute bit, write
  // permission for the group, write permission for others, or a second hard link.
  const std::string refused[] = {write("empty", 0, 0755), write("no-exec", 10, 0644), write("group-w", 10, 0775),
                                 write("other-w", 10, 0757), linked};
  for (const auto& p : refused) EXPECT_EQ(image_stamp(open_file(p).get()).error(), PeerError::Changed) << p;
  EXPECT_EQ(image_stamp(open_file(dir.string()).get()).error(), PeerError::Changed);
  // A descriptor that cannot be examined is Io, which keeps a failed call apart from a file that
  // breaks the rules.
  EXPECT_EQ(image_stamp(-1).error(), PeerError::Io);

  auto ok = open_file((dir / "ok").string());
  auto stamp = image_stamp(ok.get());
  ASSERT_TRUE(stamp);
  // The digest needs the stamp as well as the descriptor, since the stamp says how many bytes the
  // image has.
  auto digest = image_digest(ok.get(), *stamp, Deadline::standard());
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, zelk::common::sha256(std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(std::string(10, '#').data()), 10)));
  // The file no longer ends where its stamp says.
  std::ofstream((dir / "ok").string(), std::ios::app) << "more";
  // The descriptor still refers to the same file, now 14 bytes long against the 10 in the stamp.
  // Hashing just the first ten would return the old digest and hide the change.
  EXPECT_EQ(image_digest(ok.get(), *stamp, Deadline::standard()).error(), PeerError::Changed);
}

TEST(ProcessObservation, ObservesItself) {
  auto self = ObservedProcess::from_pid(::getpid());
  ASSERT_TRUE(self) << peer_error_name(self.error());
  const auto& id = self->identity();
  EXPECT_EQ(id.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(id.boot_id + "\n", read_whole("/proc/sys/kernel/random/boot_id"));
  // The order is real, effective, saved and filesystem uid. At exec the kernel copies the
  // effective id to the saved one, and the filesystem id follows the effective one, hence the
  // three equal values.
  EXPECT_EQ(id.user, (Uids{::getuid(), ::geteuid(), ::geteuid(), ::geteuid()}));
  std::string stat = read_whole("/proc/self/stat");
  auto ticks = proc_stat_start_ticks(stat, ::getpid());
  ASSERT_TRUE(ticks);
  // The identity keeps the ticks as a number. Since the parser accepts only canonical decimals,
  // turning the number back into text must give the same characters.
  EXPECT_EQ(std::to_string(id.start_ticks), *ticks);

  EXPECT_TRUE(id.matches_start(LinuxStart{id.boot_id, std::string(*ticks)}));
  // The added zero leaves the numeric value alone, so this fails only because the spelling has to
  // match too.
  EXPECT_FALSE(id.matches_start(LinuxStart{id.boot_id, "0" + std::string(*ticks)}));
  // Ticks are counted from boot, so equal ticks under another boot id say nothing about being the
  // same process.
  EXPECT_FALSE(id.matches_start(LinuxStart{"091f3bae-4c60-4d04-b82c-000000000000", std::string(*ticks)}));
  EXPECT_FALSE(id.matches_start(WindowsStart{std::string(*ticks)}));

  EXPECT_TRUE(self->recheck(Deadline::standard()));
  auto locator = self->image_locator();
  ASSERT_TRUE(locator);
  EXPECT_EQ(*locator, std::filesystem::read_symlink("/proc/self/exe").string());
  // Opened anew from the path, so the match below rests on the file itself and not on sharing a
  // descriptor with the observation.
  auto image = open_file(*locator);
  EXPECT_TRUE(self->assert_image_file(image.get()));

  // An observation taken again of the same process is equal field by field.
  auto again = ObservedProcess::from_pid(::getpid());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity(), id);
  // Another file is not the image, and that failure closes the observation for good.
  auto other = open_file("/usr/bin/sleep");
  // The first failure reports its own cause, Mismatch. Once latched, the observation answers
  // Changed to every later question asked here, even though the process itself is unaltered.
  EXPECT_EQ(again->assert_image_file(other.get()).error(), PeerError::Mismatch);
  EXPECT_TRUE(again->latched());
  EXPECT_EQ(again->recheck(Deadline::standard()).error(), PeerError::Changed);
  EXPECT_EQ(again->image_locator().error(), PeerError::Changed);
  // Nothing could be compared, so the answer is Unavailable and not Mismatch. image_stamp alone
  // reports Io for the same descriptor.
  EXPECT_EQ(self->process().assert_image_file(-1).error(), PeerError::Unavailable);
  // A passed deadline is reported as such.
  EXPECT_EQ(self->process().recheck(Deadline(Deadline::Clock::now())).error(), PeerError::TimedOut);
  EXPECT_EQ(Process::from_pid(::getpid(), Deadline(Deadline::Clock::now())).error(), PeerError::TimedOut);
}

TEST(ProcessObservation, PidArguments) {
  // A negative pid is a bad argument. Zero and 4294967295 fit 32 unsigned bits but name no
  // process, so they are Unavailable. The last would turn into -1 if it were narrowed to a signed
  // pid before the check.
  EXPECT_EQ(ObservedProcess::from_pid(-1).error(), PeerError::Invalid);
  EXPECT_EQ(ObservedProcess::from_pid(0).error(), PeerError::Unavailable);
  EXPECT_EQ(ObservedProcess::from_pid(4294967295ll).error(), PeerError::Unavailable);
}

TEST(ProcessObservation, ChildIsRefusedOnceItExits) {
  auto child = Child::exec({"/usr/bin/sleep", "1000"});
  auto observed = ObservedProcess::from_pid(child.pid());
  ASSERT_TRUE(observed) << peer_error_name(observed.error());
  EXPECT_TRUE(observed->recheck(Deadline::standard()));
  EXPECT_EQ(observed->identity().pid, static_cast<std::uint32_t>(child.pid()));

  // The signal takes effect at the kernel's own pace, so the exit has to be awaited before the
  // recheck. The child must stay unreaped, or its /proc entry would vanish and its pid could be
  // given to another process.
  child.kill_now();
  child.wait_exited();
  // Not reaped yet: /proc still lists it, but its pidfd says it has exited.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child.pid())));
  EXPECT_EQ(observed->recheck(Deadline::standard()).error(), PeerError::Changed);
  EXPECT_TRUE(observed->latched());
  EXPECT_EQ(observed->image_locator().error(), PeerError::Changed);
  // A new observation is refused as well, so the answer does not depend on having watched the
  // process while it ran.
  EXPECT_EQ(ObservedProcess::from_pid(child.pid()).error(), PeerError::Changed);
}

TEST(ProcessObservation, ChildIsRefusedWhenItsImageIsReplacedByExec) {
  // The shell blocks in read until it gets a line, which leaves time to observe it while its image
  // is still the shell.
  auto child = Child::exec({"/bin/sh", "-c", "read line; exec /usr/bin/sleep 1000"});
  auto observed = ObservedProcess::from_pid(child.pid());
  ASSERT_TRUE(observed) << peer_error_name(observed.error());
  ASSERT_TRUE(observed->recheck(Deadline::standard()));
  child.send("go");
  // The exec happens in the child some time after the send. A recheck made before the link changes
  // could still find the shell and succeed.
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe") == "/usr/bin/sleep";
  }));
  // Same pid, same start ticks, but another image.
  EXPECT_EQ(observed->recheck(Deadline::standard()).error(), PeerError::Changed);
  auto fresh = ObservedProcess::from_pid(child.pid());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->identity().start_ticks, observed->identity().start_ticks);
  // Exec keeps the pid and the start time, so only the image tells the two programs apart. This
  // needs the shell and sleep to be separate files.
  EXPECT_NE(fresh->identity().image_inode, observed->identity().image_inode);
}

TEST(ProcessObservation, ImageChangesOnDisk) {
  auto dir = zelk::test::fixture_dir("image");
  auto image = dir / "sleeper";
  // A private copy can be altered, linked and deleted without touching the system's program. The
  // blocks below share it, so each leaves it in a state the next one can start from.
  zelk::test::fixtures::copy_file("/usr/bin/sleep", image, 0755);

  {  // Edited in place (its stamp changes): the held and the re-opened stamp both differ.
    auto child = Child::exec({image.string(), "1000"});
    auto observed = ObservedProcess::from_pid(child.pid());
    ASSERT_TRUE(observed) << peer_error_name(observed.error());
    // Mode 0750 breaks none of the stamp rules, so the refusal can come only from comparing with
    // the stamp taken earlier.
    ASSERT_EQ(::chmod(image.c_str(), 0750), 0);
    EXPECT_EQ(observed->recheck(Deadline::standard()).error(), PeerError::Changed);
  }
  {  // Made writable by others after the observation.
    ::chmod(image.c_str(), 0755);
    auto child = Child::exec({image.string(), "1000"});
    auto observed = ObservedProcess::from_pid(child.pid());
    ASSERT_TRUE(observed);
    ASSERT_EQ(::chmod(image.c_str(), 0757), 0);
    EXPECT_EQ(observed->recheck(Deadline::standard()).error(), PeerError::Changed);
    ::chmod(image.c_str(), 0755);
  }
  {  // Deleted: the kernel's link now ends in " (deleted)".
    auto child = Child::exec({image.string(), "1000"});
    auto observed = ObservedProcess::from_pid(child.pid());
    ASSERT_TRUE(observed);
    // The running child keeps the file's contents alive, so the process goes on unharmed while its
    // path no longer leads to the image.
    std::filesystem::remove(image);
    EXPECT_EQ(observed->recheck(Deadline::standard()).error(), PeerError::Changed);
    EXPECT_EQ(observed->process().image_locator().error(), PeerError::Changed);
  }
  {  // Unsafe from the start: a second link, or group-writable.
    zelk::test::fixtures::copy_file("/usr/bin/sleep", image, 0755);
    ASSERT_EQ(::link(image.c_str(), (dir / "second").c_str()), 0);
    auto linked = Child::exec({image.string(), "1000"});
    EXPECT_EQ(ObservedProcess::from_pid(linked.pid()).error(), PeerError::Changed);
    // Brings the link count back to one, leaving the group's write permission as the only reason
    // for the next refusal.
    std::filesystem::remove(dir / "second");
    ::chmod(image.c_str(), 0775);
    auto writable = Child::exec({image.string(), "1000"});
    EXPECT_EQ(ObservedProcess::from_pid(writable.pid()).error(), PeerError::Changed);
  }
}

TEST(ProcessObservation, OtherUsersAreRefused) {
  struct Case {
    const char* name;
    int (*change)();
  };
  // The first case alters only the saved uid and the third only the filesystem uid, so a check of
  // real and effective ids alone would miss both.
  const Case cases[] = {
      {"saved uid", [] { return ::setresuid(0, 0, 65534); }},
      {"all uids", [] { return ::setresuid(65534, 65534, 65534); }},
      {"filesystem uid", [] {
         ::setfsuid(65534);
         // setfsuid reports no errors and returns the previous id. Passing -1 changes nothing, so
         // its return value shows whether the call before it took effect.
         return static_cast<int>(::setfsuid(static_cast<uid_t>(-1))) == 65534 ? 0 : -1;
       }},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change uids";
  for (const auto& c : cases) {
    auto child = Child::fork([&](ChildIo& io) {
      // Speaks only after the change, then blocks in hear, so the parent observes a living child
      // that already has its new ids.
      io.say(c.change() == 0 ? "ready" : "failed");
      io.hear();
    });
    ASSERT_EQ(child.read_line(), "ready") << c.name;
    EXPECT_EQ(ObservedProcess::from_pid(child.pid()).error(), PeerError::Changed) << c.name;
  }
  // The same fork without a change is accepted, so the refusals above are the uids'.
  auto same = Child::fork([](ChildIo& io) {
    io.say("ready");
    io.hear();
  });
  ASSERT_EQ(same.read_line(), "ready");
  EXPECT_TRUE(ObservedProcess::from_pid(same.pid()));
}

TEST(ProcessObservation, OtherNetworkNamespaceIsRefused) {
  auto child = Child::fork([](ChildIo& io) {
    // Creating the namespace takes privileges that may be lacking, and the parent turns that
    // answer into a skip. Each network namespace has its own TCP table, so the sockets of one are
    // not listed in the other.
    io.say(::unshare(CLONE_NEWNET) == 0 ? "ready" : "unsupported");
    io.hear();
  });
  auto line = child.read_line();
  if (line == "unsupported") GTEST_SKIP() << "cannot make a network namespace here";
  ASSERT_EQ(line, "ready");
  EXPECT_EQ(ObservedProcess::from_pid(child.pid()).error(), PeerError::Changed);
}

TEST(PeerDeadline, CheckPauseAndCap) {
  EXPECT_TRUE(Deadline::after(std::chrono::seconds(1)).check());
  EXPECT_EQ(Deadline(Deadline::Clock::now()).check().error(), PeerError::TimedOut);
  auto start = Deadline::Clock::now();
  auto soon = Deadline::after(std::chrono::milliseconds(2));
  EXPECT_EQ(soon.pause().error(), PeerError::TimedOut);  // sleeps the 2 ms left, then has passed
  auto long_one = Deadline::after(std::chrono::seconds(60));
  EXPECT_TRUE(long_one.pause());
  // The first pause is cut short at its 2 ms deadline, so the second, with a minute left, has to
  // account for the other 5 ms.
  EXPECT_GE(Deadline::Clock::now() - start, std::chrono::milliseconds(7));
  auto capped = long_one.capped();
  // The clock is read again after the cap was computed, so the cap can only lie at or before this
  // sum. The next line allows a second for the time between the two readings.
  EXPECT_LE(capped.at(), Deadline::Clock::now() + Deadline::kWindow);
  EXPECT_GT(capped.at(), Deadline::Clock::now() + Deadline::kWindow - std::chrono::seconds(1));
  auto early = Deadline::after(std::chrono::milliseconds(10));
  // Capping only ever shortens: a deadline that already ends within the window keeps its exact
  // time.
  EXPECT_EQ(early.capped().at(), early.at());
  // Success has a byte of its own, 7, and is not zero.
  EXPECT_EQ(status_byte(Status{}), 7);
  EXPECT_EQ(status_byte(std::unexpected(PeerError::Malformed)), 5);
}
