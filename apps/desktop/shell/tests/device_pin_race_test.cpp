// The first pin of a fresh installation is raced between the desktop program and the daemon, two
// processes that each create the daemon's identity.json by a hard link from their own temporary.
// Whoever links first wins; the other never replaces the file, and the desktop ends up pinned to
// whatever identity.json holds.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "device/identity.hpp"
#include "device_support.hpp"
#include "support/scratch.hpp"

namespace zelk::desktop::device {
namespace {

using test_device::FakeSessionStore;
using test_device::HardwareRoot;
using test_support::read_file;
using test_support::ScratchDir;

// Runs `body` in a child process once every write end of the start pipe is closed; its result is
// the exit code.
template <class Body>
pid_t start_child(const int (&start)[2], Body body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(start[1]);
  char c;
  while (::read(start[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::_exit(body());
}

int exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FirstPinRace, TwoProcessesNeverReplaceEachOthersPinAndAgree) {
  constexpr int kRounds = 30;
  int daemon_won = 0, desktop_won = 0;
  for (int round = 0; round < kRounds; ++round) {
    HardwareRoot hardware;
    test_device::usual_hardware(hardware);
    ScratchDir base("pin-race");
    const auto folder = base.path() / "device";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);

    // The daemon's own pin: another id, but one that fits this computer and OS user.
    FakeSessionStore probe(base.path(), hardware);
    const auto fp = *fingerprint(hardware_ids(probe.hardware_reading()));
    const DevicePin theirs{2, std::string(test_device::kOtherDeviceId), fp.hw_hash, "0123abcd",
                           "2024-01-01T00:00:00Z", "uid:1000"};
    const std::string daemon_bytes = encode_pin(theirs) + "\n";

    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    const pid_t desktop = start_child(start, [&] {
      FakeSessionStore store(base.path(), hardware);
      return establish_identity(store) ? 0 : 1;
    });
    const pid_t daemon = start_child(start, [&] {
      const auto temporary = folder / (".identity.json.daemon-" + std::to_string(::getpid()));
      if (!common::secret_store::write_new_file(temporary, common::byte_view(daemon_bytes))) return 2;
      const int linked = ::link(temporary.c_str(), (folder / "identity.json").c_str());
      const int err = errno;
      ::unlink(temporary.c_str());
      if (linked == 0) return 0;
      return err == EEXIST ? 3 : 4;
    });
    ::close(start[0]);
    ::close(start[1]);  // both children start now
    const int desktop_code = exit_code(desktop);
    const int daemon_code = exit_code(daemon);
    ASSERT_EQ(desktop_code, 0) << "round " << round;
    ASSERT_TRUE(daemon_code == 0 || daemon_code == 3) << "round " << round << ": daemon exit " << daemon_code;

    const std::string on_disk = read_file(folder / "identity.json");
    const auto saved = std::get<DevicePin>(load_pin(folder));
    const auto daemon_view = std::get<DevicePin>(read_daemon_pin(folder));
    // Whoever lost never replaced the winner's file, and both now name one device id.
    EXPECT_EQ(saved.device_id, daemon_view.device_id) << "round " << round;
    if (daemon_code == 0) {
      ++daemon_won;
      EXPECT_EQ(on_disk, daemon_bytes) << "round " << round;
      EXPECT_EQ(saved.device_id, test_device::kOtherDeviceId) << "round " << round;
    } else {
      ++desktop_won;
      EXPECT_EQ(on_disk, encode_pin(daemon_view) + "\n") << "round " << round;
      EXPECT_EQ(saved.device_id, user_device_id(fp.hw_hash, "uid:1000")) << "round " << round;
    }
    // Neither left a temporary behind.
    for (const auto& e : std::filesystem::directory_iterator(folder))
      EXPECT_FALSE(e.path().filename().string().starts_with(".identity.json.")) << e.path();
  }
  RecordProperty("daemon_won", daemon_won);
  RecordProperty("desktop_won", desktop_won);
  EXPECT_EQ(daemon_won + desktop_won, kRounds);
}

}  // namespace
}  // namespace zelk::desktop::device
