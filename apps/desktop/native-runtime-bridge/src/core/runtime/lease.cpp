/*
 * Guards the single lease of this process and proves, before each leased operation, that it still
 * matches the disk. An admitted lease is moved into a static slot, operations borrow it through a
 * frame that locks, checks and then calls them, and releasing destroys it together with its file
 * lock. A returned error leaves the slot usable, while an exception marks it poisoned, and nothing
 * here clears that mark.
 */
#include "core/runtime/lease.hpp"

#include <sys/stat.h>

#include "core/errors/runtime_error.hpp"
#include "core/registration/registration.hpp"

namespace zelk::bridge::lease {

namespace {

using protected_files::HomeFolder;
using protected_files::ProtectedHome;
using protected_files::RecordKind;
using runtime_error::checked;
using runtime_error::refused;

IoError plain() { return IoError::fixed(ErrorKind::PermissionDenied, "runtime unavailable"); }
// Given when storing or releasing meets a poisoned slot; the lease frame answers the same state
// with a refusal at "lease.state".
IoError poisoned_error() { return IoError::fixed(ErrorKind::Other, "lease state poisoned"); }

// The mutex guards both other fields. A poisoned slot may still contain a lease, whose file lock
// then stays held.
struct Slot {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<HomeLease> lease;
};

Slot& slot() {
  static Slot s;
  return s;
}

// Device and inode together identify a file whatever its name; an inode number alone is unique
// only within one filesystem.
IoResult<std::pair<dev_t, ino_t>> identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(IoError::last_os());
  return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

IoResult<HomeLease> HomeLease::from_admitted(RuntimeDescriptor descriptor,
                                             installed_files::VerifiedInstalledPayload payload, ProtectedHome home,
                                             protected_files::HeldLock lock, proc::ProcessSnapshot snapshot) {
  // Drawn before construction, so no lease exists without a generation.
  auto generation = proc::random_generation();
  if (!generation) return fail(std::move(generation.error()));
  return HomeLease(std::move(descriptor), std::move(payload), std::move(home), std::move(lock), std::move(snapshot),
                   std::move(*generation));
}

// The mutex is not recursive: `body` must not call anything that enters the slot again, such as
// with_lease or release_process_lease.
IoResult<void> with_slot(const std::function<IoResult<void>(SlotState, std::optional<HomeLease>&)>& body) {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // Poisoned is tested first, so it wins even when a lease is present.
  const SlotState state = s.poisoned ? SlotState::Poisoned : s.lease ? SlotState::Held : SlotState::Empty;
  try {
    return body(state, s.lease);
  } catch (...) {
    // Set while the mutex is still locked, so the next caller can't see the slot unmarked.
    s.poisoned = true;
    throw;
  }
}

IoResult<void> retain_admitted_for_process(HomeLease lease) {
  return with_slot([&](SlotState state, std::optional<HomeLease>& held) -> IoResult<void> {
    if (state == SlotState::Poisoned) return fail(poisoned_error());
    // This test must precede emplace, which would destroy the held lease and drop its lock. A
    // revoked lease counts as held too.
    if (state == SlotState::Held)
      return fail(IoError::fixed(ErrorKind::AlreadyExists, "process lease already active"));
    held.emplace(std::move(lease));
    return {};
  });
}

IoResult<void> release_process_lease() {
  return with_slot([](SlotState state, std::optional<HomeLease>& held) -> IoResult<void> {
    if (state == SlotState::Poisoned) return fail(poisoned_error());
    held.reset();
    return {};
  });
}

// Changes nothing itself; revoking after a failure is left to the caller. The payload is checked
// first and last, so a change made during the reads between is noticed as well.
IoResult<void> check(const HomeLease& lease) {
  if (lease.revoked()) return fail(refused("lease.revoked")(plain()));
  if (auto p = lease.payload().assert_current(); !p) return fail(checked("lease.payload")(p.error()));

  // Opened afresh by path rather than through the lease's own home handle, so a folder swapped
  // under that path is what gets examined.
  auto home = ProtectedHome::open_named(lease.descriptor().home, HomeFolder::Local);
  if (!home) return fail(checked("lease.home")(home.error()));

  // The lock is looked for, never made: a lock file that someone removed must not be replaced by a
  // fresh one that a second daemon could lock while this one still serves.
  auto lock = home->open_existing_lock();
  if (!lock) return fail(checked("lease.lock")(lock.error()));
  auto now = identity(lock->get());
  if (!now) return fail(checked("lease.lock")(now.error()));
  auto held = identity(lease.lock_fd());
  if (!held) return fail(checked("lease.lock")(held.error()));
  // If the lock file was deleted and made again, the path leads to, say, inode 57 while the lease
  // still holds inode 41, and the pair differs.
  if (*now != *held) return fail(refused("lease.lock")(plain()));

  auto bytes = home->read_record(RecordKind::Runtime);
  if (!bytes) return fail(checked("lease.descriptor")(bytes.error()));
  if (!*bytes) return fail(refused("lease.descriptor")(plain()));
  auto descriptor = registration::decode((*bytes)->bytes());
  if (!descriptor) return fail(checked("lease.descriptor")(descriptor.error()));
  if (!(*descriptor == lease.descriptor())) return fail(refused("lease.descriptor")(plain()));

  // Before publication there is no record to compare. Afterwards a missing, unreadable or
  // different one fails the check.
  if (const auto& published = lease.instance()) {
    auto record = home->read_record(RecordKind::RuntimeInstance);
    if (!record) return fail(checked("lease.instance")(record.error()));
    if (!*record) return fail(refused("lease.instance")(plain()));
    auto instance = read_record<RuntimeInstance>((*record)->view());
    if (!instance || !(*instance == *published)) return fail(refused("lease.instance")(plain()));
  }

  if (auto p = lease.payload().assert_current(); !p) return fail(checked("lease.payload")(p.error()));
  return {};
}

IoResult<void> with_lease(const std::function<IoResult<void>(HomeLease&)>& body) {
  return with_slot([&](SlotState state, std::optional<HomeLease>& held) -> IoResult<void> {
    if (state == SlotState::Poisoned) return fail(refused("lease.state")(plain()));
    if (state == SlotState::Empty) return fail(refused("lease.absent")(plain()));
    // A failure of any kind revokes, a passing I/O error included; from then on check stops at
    // "lease.revoked".
    if (auto c = check(*held); !c) {
      held->revoke();
      return c;
    }
    return body(*held);
  });
}

}  // namespace zelk::bridge::lease
