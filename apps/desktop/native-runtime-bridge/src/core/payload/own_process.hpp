// The narrow snapshot of the running process that the installed-image witness is written
// against: its pid, the boot id, its start ticks as read from /proc/self/stat, the SHA-256 of its
// image and the open image itself. The process observation checks other processes through
// PeerError results; this snapshot of the bridge's own process reports operating-system style
// errors instead, because its callers turn them into refusals with their own step names. When
// the process observation offers a snapshot of this process, this becomes an adapter over it.
// It reads /proc/self and the boot id only; it must not observe other processes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/io_error.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/files.hpp"

namespace zelk::bridge::protected_files {

struct OwnProcessSnapshot {
  std::uint32_t pid = 0;
  std::string boot_id;      // 36 characters
  std::string start_ticks;  // field 22 of /proc/self/stat, as read
  common::Sha256Digest image_digest{};
  common::UniqueFd image;   // /proc/self/exe, read-only

  // The running process: InvalidData "invalid boot ID", InvalidData "invalid proc stat",
  // PermissionDenied "unsafe executable image", or the operating system's error.
  static IoResult<OwnProcessSnapshot> capture();
};

// "/proc/sys/kernel/random/boot_id" without its trailing line feeds, checked.
IoResult<std::string> read_boot_id();
// The start ticks (field 22) of a stat line of `pid`; InvalidData "invalid proc stat".
IoResult<std::string> parse_proc_stat(std::string_view text, std::uint32_t pid);
// The start ticks of this process, from /proc/self/stat.
IoResult<std::string> own_start_ticks(std::uint32_t pid);

}  // namespace zelk::bridge::protected_files
