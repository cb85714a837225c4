/*
 * Compares the snapshot a process takes of itself with what ObservedProcess finds for the same
 * pid, so that a start recorded by one can be matched by the other. The remaining tests cover the
 * stat parser behind this and the random generation texts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "core/proc/process.hpp"
#include "core/proc/snapshot.hpp"
#include "zelk/common/uuid.hpp"

using namespace zelk::bridge;
using namespace zelk::bridge::proc;

TEST(ProcessSnapshot, CapturesThisProcess) {
  auto snap = ProcessSnapshot::capture();
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->pid, static_cast<std::uint32_t>(::getpid()));
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string line;
  std::getline(boot, line);
  EXPECT_EQ(snap->boot_id, line);

  // The observer of other processes sees this process the same way.
  auto observed = ObservedProcess::from_pid(::getpid());
  ASSERT_TRUE(observed);
  // The snapshot holds the ticks as text and the observation as a number, so the number is
  // converted first.
  EXPECT_EQ(snap->start_ticks, std::to_string(observed->identity().start_ticks));
  EXPECT_EQ(snap->boot_id, observed->identity().boot_id);
  EXPECT_EQ(snap->image_digest, observed->identity().image_digest);
  EXPECT_TRUE(observed->identity().matches_start(LinuxStart{snap->boot_id, snap->start_ticks}));
  EXPECT_TRUE(observed->assert_image_file(snap->image.get()));
  EXPECT_EQ(::lseek(snap->image.get(), 0, SEEK_CUR), 0);  // hashed by positioned reads
}

TEST(ProcessSnapshot, StatLineRefusals) {
  auto line = [](std::string_view comm, std::string_view start) {
    return "42 (" + std::string(comm) + ") S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + std::string(start) +
           " 1000 200\n";
  };
  auto ok = parse_proc_stat(line("my ) (odd) name", "8812"), 42);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "8812");
  // The fourth start value exceeds 64 bits. In the last line substr(7) drops "42 (x) ", so the
  // text differs from a valid one only by the missing blank before the name.
  for (const auto& bad : {line("x", "0"), line("x", "007"), line("x", "1x"), line("x", "99999999999999999999"),
                          std::string("42 (x) S 1 2\n"), std::string("42(x) ") + line("x", "5").substr(7)}) {
    auto r = parse_proc_stat(bad, 42);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrorKind::InvalidData, "invalid proc stat")) << r.error().text();
  }
  // The line begins with 42, which is merely a prefix of the pid asked for.
  EXPECT_FALSE(parse_proc_stat(line("x", "5"), 420));
}

TEST(RandomGeneration, VersionFourTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    auto g = random_generation();
    ASSERT_TRUE(g) << g.error().text();
    ASSERT_EQ(g->size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 carries the variant.
    EXPECT_EQ((*g)[14], '4');
    EXPECT_NE(std::string_view("89ab").find((*g)[19]), std::string_view::npos) << *g;
    EXPECT_TRUE(zelk::common::is_uuid_v4_text(*g)) << *g;
    seen.insert(*g);
  }
  EXPECT_EQ(seen.size(), 500u);
}
