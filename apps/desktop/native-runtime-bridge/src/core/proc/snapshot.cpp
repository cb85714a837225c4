/*
 * Captures the identity of the running process: its pid, boot id, start ticks, and an open, hashed
 * descriptor of its own executable. The /proc texts go through read_text and are then validated,
 * while the image is checked and hashed through a single descriptor that the snapshot keeps. A
 * failing step ends the capture with that step's error, so a caller gets a complete snapshot or
 * none. Random identifiers are made separately and share no state with it.
 */
#include "core/proc/snapshot.hpp"

#include <array>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/proc/procfs.hpp"
#include "zelk/common/utf8.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::bridge::proc {
namespace {

// Generous for the small /proc files read here; they are never near it.
constexpr std::size_t kWholeTextBound = 65536;
constexpr std::size_t kDigestChunk = 65536;

// A small /proc file whole, as text. The files read here are never near the bound; one that were
// would be refused with the caller's message rather than read without end.
IoResult<std::string> read_text(const char* path, std::string_view refusal) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(IoError::last_os());
  common::UniqueFd owned(fd);
  auto bytes = common::read_all(owned.get(), kWholeTextBound);
  if (!bytes) {
    if (bytes.error() == common::FileError::too_large) return fail(IoError::fixed(ErrorKind::InvalidData, refusal));
    return fail(IoError::from_code(bytes.error()));
  }
  std::string text(bytes->begin(), bytes->end());
  if (!common::is_valid_utf8(text))
    return fail(IoError::fixed(ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  return text;
}

// Ownership, link count and mode are judged here, but no size limit is applied.
bool is_safe_image(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
         (st.st_mode & 022) == 0 && (st.st_mode & 0111) != 0;
}

}  // namespace

IoResult<std::string> parse_proc_stat(std::string_view text, std::uint32_t pid) {
  auto ticks = proc_stat_start_ticks(text, pid);
  if (!ticks) return fail(IoError::fixed(ErrorKind::InvalidData, "invalid proc stat"));
  return std::string(*ticks);
}

// Trailing line feeds are removed before the shape check, so the returned text can be compared
// directly with an id that carries none.
IoResult<std::string> own_boot_id() {
  auto boot = read_text("/proc/sys/kernel/random/boot_id", "invalid boot ID");
  if (!boot) return fail(boot.error());
  while (!boot->empty() && boot->back() == '\n') boot->pop_back();
  if (!common::is_uuid_shaped_text(*boot)) return fail(IoError::fixed(ErrorKind::InvalidData, "invalid boot ID"));
  return std::move(*boot);
}

// The pid must be the caller's own: the text comes from /proc/self/stat, and another number fails
// the prefix check as "invalid proc stat".
IoResult<std::string> own_start_ticks(std::uint32_t pid) {
  auto stat_line = read_text("/proc/self/stat", "invalid proc stat");
  if (!stat_line) return fail(stat_line.error());
  return parse_proc_stat(*stat_line, pid);
}

IoResult<ProcessSnapshot> ProcessSnapshot::capture() {
  ProcessSnapshot snap;
  snap.pid = static_cast<std::uint32_t>(::getpid());

  auto boot = own_boot_id();
  if (!boot) return fail(boot.error());
  snap.boot_id = std::move(*boot);
  auto ticks = own_start_ticks(snap.pid);
  if (!ticks) return fail(ticks.error());
  snap.start_ticks = std::move(*ticks);

  int fd;
  do {
    fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(IoError::last_os());
  // Ownership passes to the snapshot before the first check, so each early return below closes the
  // descriptor. The local fd stays usable because snap holds it open.
  snap.image.reset(fd);
  struct stat st {};
  // Asking the descriptor rather than the path ties the check to the same file that is hashed
  // below.
  if (::fstat(fd, &st) != 0) return fail(IoError::last_os());
  if (!is_safe_image(st)) return fail(IoError::fixed(ErrorKind::PermissionDenied, "unsafe executable image"));

  common::Sha256 hasher;
  std::vector<std::uint8_t> chunk(kDigestChunk);
  off_t offset = 0;
  while (true) {
    // Reading by position leaves the file offset of the kept descriptor at 0 for whoever uses
    // snap.image later.
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os());
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  snap.image_digest = hasher.finish();
  return snap;
}

IoResult<std::string> random_generation() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may give fewer bytes than asked. If 10 arrive first, the next call asks for the
    // remaining 6 and writes them after those.
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os());
    }
    if (n == 0) return fail(IoError::fixed(ErrorKind::UnexpectedEof, "getrandom stalled"));
    filled += static_cast<std::size_t>(n);
  }
  return common::uuid_v4_text(bytes);
}

}  // namespace zelk::bridge::proc
