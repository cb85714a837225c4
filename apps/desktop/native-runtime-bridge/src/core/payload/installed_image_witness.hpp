// The proof that the running process executes exactly one opened file of a protected install
// tree (the signed daemon or program file), and its re-check before each later use: same pid,
// boot id and start ticks, and the held image, a fresh /proc/self/exe and the installed file all
// still the one file with unchanged size and times. It holds the process snapshot's open image
// for its whole life; it must not hash or re-open the install tree itself.
#pragma once

#include <cstdint>

#include "core/errors/io_error.hpp"
#include "core/proc/snapshot.hpp"

namespace zelk::bridge::protected_files {

class InstalledImageWitness {
 public:
  // `installed` is the open member of the signed image. PermissionDenied "current image is not
  // the signed leaf" when the running image is another file; re-verified once before returning.
  static IoResult<InstalledImageWitness> capture(int installed);
  // PermissionDenied "installed image changed" when the process or its image differ.
  IoResult<void> assert_current(int installed) const;

  const proc::ProcessSnapshot& snapshot() const noexcept { return snapshot_; }

 private:
  explicit InstalledImageWitness(proc::ProcessSnapshot snapshot) : snapshot_(std::move(snapshot)) {}

  proc::ProcessSnapshot snapshot_;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  std::uint64_t size_ = 0;
  std::int64_t mtime_sec_ = 0;
  std::int64_t mtime_nsec_ = 0;
  std::int64_t ctime_sec_ = 0;
  std::int64_t ctime_nsec_ = 0;
};

}  // namespace zelk::bridge::protected_files
