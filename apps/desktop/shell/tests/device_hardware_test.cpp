#include "device/hardware.hpp"

#include <stdlib.h>
#include <sys/wait.h>

#include <map>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_support.hpp"
#include "support/scratch.hpp"

namespace zelk::desktop::device {
namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_device::HardwareRoot;

TEST(HardwareReadings, RootDiskSerialByMountTable) {
  struct Case {
    std::string mounts;
    std::map<std::string, std::string> sys_serials;  // disk name -> /sys/block/<disk>/device/serial
    std::string serial;
    // Argument lines expected from lsblk, in order. An empty list means the serial under /sys was
    // enough and lsblk must not have been started.
    std::vector<std::string> lsblk_runs;
  } cases[] = {
      {"/dev/nvme0n1p2 / ext4 rw 0 0\n", {{"nvme0n1", "NVME-1\n"}}, "NVME-1", {}},
      {"/dev/nvme0n1 / ext4 rw 0 0\n", {{"nvme0n1", "NVME-WHOLE"}}, "NVME-WHOLE", {}},
      {"/dev/mmcblk0p1 / ext4 rw 0 0\n", {{"mmcblk0", "MMC-1"}}, "MMC-1", {}},
      {"/dev/sda3 / ext4 rw 0 0\n", {{"sda", "  SDA-1  \n"}}, "SDA-1", {}},
      // Whole disks whose names end in digits keep them.
      {"/dev/mmcblk0 / ext4 rw 0 0\n", {{"mmcblk0", "MMC-WHOLE"}}, "MMC-WHOLE", {}},
      {"/dev/md0 / ext4 rw 0 0\n", {{"md0", "MD-0"}}, "MD-0", {}},
      {"/dev/md127p1 / ext4 rw 0 0\n", {{"md127", "MD-127"}}, "MD-127", {}},
      {"/dev/nbd0 / ext4 rw 0 0\n", {}, "serial-of-nbd0", {"-dno SERIAL /dev/nbd0"}},
      {"/dev/nbd1p2 / ext4 rw 0 0\n", {}, "serial-of-nbd1", {"-dno SERIAL /dev/nbd1"}},
      // No serial in /sys: lsblk for that disk.
      {"/dev/vdb / ext4 rw 0 0\n", {}, "serial-of-vdb", {"-dno SERIAL /dev/vdb"}},
      // Skipped lines: not below /dev, another mount point; carriage returns dropped.
      {"rootfs / rootfs rw 0 0\r\n/dev/sdb1 /home ext4 rw 0 0\r\n/dev/sda2 /\r\n", {{"sdb", "WRONG"}},
       "serial-of-sda", {"-dno SERIAL /dev/sda"}},
      // No disk name: the first serial lsblk lists.
      {"/dev/mapper/root / ext4 rw 0 0\n", {}, "first-listed-serial", {"-dno SERIAL"}},
      {"/dev/dm-0 / ext4 rw 0 0\n", {}, "first-listed-serial", {"-dno SERIAL"}},
      {"/dev/loop0 / ext4 rw 0 0\n", {}, "first-listed-serial", {"-dno SERIAL"}},
      {"/dev/sda1 /boot ext4 rw 0 0\n", {}, "first-listed-serial", {"-dno SERIAL"}},
      {"/dev/../etc/passwd / ext4 rw 0 0\n", {}, "first-listed-serial", {"-dno SERIAL"}},
  };
  // Each row gets a new root and cache, so no serial or recorded run carries over. For
  // /dev/nvme0n1p2 the p2 is stripped and the serial is read under nvme0n1, while for /dev/sda3
  // the digits are dropped to give sda. A root line with only two fields is still accepted.
  for (const auto& c : cases) {
    HardwareRoot root;
    root.file("/proc/mounts", c.mounts);
    for (const auto& [disk, serial] : c.sys_serials) root.file("/sys/block/" + disk + "/device/serial", serial);
    HardwareReading cache(root.sources());
    const auto ids = hardware_ids(cache);
    EXPECT_EQ(ids.disk_serial.value_or("<none>"), c.serial) << c.mounts;
    EXPECT_EQ(root.runs(), c.lsblk_runs) << c.mounts;
  }
}

TEST(HardwareReadings, EmptySysSerialFallsThroughToLsblkForTheDiskThenTheList) {
  HardwareRoot root;
  root.file("/proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  // This trims to nothing and so counts as no serial, which sends the lookup on to lsblk for the
  // same disk.
  root.file("/sys/block/sda/device/serial", "\n \n");
  root.mode("blank-then-serial");
  HardwareReading cache(root.sources());
  EXPECT_EQ(hardware_ids(cache).disk_serial, "serial-of-sda");

  HardwareRoot none;
  none.file("/proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  none.mode("empty");
  HardwareReading empty(none.sources());
  EXPECT_EQ(hardware_ids(empty).disk_serial, std::nullopt);
  // Both steps ran and found nothing: first the root disk alone, then the full list. The order
  // matters, since the list could name a different disk first.
  EXPECT_EQ(none.runs(), (std::vector<std::string>{"-dno SERIAL /dev/sda", "-dno SERIAL"}));
}

TEST(HardwareReadings, OtherSources) {
  HardwareRoot root;
  // Not UTF-8: the second machine-id file is used.
  root.file("/etc/machine-id", "\xff\xfe\n");
  // The leading blank line and outer spaces are trimmed, but the letter case is kept in the
  // reading. Lowercasing happens only when the fingerprint text is built.
  root.file("/var/lib/dbus/machine-id", "\n  0123456789ABCDEF0123456789abcdef \r\n");
  root.file("/proc/cpuinfo",
            "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R)  Core(TM)  i7 \nmodel name\t: second\n");
  root.file("/sys/class/dmi/id/board_serial", "\r\nBoard 7\r\n");
  root.file("/sys/block/sda/device/serial", "SER-1");
  root.file("/proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  HardwareReading cache(root.sources());
  const auto ids = hardware_ids(cache);
  EXPECT_EQ(ids.machine_id, "0123456789ABCDEF0123456789abcdef");
  // The first model name line wins. The double spaces inside survive here and are collapsed to
  // single ones in the fingerprint text.
  EXPECT_EQ(ids.cpu_model, "Intel(R)  Core(TM)  i7");
  EXPECT_EQ(ids.board_serial, "Board 7");
  EXPECT_EQ(ids.user_scope, "uid:1000");
  EXPECT_EQ(ids.platform, Platform::linux);

  // The published derivation, checked against numbers computed apart from this code.
  const auto f = fingerprint(ids);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "linux|0123456789abcdef0123456789abcdef|SER-1|Intel(R) Core(TM) i7|Board 7");
  EXPECT_EQ(f->hw_hash, "328678ff7e45222609b322ef1f0a6b686ff7550ce14e47e0dc8f191f72064d73");
  EXPECT_EQ(f->device_id, "TDG22ETRGJTK5PRNTJTN4ZJBEY");
  // The device id follows from the hash alone, so it can be recomputed from a stored hash without
  // reading the hardware again. The per-user id also takes in the scope, so one machine gives
  // different ids for uid:0 and uid:1000.
  EXPECT_EQ(device_id_from_hw_hash(f->hw_hash), f->device_id);
  EXPECT_EQ(user_device_id(f->hw_hash, "uid:0"), "LWCGT5VJQTES6HDIXC324ZQUUM");
  EXPECT_EQ(user_device_id(f->hw_hash, "uid:1000"), "6IIX7DBDWDCQRMETEXIJZHLUN4");
}

TEST(HardwareReadings, CachedOnlyOnceTheyGiveAFingerprint) {
  HardwareRoot root;
  root.mode("empty");
  root.file("/etc/machine-id", "abc\n");
  HardwareReading cache(root.sources());
  // A machine id alone gives no fingerprint, so nothing is cached and the second call reads
  // everything again. There is no mount table, so each call goes straight to the lsblk list, one
  // run apiece.
  EXPECT_FALSE(fingerprint_text(hardware_ids(cache)));
  EXPECT_FALSE(fingerprint_text(hardware_ids(cache)));
  EXPECT_EQ(root.runs().size(), 2u);  // read again, lsblk included

  root.file("/proc/cpuinfo", "model name : Cpu\n");
  const auto first = hardware_ids(cache);
  // Missing disk and board serials keep their empty places between the bars, so a value can never
  // slide into its neighbour's position.
  EXPECT_EQ(fingerprint_text(first), "linux|abc||Cpu|");
  root.file("/proc/cpuinfo", "model name : Changed\n");
  // The third read gave a fingerprint and was cached, so the changed model is not seen and lsblk
  // stays at three runs.
  EXPECT_EQ(hardware_ids(cache), first);
  EXPECT_EQ(root.runs().size(), 3u);
}

TEST(HardwareReadings, ConcurrentCallersShareOneReading) {
  HardwareRoot root;
  root.file("/etc/machine-id", "abc\n");
  root.file("/proc/mounts", "/dev/vda / ext4 rw 0 0\n");
  HardwareReading cache(root.sources());
  // Sized up front, so the references the threads hold stay valid and each thread writes only its
  // own slot. All are joined before the slots are read.
  std::vector<HardwareIds> got(4);
  std::vector<std::thread> callers;
  for (auto& slot : got) callers.emplace_back([&cache, &slot] { slot = hardware_ids(cache); });
  for (auto& t : callers) t.join();
  for (const auto& ids : got) EXPECT_EQ(ids.disk_serial, "serial-of-vda");
  // The first caller read (lsblk once); the others waited for it and got the cached copy.
  EXPECT_EQ(root.runs(), std::vector<std::string>{"-dno SERIAL /dev/vda"});
}

TEST(HardwareReadings, PlaceholderSerialsCountAsMissing) {
  HardwareRoot root;
  root.file("/etc/machine-id", "0123abcd\n");
  root.file("/proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  root.file("/sys/block/sda/device/serial", "0\n");
  root.file("/sys/class/dmi/id/board_serial", "To Be Filled By O.E.M.\n");
  root.file("/proc/cpuinfo", "model name : Default string\n");
  HardwareReading cache(root.sources());
  const auto ids = hardware_ids(cache);
  // The reading keeps the placeholder as it was found, and since 0 is not blank, lsblk is not
  // asked. It is dropped only during normalisation.
  EXPECT_EQ(ids.disk_serial, "0");
  EXPECT_EQ(ids.board_serial, "To Be Filled By O.E.M.");
  EXPECT_FALSE(fingerprint_text(ids));
  // All the values beside the machine id were placeholders, so nothing was cached and the new
  // board serial is picked up by the same cache.
  root.file("/sys/class/dmi/id/board_serial", "BOARD-9\n");
  EXPECT_EQ(fingerprint_text(hardware_ids(cache)), "linux|0123abcd|||BOARD-9");
}

TEST(HardwareReadings, LsblkOutcomes) {
  struct Case {
    const char* mode;
    // The whole output comes back with blank lines kept, and choosing a serial is left to the
    // caller. A run that fails or dies from a signal gives no value, and each invalid byte becomes
    // one U+FFFD, so two bad bytes give two of them.
    std::optional<std::string> output;
  } cases[] = {
      {"serial", "first-listed-serial\n\nsecond-listed-serial\n"},
      {"blank-then-serial", "\n   \n\t\nfirst-listed-serial\n\nsecond-listed-serial\n"},
      {"fail", std::nullopt},
      {"signal", std::nullopt},
      {"invalid-utf8", "bad-\xEF\xBF\xBD\xEF\xBF\xBD-serial\n"},
  };
  for (const auto& c : cases) {
    HardwareRoot root;
    root.mode(c.mode);
    EXPECT_EQ(run_lsblk(root.sources(), {"-dno", "SERIAL"}), c.output) << c.mode;
    EXPECT_EQ(root.runs(), std::vector<std::string>{"-dno SERIAL"}) << c.mode;
  }
  HardwareRoot root;
  auto missing = root.sources();
  // A program that cannot be started ends the same way as one that fails: no value and no
  // exception.
  missing.lsblk = "/nonexistent/lsblk";
  EXPECT_EQ(run_lsblk(missing, {"-dno", "SERIAL"}), std::nullopt);
}

TEST(HardwareReadings, LsblkStoppedAtTheLimit) {
  HardwareRoot root;
  root.mode("hang");
  common::ManualClock clock;
  auto sources = root.sources();
  sources.clock = &clock.monotonic();
  int polls = 0;
  // Replaces real waiting by moving the manual clock on, so the limit is reached without the test
  // taking that long.
  sources.sleep = [&](std::chrono::milliseconds step) {
    ++polls;
    clock.advance(step);
  };
  EXPECT_EQ(run_lsblk(sources, {"-dno", "SERIAL"}), std::nullopt);
  EXPECT_EQ(polls, 320);  // 8 s in steps of 25 ms, then killed at the first poll past the limit
  // Killed and reaped: no child of this process is left.
  siginfo_t info{};
  // With WNOHANG, waitid returns 0 while a child is still running or waiting to be collected. It
  // fails with ECHILD only when there is no child at all, so this also relies on the test process
  // having no others.
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(HardwareReadings, LsblkThatExitedByThePollAfterTheLimitIsUsed) {
  HardwareRoot root;
  common::ManualClock clock;
  auto sources = root.sources();
  sources.clock = &clock.monotonic();
  sources.sleep = [&](std::chrono::milliseconds) {
    // Wait (without reaping) until the child has ended, then jump past the limit.
    siginfo_t info{};
    ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
    // WNOWAIT left the child collectable, so run_lsblk can still fetch its exit status. Nine
    // seconds is past the limit of eight, so the output is used only if the exit is checked before
    // the time.
    clock.advance(std::chrono::seconds(9));
  };
  EXPECT_EQ(first_line(run_lsblk(sources, {"-dno", "SERIAL"})), "first-listed-serial");
}

TEST(HardwareIdentifiers, DiskNameRules) {
  EXPECT_EQ(strip_partition_suffix("nvme0n1p2", "nvme"), "nvme0n1");
  EXPECT_EQ(strip_partition_suffix("mmcblk0p1", "mmcblk"), "mmcblk0");
  // No value means there was no partition suffix to strip, so the name is already a whole disk. A
  // suffix needs both the p and at least one digit, and the prefix must match.
  EXPECT_EQ(strip_partition_suffix("nvme0n1", "nvme"), std::nullopt);
  EXPECT_EQ(strip_partition_suffix("nvme0n1p", "nvme"), std::nullopt);
  EXPECT_EQ(strip_partition_suffix("sda1", "nvme"), std::nullopt);
  EXPECT_EQ(leading_letters("sda1"), "sda");
  EXPECT_EQ(leading_letters("vdb"), "vdb");
  // Digits may only follow the letters to the end of the name, so a letter after a digit gives no
  // result, and neither does a name without leading letters.
  EXPECT_EQ(leading_letters("sd1a"), std::nullopt);
  EXPECT_EQ(leading_letters("0"), std::nullopt);
  EXPECT_EQ(root_disk_name("xvda2"), "xvda");
  EXPECT_EQ(root_disk_name("sr0"), "sr");
  // An md name without digits does not fit the numbered form and falls back to the plain letters
  // rule.
  EXPECT_EQ(root_disk_name("mdx"), "mdx");
}

TEST(HardwareIdentifiers, Normalisation) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {std::nullopt, ""},
      {"To Be Filled By O.E.M.", ""},
      {"to be filled by o.e.m", ""},
      {"  Default \t  String  ", ""},
      {"NONE", ""},
      {"00000000", ""},
      {"System Serial Number", ""},
      {" Intel(R)   Core(TM)\u3000i7 ", "Intel(R) Core(TM) i7"},
      {"SER\u00A0X", "SER X"},
  };
  // Runs of whitespace, including U+3000 and U+00A0, become one space and the ends are trimmed.
  // Placeholders are matched after that and without regard to case, so "  Default \t  String  "
  // comes out empty, while real values keep their case.
  for (const auto& c : cases) EXPECT_EQ(normalize_identifier(c.in), c.out) << c.in.value_or("<none>");
  // This variant lowercases as well, as happens to the machine id in the fingerprint text.
  EXPECT_EQ(normalize_optional_identifier("AB CD"), "ab cd");
}

TEST(HardwareIdentifiers, FingerprintAndIds) {
  HardwareIds only_machine{.machine_id = "abc"};
  // The machine id needs at least one other usable value beside it. Placeholders do not count, so
  // three of them are no better than none.
  EXPECT_FALSE(fingerprint_text(only_machine));
  HardwareIds machine_and_cpu{.machine_id = "ABC", .cpu_model = "Cpu"};
  EXPECT_EQ(fingerprint_text(machine_and_cpu), "linux|abc||Cpu|");
  HardwareIds placeholders{.machine_id = "abc", .disk_serial = "none", .cpu_model = "n/a", .board_serial = "0"};
  EXPECT_FALSE(fingerprint_text(placeholders));

  // The same readings always give the same ids; the OS user changes only the per-user id.
  HardwareIds a{.machine_id = "abc", .disk_serial = "S", .cpu_model = "C", .user_scope = "uid:0"};
  HardwareIds b = a;
  b.user_scope = "uid:1000";
  const auto fa = fingerprint(a), fb = fingerprint(b);
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(fa->device_id, fb->device_id);
  EXPECT_NE(user_device_id(fa->hw_hash, "uid:0"), user_device_id(fa->hw_hash, "uid:1000"));
  // Returns the scope only if the id is the one derived from this hash for the user in the
  // readings. Another user's readings give nothing, and neither does the plain device id, which
  // has no scope in it.
  EXPECT_EQ(pin_scope_matches(fa->hw_hash, user_device_id(fa->hw_hash, "uid:0"), a), "uid:0");
  EXPECT_EQ(pin_scope_matches(fa->hw_hash, user_device_id(fa->hw_hash, "uid:0"), b), std::nullopt);
  EXPECT_EQ(pin_scope_matches(fa->hw_hash, fa->device_id, a), std::nullopt);

  std::string upper = fa->hw_hash;
  // Subtracting 32 turns the first lowercase hex letter into its capital. The value is the same
  // number, but only the lowercase spelling is accepted. This relies on the hash containing a
  // letter.
  upper[upper.find_first_of("abcdef")] -= 32;
  EXPECT_EQ(device_id_from_hw_hash(upper), std::nullopt);
  EXPECT_EQ(device_id_from_hw_hash(fa->hw_hash.substr(1)), std::nullopt);
}

TEST(HardwareIdentifiers, CandidateList) {
  std::vector<std::string> list;
  const std::vector<std::string> excluded{std::string(test_device::kOtherDeviceId)};
  // Returns true only when the id was added. A repeat, an excluded id and a malformed one are
  // refused and leave the list as it was.
  EXPECT_TRUE(push_candidate(list, excluded, test_device::kDeviceId));
  EXPECT_FALSE(push_candidate(list, excluded, test_device::kDeviceId));
  EXPECT_FALSE(push_candidate(list, excluded, test_device::kOtherDeviceId));
  EXPECT_FALSE(push_candidate(list, excluded, "short"));
  EXPECT_EQ(list, std::vector<std::string>{std::string(test_device::kDeviceId)});
}

}  // namespace
}  // namespace zelk::desktop::device
