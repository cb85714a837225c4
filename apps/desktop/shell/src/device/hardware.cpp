/*
 * Reads identifying facts about the computer, from system files below a configurable root and from
 * lsblk, and turns them into hashes and device ids. Raw readings are normalized, joined into one
 * text in a fixed order and hashed; the device id comes from a second hash of the first. Changing
 * the normalization, the order or the separators therefore changes the ids of existing computers.
 * Readings are cached under a lock once they are good enough to give a fingerprint. Helpers at the
 * end tie an id to one OS user and collect candidate ids.
 */
#include "device/hardware.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <thread>

#include "device/files.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/text.hpp"
#include "zelk/common/utf8.hpp"

#ifndef ZELK_LSBLK_PATH
// An absolute path, started without a search through PATH; a build can define another.
#define ZELK_LSBLK_PATH "/usr/bin/lsblk"
#endif

extern char** environ;

namespace zelk::desktop::device {
namespace {

// Far above any of these files; a bound so that a strange /proc cannot make a reading unbounded.
constexpr std::size_t kReadLimit = 4 * 1024 * 1024;

// Touches A to Z alone, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for empty text, which leading_letters needs to accept a name without a number such as
// "sda". Callers that require a digit must test for empty themselves.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A text file below the root, read whole; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& root, std::string_view absolute) {
  // The leading slash has to go: joining an absolute path with "/" would discard the root and read
  // the real system's file.
  const auto path = root / std::filesystem::path(absolute).relative_path();
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  common::UniqueFd fd(raw);
  auto bytes = common::read_all(fd.get(), kReadLimit);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!common::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The returned views point into the given text, which must outlive them. A final line break adds
// no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The line "/dev/nvme0n1p2 / ext4 rw" gives "nvme0n1p2". Root entries whose device is not below
// /dev/, such as an overlay, are passed over and the search goes on.
std::optional<std::string> root_device_name(const std::filesystem::path& root) {
  auto mounts = read_text(root, "/proc/mounts");
  if (!mounts) return std::nullopt;
  for (auto line : lines_of(*mounts)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto first_space = line.find(' ');
    if (first_space == std::string_view::npos) continue;
    const auto device = line.substr(0, first_space);
    const auto rest = line.substr(first_space + 1);
    const auto mount_point = rest.substr(0, rest.find(' '));
    if (mount_point != "/" || !device.starts_with("/dev/")) continue;
    return std::string(device.substr(5));
  }
  return std::nullopt;
}

std::optional<std::string> cpu_model(const std::filesystem::path& root) {
  auto info = read_text(root, "/proc/cpuinfo");
  if (!info) return std::nullopt;
  for (auto line : lines_of(*info)) {
    // Splits at the first colon, so a colon inside the model's name is kept. The first processor
    // listed decides.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (common::trim_white_space(line.substr(0, colon)) == "model name")
      return std::string(common::trim_white_space(line.substr(colon + 1)));
  }
  return std::nullopt;
}

// Goes from the most exact source to the least: the root disk's own serial in /sys, then lsblk for
// that disk, then the first serial lsblk lists for any disk. The last step also serves when the
// root disk is unknown.
std::optional<std::string> disk_serial(const HardwareSources& sources) {
  std::optional<std::string> disk;
  if (auto device = root_device_name(sources.root)) disk = root_disk_name(*device);
  if (disk) {
    if (auto s = first_line(read_text(sources.root, "/sys/block/" + *disk + "/device/serial"))) return s;
    if (auto s = first_line(run_lsblk(sources, {"-dno", "SERIAL", "/dev/" + *disk}))) return s;
  }
  return first_line(run_lsblk(sources, {"-dno", "SERIAL"}));
}

HardwareIds read_hardware(const HardwareSources& sources) {
  HardwareIds ids;
  ids.machine_id = first_line(read_text(sources.root, "/etc/machine-id"));
  // The D-Bus copy is consulted when the main file is missing, unreadable or blank, since
  // first_line gives nothing in each of these cases.
  if (!ids.machine_id) ids.machine_id = first_line(read_text(sources.root, "/var/lib/dbus/machine-id"));
  ids.disk_serial = disk_serial(sources);
  ids.cpu_model = cpu_model(sources.root);
  // This file is commonly readable by root alone, so the reading is often absent; fingerprint_text
  // allows for gaps.
  ids.board_serial = first_line(read_text(sources.root, "/sys/class/dmi/id/board_serial"));
  const unsigned uid = sources.real_uid ? sources.real_uid() : static_cast<unsigned>(::getuid());
  ids.user_scope = "uid:" + std::to_string(uid);
  ids.platform = Platform::linux;
  return ids;
}

// Reads a pipe to its end. Once `stop` is set (the child has ended) it gives up at the first quiet
// moment, so that a descendant that kept the pipe open cannot hold the caller.
void drain(int fd, std::string& out, std::atomic<bool>& stop, std::atomic<bool>& failed) {
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit lets the loop notice `stop` even when nothing arrives.
    int ready = ::poll(&p, 1, 50);
    if (ready < 0) {
      if (errno == EINTR) continue;
      failed = true;
      return;
    }
    // `stop` is looked at only when the pipe is quiet, so output already waiting there is read
    // before giving up.
    if (ready == 0) {
      if (stop) return;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failed = true;
      return;
    }
    if (n == 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The negative id addresses the whole process group that run_lsblk gave the child. Waiting
// afterwards collects the child, so that no zombie stays behind.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::filesystem::path HardwareSources::default_lsblk_path() { return ZELK_LSBLK_PATH; }

HardwareReading::HardwareReading(HardwareSources sources) : sources_(std::move(sources)) {}

HardwareIds hardware_ids(HardwareReading& cache) {
  // Held during the whole reading, so callers arriving together wait for one result instead of
  // each starting lsblk.
  auto guard = cache.lock_.lock();
  if (cache.cached_) return *cache.cached_;
  HardwareIds ids = read_hardware(cache.sources_);
  // A reading too poor for a fingerprint is returned but not kept, so the next call tries again. A
  // kept one is not refreshed.
  if (fingerprint_text(ids)) cache.cached_ = ids;
  return ids;
}

// Starts lsblk, collects its output on a second thread and waits with a time limit. Failure to
// start, a non-zero exit, a signal, the time limit and a read error all give nothing, even if part
// of the output had arrived.
std::optional<std::string> run_lsblk(const HardwareSources& sources, const std::vector<std::string>& arguments) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the duplicate made for its standard
  // output below does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  common::UniqueFd read_end(fds[0]), write_end(fds[1]);

  std::vector<std::string> argv_text{"lsblk"};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  auto argv = common::argument_pointers(argv_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that stopping it at the limit stops anything it started as well.
  sigset_t none;
  // A child inherits the caller's blocked signals, so it is given an empty mask instead.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Zero makes the child's own pid its group id, which is why kill_and_reap can address the group
  // as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  // Without these flags the mask and group set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, sources.lsblk.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy must be closed, or the reader would never see the end of the pipe.
  write_end.reset();
  if (err != 0) return std::nullopt;

  std::string output;
  std::atomic<bool> stop{false}, read_failed{false};
  std::thread reader;
  try {
    // Reading runs beside the wait because a child that fills the pipe blocks until someone
    // empties it. `output` belongs to this thread until the join.
    reader = std::thread([&] { drain(read_end.get(), output, stop, read_failed); });
  } catch (...) {
    // The child is already running when the thread fails to start, so it has to be stopped and
    // collected here.
    kill_and_reap(pid);
    return std::nullopt;
  }

  const auto deadline = sources.clock->now() + sources.lsblk_limit;
  bool exited_ok = false;
  while (true) {
    int status = 0;
    // WNOHANG returns at once, which lets the loop compare the clock with the deadline between
    // polls.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      break;
    }
    if (r < 0 && errno != EINTR) {
      kill_and_reap(pid);
      break;
    }
    if (sources.clock->now() >= deadline) {
      kill_and_reap(pid);
      break;
    }
    if (sources.sleep) sources.sleep(sources.lsblk_poll);
    else std::this_thread::sleep_for(sources.lsblk_poll);
  }
  // Set once the waiting is over, and before the join: a descendant still holding the pipe would
  // otherwise keep the reader, and so this call, waiting.
  stop = true;
  reader.join();
  if (!exited_ok || read_failed) return std::nullopt;
  return common::to_utf8_lossy(output);
}

// Blank lines are skipped and a missing text passes through as missing, so the readers can be
// wrapped in this call directly.
std::optional<std::string> first_line(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  for (auto line : lines_of(*text)) {
    auto trimmed = common::trim_white_space(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// With prefix "nvme", "nvme0n1p2" gives "nvme0n1". The last "p" must lie after the prefix, follow
// a digit and have digits behind it, so "nvme0n1" and "nvme0n1p" give nothing.
std::optional<std::string> strip_partition_suffix(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const auto p = name.rfind('p');
  if (p == std::string_view::npos || p < prefix.size() || p == 0) return std::nullopt;
  if (!is_digit(name[p - 1])) return std::nullopt;
  const auto number = name.substr(p + 1);
  if (number.empty() || !all_digits(number)) return std::nullopt;
  return std::string(name.substr(0, p));
}

// "sda3" and "sda" both give "sda". Anything other than digits after the letters gives nothing, as
// does a name that starts with a digit.
std::optional<std::string> leading_letters(std::string_view name) {
  std::size_t n = 0;
  while (n < name.size() && name[n] >= 'a' && name[n] <= 'z') ++n;
  if (n == 0 || !all_digits(name.substr(n))) return std::nullopt;
  return std::string(name.substr(0, n));
}

std::optional<std::string> root_disk_name(std::string_view name) {
  // Mapped and loop devices are layers over other storage, so no disk name is drawn from them;
  // disk_serial then falls back to the general listing.
  if (name.starts_with("mapper/") || name.starts_with("dm-") || name.starts_with("loop")) return std::nullopt;
  // The name goes into a /sys path and an lsblk argument: it must stay one plain entry of /dev.
  if (name.empty() || name.find('/') != std::string_view::npos || name.starts_with('.')) return std::nullopt;
  // Disks whose own names end in a digit number their partitions after a "p" (nvme0n1p2,
  // mmcblk0p1, md0p1, nbd0p1); without that suffix the name is the whole disk and keeps its digits.
  for (std::string_view family : {"nvme", "mmcblk", "md", "nbd"}) {
    // These families must be tried before leading_letters, which would cut "md0" to "md". The
    // digit test keeps out names that merely begin with the same letters.
    if (name.starts_with(family) && name.size() > family.size() && is_digit(name[family.size()])) {
      if (auto disk = strip_partition_suffix(name, family)) return disk;
      return std::string(name);
    }
  }
  if (auto disk = leading_letters(name)) return disk;
  return std::string(name);
}

// Trims the text, joins runs of white space into one blank and turns known filler values into
// empty text. "  AB   12 " becomes "AB 12".
std::string normalize_identifier(const std::optional<std::string>& text) {
  if (!text) return {};
  std::string joined;
  std::string_view rest = *text;
  bool pending_blank = false;
  while (!rest.empty()) {
    const auto step = common::decode_utf8_step(rest);
    if (step.valid && common::is_white_space(step.value)) {
      // The blank is only noted here and written when another character follows, so neither
      // leading nor trailing white space reaches the result.
      pending_blank = !joined.empty();
    } else {
      if (pending_blank) joined.push_back(' ');
      pending_blank = false;
      // Bytes that are not valid UTF-8 are copied unchanged, not dropped.
      joined.append(rest.substr(0, step.length));
    }
    rest.remove_prefix(step.length);
  }
  static constexpr std::array<std::string_view, 19> kPlaceholders{
      "",        "0",       "na",           "n/a",           "oem",           "none",
      "null",    "empty",   "unknown",      "default",       "invalid",       "00000000",
      "no asset tag",       "not specified", "not available", "default string", "system serial number",
      "to be filled by o.e.m", "to be filled by o.e.m."};
  // The comparison ignores ASCII case and needs the whole value to match; a real value is returned
  // in its original case.
  const std::string lower = ascii_lower(joined);
  if (std::find(kPlaceholders.begin(), kPlaceholders.end(), lower) != kPlaceholders.end()) return {};
  return joined;
}

// Used for the machine id, so a difference in letter case there does not change the fingerprint;
// the other readings keep their case.
std::string normalize_optional_identifier(const std::optional<std::string>& text) {
  return ascii_lower(normalize_identifier(text));
}

std::optional<std::string> fingerprint_text(const HardwareIds& r) {
  const std::string m = normalize_optional_identifier(r.machine_id);
  const std::string d = normalize_identifier(r.disk_serial);
  const std::string c = normalize_identifier(r.cpu_model);
  const std::string b = normalize_identifier(r.board_serial);
  const int present = !m.empty() + !d.empty() + !c.empty() + !b.empty();
  // One reading alone is too weak to tell computers apart, so at least two are required.
  if (present < 2) return std::nullopt;
  std::string_view platform = "linux";
  if (r.platform == Platform::windows) platform = "windows";
  else if (r.platform == Platform::macos) platform = "macos";
  // A missing reading leaves its place empty: machine id "ab12" and processor "Some CPU" give
  // "linux|ab12||Some CPU|". The user scope is left out, so users of one computer share the
  // fingerprint.
  return std::string(platform) + "|" + m + "|" + d + "|" + c + "|" + b;
}

std::optional<HardwareFingerprint> fingerprint(const HardwareIds& readings) {
  auto text = fingerprint_text(readings);
  if (!text) return std::nullopt;
  const auto h1 = common::sha256(common::byte_view(*text));
  // Hashes the 32 raw bytes of the first hash, not its hex text. device_id_from_hw_hash decodes
  // the hex first for that reason and reaches the same id.
  const auto h2 = common::sha256(h1);
  return HardwareFingerprint{std::move(*text), common::hex_encode(h1),
                             base32_id(std::span<const std::uint8_t, 16>(h2.data(), 16))};
}

// 128 bits at five per character need 26 characters, the length is_device_id asks for.
std::string base32_id(std::span<const std::uint8_t, 16> bytes) {
  return common::base32_encode(bytes, common::Padding::omit);
}

// Recovers the machine-wide id from a stored hash alone, without reading the hardware.
std::optional<std::string> device_id_from_hw_hash(std::string_view hw_hash) {
  if (!is_hw_hash(hw_hash)) return std::nullopt;
  auto raw = common::hex_decode(hw_hash);
  if (!raw) return std::nullopt;
  const auto h = common::sha256(*raw);
  return base32_id(std::span<const std::uint8_t, 16>(h.data(), 16));
}

std::string user_device_id(std::string_view hw_hash, std::string_view scope) {
  // The hash goes in as hex text. The fixed prefix keeps these inputs apart from the fingerprint
  // texts, which start with a platform name.
  const std::string text = "zelk-user-device/v1|" + std::string(hw_hash) + "|" + std::string(scope);
  const auto h = common::sha256(common::byte_view(text));
  return base32_id(std::span<const std::uint8_t, 16>(h.data(), 16));
}

std::optional<std::string> pin_scope_matches(std::string_view hw_hash, std::string_view device_id,
                                             const HardwareIds& readings) {
  if (!readings.user_scope || !is_user_scope(*readings.user_scope)) return std::nullopt;
  // The id is derived again for the current user and compared, so a machine-wide id or another
  // user's id gives nothing.
  if (user_device_id(hw_hash, *readings.user_scope) != device_id) return std::nullopt;
  return *readings.user_scope;
}

// Keeps candidates in the order they are offered, and the result tells whether the list grew. A
// malformed, excluded or already listed id leaves it unchanged.
bool push_candidate(std::vector<std::string>& list, std::span<const std::string> excluded, std::string_view id) {
  if (!is_device_id(id)) return false;
  if (std::find(excluded.begin(), excluded.end(), id) != excluded.end()) return false;
  if (std::find(list.begin(), list.end(), id) != list.end()) return false;
  list.emplace_back(id);
  return true;
}

}  // namespace zelk::desktop::device
