/*
 * Reads the identity of the running process from /proc: the boot id, the start ticks and the
 * executable image, which is opened, checked and hashed. Capturing takes these in that order after
 * the pid and stops at the first failure, so a caller gets a complete snapshot or an error. The
 * image is hashed through the same descriptor that was checked and that the snapshot then keeps.
 */
#include "core/payload/own_process.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/proc/procfs.hpp"

namespace zelk::bridge::protected_files {

namespace {

// Procfs files report a size of 0, so a reader needs a limit of its own rather than the file's
// size.
constexpr std::size_t kProcTextBound = 65536;

IoResult<std::string> read_text(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(IoError::last_os());
  common::UniqueFd file(fd);
  auto bytes = common::read_all(file.get(), kProcTextBound);
  if (!bytes) return fail(IoError::from_code(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

bool valid_boot_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The dashes split the id into groups of 8, 4, 4, 4 and 12 characters. Upper-case hex digits
    // are refused, so one id has one spelling and can be compared as text.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

IoResult<std::string> read_boot_id() {
  auto text = read_text("/proc/sys/kernel/random/boot_id");
  if (!text) return fail(text.error());
  while (!text->empty() && text->back() == '\n') text->pop_back();
  if (!valid_boot_id(*text)) return fail(IoError::fixed(ErrorKind::InvalidData, "invalid boot ID"));
  return *text;
}

IoResult<std::string> parse_proc_stat(std::string_view text, std::uint32_t pid) {
  auto ticks = proc::proc_stat_start_ticks(text, pid);
  if (!ticks) return fail(IoError::fixed(ErrorKind::InvalidData, "invalid proc stat"));
  return std::string(*ticks);
}

IoResult<std::string> own_start_ticks(std::uint32_t pid) {
  auto stat = read_text("/proc/self/stat");
  if (!stat) return fail(stat.error());
  return parse_proc_stat(*stat, pid);
}

IoResult<OwnProcessSnapshot> OwnProcessSnapshot::capture() {
  OwnProcessSnapshot snap;
  snap.pid = static_cast<std::uint32_t>(::getpid());
  auto boot = read_boot_id();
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
  // The snapshot owns the descriptor from here on, early returns included; fd is just its number
  // for the calls below.
  snap.image.reset(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(IoError::last_os());
  // Mode 0755 passes, 0775 fails on the group write bit, and 0644 fails for want of an execute
  // bit.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      (st.st_mode & 022) != 0 || (st.st_mode & 0111) == 0)
    return fail(IoError::fixed(ErrorKind::PermissionDenied, "unsafe executable image"));

  common::Sha256 hash;
  std::vector<std::uint8_t> chunk(65536);
  off_t offset = 0;
  while (true) {
    // pread leaves the descriptor's own position at 0 for later users of the image. Short reads
    // are fine because the offset moves by n: 100000 bytes may arrive as 65536 and 34464, and the
    // next read returns 0 and ends the loop.
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os());
    }
    if (n == 0) break;
    hash.update(std::span(chunk.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  snap.image_digest = hash.finish();
  return snap;
}

}  // namespace zelk::bridge::protected_files
