// Hardware readings and the device id: reads this computer's machine id, root-disk serial, CPU
// model and board serial (files under /etc, /var/lib, /proc and /sys, and the `lsblk` tool),
// keeps them in the session store's reading cache once they give a fingerprint, and derives the
// fingerprint text, the hardware hash, the machine-wide device id and the per-OS-user device id,
// so that the same computer always yields the same ids.
//
// Every file is read below a root folder and `lsblk` is run by an absolute path, both given by
// `HardwareSources`, so that tests point them at fixture trees and a stand-in. No reading fails:
// what cannot be read is simply absent, and nothing is logged here. Which id is pinned is decided
// by the identity establishment, not here.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/common/clock.hpp"
#include "zelk/common/sync.hpp"

namespace zelk::desktop::device {

enum class Platform { windows, linux, macos };

struct HardwareIds {
  std::optional<std::string> machine_id;
  std::optional<std::string> disk_serial;
  std::optional<std::string> cpu_model;
  std::optional<std::string> board_serial;
  std::optional<std::string> user_scope;
  std::optional<Platform> platform;  // none counts as linux

  bool operator==(const HardwareIds&) const = default;
};

struct HardwareFingerprint {
  std::string text;
  std::string hw_hash;    // 64 lowercase hex digits
  std::string device_id;  // the machine-wide id, 26 base32 characters
};

// Where the readings come from.
struct HardwareSources {
  // Every /etc, /var/lib, /proc and /sys path is read below this folder.
  std::filesystem::path root = "/";
  // Run by this absolute path, never looked up in PATH.
  std::filesystem::path lsblk = default_lsblk_path();
  std::chrono::milliseconds lsblk_limit{8000};
  std::chrono::milliseconds lsblk_poll{25};
  const common::MonotonicClock* clock = &common::system_monotonic_clock();
  // How the poll loop waits; tests move a manual clock here instead of sleeping.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The real user id of the process, for the OS-user scope.
  std::function<unsigned()> real_uid;

  // The build's `lsblk` (util-linux's, /usr/bin/lsblk unless the build says otherwise).
  static std::filesystem::path default_lsblk_path();
};

// The session store's hardware reading cache: one optional reading behind the "hardware reading"
// lock, filled by the first reading that gives a fingerprint text and never refreshed in a run.
class HardwareReading {
 public:
  explicit HardwareReading(HardwareSources sources = {});
  HardwareReading(const HardwareReading&) = delete;
  HardwareReading& operator=(const HardwareReading&) = delete;

  const HardwareSources& sources() const { return sources_; }

 private:
  friend HardwareIds hardware_ids(HardwareReading& cache);
  HardwareSources sources_;
  common::NamedMutex lock_{"hardware reading"};
  std::optional<HardwareIds> cached_;
};

// The readings: the cached copy, or a fresh reading (cached when it gives a fingerprint text).
// Holds the "hardware reading" lock throughout, `lsblk` runs included (up to twice its limit).
HardwareIds hardware_ids(HardwareReading& cache);

// Standard output of `lsblk` with the arguments, when it exits with status 0 within the limit;
// decoded as UTF-8 with invalid sequences replaced.
std::optional<std::string> run_lsblk(const HardwareSources& sources, const std::vector<std::string>& arguments);

// The first line that is not empty after trimming, trimmed.
std::optional<std::string> first_line(const std::optional<std::string>& text);
// The disk of a partition whose name carries a "p" before its number (nvme0n1p2, mmcblk0p1).
std::optional<std::string> strip_partition_suffix(std::string_view name, std::string_view prefix);
// The leading run of a-z, when everything after it is digits (sda1 gives sda); else none.
std::optional<std::string> leading_letters(std::string_view name);
// The whole disk holding a root device name below /dev ("sda3" gives "sda"), or none for device
// mapper, dm- and loop devices. Families whose whole-disk names end in a digit (nvme, mmcblk, md,
// nbd) keep their digits.
std::optional<std::string> root_disk_name(std::string_view device_name);

// White space runs joined by single blanks; placeholders ("To Be Filled By O.E.M.", "none" …) give
// the empty text. Case is kept.
std::string normalize_identifier(const std::optional<std::string>& text);
// The same, lower-cased (for comparing machine ids).
std::string normalize_optional_identifier(const std::optional<std::string>& text);

// "linux|{machine id}|{disk serial}|{cpu model}|{board serial}" when at least two are non-empty.
std::optional<std::string> fingerprint_text(const HardwareIds& readings);
std::optional<HardwareFingerprint> fingerprint(const HardwareIds& readings);

// 26 characters of RFC 4648 base32 without padding.
std::string base32_id(std::span<const std::uint8_t, 16> bytes);
// The machine-wide id of a saved `hw_hash` (64 lowercase hex digits only).
std::optional<std::string> device_id_from_hw_hash(std::string_view hw_hash);
// The id of one OS user: base32 of SHA-256("zelk-user-device/v1|{hw_hash}|{scope}").
std::string user_device_id(std::string_view hw_hash, std::string_view scope);
// The readings' OS-user scope when the identity is that user's per-user identity.
std::optional<std::string> pin_scope_matches(std::string_view hw_hash, std::string_view device_id,
                                             const HardwareIds& readings);
// Appends the id when it is a valid device id, not excluded and not listed yet.
bool push_candidate(std::vector<std::string>& list, std::span<const std::string> excluded, std::string_view id);

}  // namespace zelk::desktop::device
