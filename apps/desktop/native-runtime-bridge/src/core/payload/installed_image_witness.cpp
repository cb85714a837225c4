/*
 * Ties the running process to one opened installed file and repeats that proof on demand. The
 * capture step takes a process snapshot, compares its image with the installed descriptor, records
 * the image's identity, size and times, and then runs the later check once on its own result. That
 * check compares the process first and the files second, against the values recorded at capture,
 * and updates none of them.
 */
#include "core/payload/installed_image_witness.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::bridge::protected_files {

namespace {

IoError not_the_leaf() { return IoError::fixed(ErrorKind::PermissionDenied, "current image is not the signed leaf"); }
IoError changed() { return IoError::fixed(ErrorKind::PermissionDenied, "installed image changed"); }

IoResult<struct stat> fstat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(IoError::last_os());
  return st;
}

}  // namespace

IoResult<InstalledImageWitness> InstalledImageWitness::capture(int installed) {
  auto snapshot = proc::ProcessSnapshot::capture();
  if (!snapshot) return fail(snapshot.error());
  auto image = fstat_fd(snapshot->image.get());
  if (!image) return fail(image.error());
  auto leaf = fstat_fd(installed);
  if (!leaf) return fail(leaf.error());
  // Device and inode together identify a file, so equal pairs mean that both descriptors lead to
  // one file, whatever path each was opened by.
  if (!S_ISREG(image->st_mode) || !S_ISREG(leaf->st_mode) || image->st_nlink != 1 || leaf->st_nlink != 1 ||
      image->st_dev != leaf->st_dev || image->st_ino != leaf->st_ino || image->st_size != leaf->st_size)
    return fail(not_the_leaf());

  // The snapshot is moved away here; the stat result in image is a copy and stays usable for the
  // fields below.
  InstalledImageWitness witness(std::move(*snapshot));
  witness.dev_ = image->st_dev;
  witness.ino_ = image->st_ino;
  witness.size_ = static_cast<std::uint64_t>(image->st_size);
  witness.mtime_sec_ = image->st_mtim.tv_sec;
  witness.mtime_nsec_ = image->st_mtim.tv_nsec;
  witness.ctime_sec_ = image->st_ctim.tv_sec;
  witness.ctime_nsec_ = image->st_ctim.tv_nsec;
  // Covers the mode and owner rules that the comparison above leaves out, and a change made since
  // the two stats.
  if (auto r = witness.assert_current(installed); !r) return fail(r.error());
  return witness;
}

IoResult<void> InstalledImageWitness::assert_current(int installed) const {
  // A forked child inherits the witness but has another pid, so it fails here.
  if (static_cast<std::uint32_t>(::getpid()) != snapshot_.pid) return fail(changed());
  auto boot = proc::own_boot_id();
  if (!boot) return fail(boot.error());
  if (*boot != snapshot_.boot_id) return fail(changed());
  // A pid can be used again within one boot; the start ticks tell the two processes apart.
  auto ticks = proc::own_start_ticks(snapshot_.pid);
  if (!ticks) return fail(ticks.error());
  if (*ticks != snapshot_.start_ticks) return fail(changed());

  int fd;
  do {
    fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(IoError::last_os());
  common::UniqueFd exe(fd);

  for (int file : {snapshot_.image.get(), exe.get(), installed}) {
    auto st = fstat_fd(file);
    if (!st) return fail(st.error());
    // A rewrite that puts size and modification time back still moves the change time. The mode
    // needs an execute bit and no write bit for group or others: 0755 passes, 0775 fails because
    // 0775 & 022 leaves 020.
    bool same = S_ISREG(st->st_mode) && st->st_nlink == 1 && static_cast<std::uint64_t>(st->st_dev) == dev_ &&
                static_cast<std::uint64_t>(st->st_ino) == ino_ && static_cast<std::uint64_t>(st->st_size) == size_ &&
                st->st_mtim.tv_sec == mtime_sec_ && st->st_mtim.tv_nsec == mtime_nsec_ &&
                st->st_ctim.tv_sec == ctime_sec_ && st->st_ctim.tv_nsec == ctime_nsec_ && (st->st_mode & 0111) != 0 &&
                (st->st_mode & 022) == 0 && (st->st_uid == 0 || st->st_uid == ::geteuid());
    if (!same) return fail(changed());
  }
  for (int file : {exe.get(), installed}) {
    auto st = fstat_fd(file);
    if (!st) return fail(st.error());
    if (static_cast<std::uint64_t>(st->st_ino) != ino_) return fail(changed());
  }
  return {};
}

}  // namespace zelk::bridge::protected_files
