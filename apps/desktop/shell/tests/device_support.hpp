// Known device records for the device identity tests: key pairs from the RFC 8032 and RFC 7748
// test vectors (so every encoded value can be checked against published numbers) and pins made
// of fixed, valid texts.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <vector>
#include <string>
#include <string_view>

#include "device/files.hpp"
#include "device/hardware.hpp"
#include "device/identity.hpp"
#include "support/scratch.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/encoding.hpp"

namespace zelk::desktop::device::test_device {

inline constexpr std::string_view kDeviceId = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kOtherDeviceId = "ZYXWVUTSRQPONMLKJIHGFEDCBA";
inline constexpr std::string_view kHwHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr std::string_view kEd25519SeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr std::string_view kX25519PrivateHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
inline constexpr std::string_view kX25519PublicHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  auto b = common::hex_decode(hex);
  if (!b) throw std::runtime_error("bad hex in a test vector");
  return *b;
}

// Set 1: RFC 8032 test 1 and Alice of RFC 7748; set 2: RFC 8032 test 2 and Bob.
inline DeviceKeysFile keys_record(int set = 1) {
  const auto seed = unhex(set == 1 ? kEd25519SeedHex
                                   : "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const auto kx = unhex(set == 1 ? kX25519PrivateHex
                                 : "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  DeviceKeysFile f;
  f.v = 1;
  f.sign.d = common::SecretString(common::base64url_encode(seed));
  f.sign.x = common::base64url_encode(*common::ed25519_public_from_seed(seed));
  f.kx.d = common::SecretString(common::base64url_encode(kx));
  f.kx.x = common::base64url_encode(*common::x25519_public_from_private(kx));
  f.created_at = "2025-03-01T09:30:00Z";
  return f;
}

inline DevicePin pin(std::uint8_t v, std::string_view device_id = kDeviceId, std::string machine_id = "0123abcd",
                     std::optional<std::string> scope = std::nullopt) {
  if (v == 2 && !scope) scope = "uid:" + std::to_string(::getuid());
  return DevicePin{v, std::string(device_id), std::string(kHwHash), std::move(machine_id), "2025-03-01T09:30:00Z",
                   std::move(scope)};
}

inline const std::filesystem::path kFakeLsblk = std::filesystem::path(ZELK_TEST_SOURCE_DIR) / "testing/fakes/lsblk";

// A fixture root for the readings and the stand-in lsblk, whose runs are recorded.
class HardwareRoot {
 public:
  HardwareRoot() : dir_("hardware-root") {
    ::setenv("ZELK_FAKE_LSBLK_LOG", log().c_str(), 1);
    ::unsetenv("ZELK_FAKE_LSBLK_MODE");
  }
  ~HardwareRoot() {
    ::unsetenv("ZELK_FAKE_LSBLK_LOG");
    ::unsetenv("ZELK_FAKE_LSBLK_MODE");
  }
  void file(std::string_view absolute, std::string_view content) {
    test_support::write_file(dir_.path() / std::filesystem::path(absolute).relative_path(), content);
  }
  void mode(const char* m) { ::setenv("ZELK_FAKE_LSBLK_MODE", m, 1); }
  HardwareSources sources() const {
    HardwareSources s;
    s.root = dir_.path();
    s.lsblk = kFakeLsblk;
    s.real_uid = [] { return 1000u; };
    return s;
  }
  // The argument lists of every lsblk run so far, each joined by blanks.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    const std::string text = std::filesystem::exists(log()) ? test_support::read_file(log()) : "";
    std::string current;
    std::size_t i = 0;
    while (i < text.size()) {
      auto end = text.find('\0', i);
      std::string arg = text.substr(i, end - i);
      i = end + 1;
      if (arg.empty()) {
        out.push_back(current);
        current.clear();
      } else {
        current += current.empty() ? arg : " " + arg;
      }
    }
    return out;
  }

 private:
  std::filesystem::path log() const { return dir_.path() / "lsblk.log"; }
  test_support::ScratchDir dir_;
};

// Readings that give a fingerprint without running lsblk: a machine id, a CPU model and the
// serial of the root disk in /sys.
inline void usual_hardware(HardwareRoot& root, std::string_view machine_id = "0123abcd") {
  root.file("/etc/machine-id", std::string(machine_id) + "\n");
  root.file("/proc/cpuinfo", "model name\t: Test CPU\n");
  root.file("/proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
  root.file("/sys/block/sda/device/serial", "DISK-1\n");
}

// The session store as the identity establishment sees it: a device store folder, a daemon
// device folder (the same folder unless a test separates them), the reading cache over a fixture
// root, and the session facts a test sets.
class FakeSessionStore final : public SessionStore {
 public:
  explicit FakeSessionStore(const std::filesystem::path& base, const HardwareRoot& hardware)
      : store_(SecretStore::on_disk(base / "device")), daemon_(base / "device"), reading_(hardware.sources()) {}

  const SecretStore& device_store() const override { return store_; }
  std::filesystem::path daemon_device_dir() const override { return daemon_; }
  HardwareReading& hardware_reading() override { return reading_; }
  std::optional<std::string> access_token_claim(std::string_view claim) const override {
    return claim == "dev" ? account_id : std::nullopt;
  }
  LoadState load_state() const override { return state; }

  void set_daemon_dir(std::filesystem::path p) { daemon_ = std::move(p); }
  const std::filesystem::path& folder() const { return store_.folder; }

  std::optional<std::string> account_id;
  LoadState state;

 private:
  SecretStore store_;
  std::filesystem::path daemon_;
  HardwareReading reading_;
};

}  // namespace zelk::desktop::device::test_device
