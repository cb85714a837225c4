// The bridge's own process as the lease and the install-tree witness start from it (pid, boot
// id, start ticks, the SHA-256 and the open file of its own image), the parser of a process
// "stat" line behind it, and the random generation text used for install ids, generations,
// socket handles and permits. Unlike the peer checks these report operating-system style errors
// (the read or open error unchanged, or a kind with a fixed message). Nothing here observes
// another process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/io_error.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/files.hpp"

namespace zelk::bridge::proc {

struct ProcessSnapshot {
  std::uint32_t pid = 0;
  std::string boot_id;      // 36 characters
  std::string start_ticks;  // field 22 of /proc/self/stat exactly as read
  common::Sha256Digest image_digest{};
  common::UniqueFd image;  // /proc/self/exe, read-only, kept open for the witness

  // InvalidData "invalid boot ID" or "invalid proc stat", PermissionDenied "unsafe executable
  // image", or the error of the underlying open or read.
  static IoResult<ProcessSnapshot> capture();
};

// The start time (field 22) of a stat line of `pid`, as text; InvalidData "invalid proc stat"
// unless the line begins with the pid and " (", at least 20 fields follow the last ") ", and the
// 20th is a decimal without leading zero (so not "0") that fits 64 bits.
IoResult<std::string> parse_proc_stat(std::string_view text, std::uint32_t pid);

// The kernel's boot id without its final line feed; InvalidData "invalid boot ID" unless it has
// the 8-4-4-4-12 shape.
IoResult<std::string> own_boot_id();
// The start ticks of this process (field 22 of /proc/self/stat); InvalidData "invalid proc stat".
IoResult<std::string> own_start_ticks(std::uint32_t pid);

// 16 bytes from getrandom as a lowercase version-4 UUID text (36 characters); the source's error
// unchanged, or UnexpectedEof "getrandom stalled" when it gives no bytes.
IoResult<std::string> random_generation();

}  // namespace zelk::bridge::proc
