// Bounded, strict readers of the Linux process file system used by the process observation: the
// canonical decimal, "Uid:" and boot id parsers, bounded reads of /proc files and links, the
// executable image's stamp and digest, and the small liveness and identity probes over open
// descriptors. Everything answers with a PeerError and drops the operating system's text. This
// module holds no descriptor beyond a call and decides nothing about which process is
// acceptable: the observation does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/io_error.hpp"
#include "core/proc/peer_error.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/files.hpp"

namespace zelk::bridge::proc {

inline constexpr std::size_t kProcTextBound = 65536;
inline constexpr std::size_t kBootIdBound = 37;
inline constexpr std::size_t kLinkBound = 4096;

// Space, tab, line feed, form feed and carriage return (not vertical tab).
bool is_ascii_space(char c) noexcept;
std::vector<std::string_view> split_ascii_space(std::string_view text);

// Canonical decimal: ASCII digits only, no sign, no leading zero unless the text is "0", within
// the width. Anything else is Malformed.
PeerResult<std::uint64_t> decimal_u64(std::string_view text);
PeerResult<std::uint32_t> decimal_u32(std::string_view text);

// Real, effective, saved and filesystem uid, in that order.
using Uids = std::array<std::uint32_t, 4>;
// The one "Uid:" line of a status text with exactly four canonical decimals.
PeerResult<Uids> parse_uids(std::string_view status_text);

// The whole boot_id file: 36 characters of lowercase 8-4-4-4-12 hex and one final line feed.
PeerResult<std::string> parse_boot_id(std::string_view bytes);

// The start time (field 22) of a "stat" line: the line must begin with the pid and " (", the
// command name ends at the last ") " (names may hold ") " themselves), and at least 20 fields must
// follow it, the 20th of them a non-zero decimal without leading zero that fits 64 bits. The
// field's text, or nothing when any of this fails.
std::optional<std::string_view> proc_stat_start_ticks(std::string_view text, std::int64_t pid);

// What fstat says of an executable image; compared field by field.
struct ImageStamp {
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;
  bool operator==(const ImageStamp&) const = default;
};

inline constexpr std::uint64_t kMaxImageSize = 4294967296ull;

// --- readers over descriptors ----------------------------------------------------------------

// openat with close-on-exec added; a NUL in the name is Invalid, a failed open Unavailable.
PeerResult<common::UniqueFd> open_at(int directory, std::string_view name, int flags);
// Reads to end of file in 8 KiB chunks, checking the deadline before each read and at the end.
// More than `bound` bytes is Malformed (exactly `bound` is accepted). Closes the descriptor.
PeerResult<std::vector<std::uint8_t>> read_file(common::UniqueFd fd, std::size_t bound, Deadline deadline);
// A small /proc file as UTF-8 text, opened without following a link, at most 64 KiB.
PeerResult<std::string> proc_text(int directory, std::string_view name, Deadline deadline);

// readlinkat into 4 KiB: the link text, the system's error unchanged, or InvalidData "proc link
// exceeds bound" when the link fills the whole buffer (refused rather than truncated).
IoResult<std::string> link_at(int directory, const char* name);

// (device, inode) of an open descriptor; an fstat error is Io.
PeerResult<std::pair<std::uint64_t, std::uint64_t>> file_id(int fd);
// The stamp of an executable image that is safe to trust: a regular file with one link, 1 byte to
// 4 GiB, owned by root or the effective uid, not writable by group or others, executable by
// someone. An fstat error is Io, any other failure Changed.
PeerResult<ImageStamp> image_stamp(int fd);
// SHA-256 of the image by positioned reads, bound to the stamp: the file must end exactly at the
// stamp's size and still carry the same stamp afterwards (else Changed).
PeerResult<common::Sha256Digest> image_digest(int fd, const ImageStamp& stamp, Deadline deadline);
// Changed once the process behind a pidfd has exited.
Status live(int pidfd);
// The kernel's boot id, read from /proc/sys/kernel/random/boot_id.
PeerResult<std::string> boot_id(Deadline deadline);
// Field 22 of the process's "stat" line. A line that no longer describes this pid is Changed.
PeerResult<std::uint64_t> start(int directory, std::int32_t pid, Deadline deadline);
// The process's image link as the kernel reports it: Io when it cannot be read, Changed when it
// is empty or names a deleted file.
PeerResult<std::string> image_link(int directory);

}  // namespace zelk::bridge::proc
