// The process lease: what admission proved about this daemon process and its home, held in one
// process-wide slot for the life of the run, with the home's `runtime.lock` locked all along. Every
// later operation enters the one lease frame, which re-checks payload, home, lock and records and
// revokes the lease for good on the first difference.
//
// The slot's mutex also carries a poisoned mark: an operation that throws while holding it leaves
// the mark, and every later use of the slot is refused. The lease's own lock descriptor is never
// touched by a re-check.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/errors/io_error.hpp"
#include "core/home/protected_home.hpp"
#include "core/installed_files/installed_payload.hpp"
#include "core/proc/snapshot.hpp"
#include "core/records/runtime.hpp"

namespace zelk::bridge::lease {

class HomeLease {
 public:
  // Draws the generation; on failure everything handed in is dropped (releasing the lock).
  static IoResult<HomeLease> from_admitted(RuntimeDescriptor descriptor,
                                           installed_files::VerifiedInstalledPayload payload,
                                           protected_files::ProtectedHome home, protected_files::HeldLock lock,
                                           proc::ProcessSnapshot snapshot);

  HomeLease(HomeLease&&) noexcept = default;
  HomeLease& operator=(HomeLease&&) noexcept = default;

  const RuntimeDescriptor& descriptor() const noexcept { return descriptor_; }
  const installed_files::VerifiedInstalledPayload& payload() const noexcept { return payload_; }
  const protected_files::ProtectedHome& home() const noexcept { return home_; }
  const proc::ProcessSnapshot& snapshot() const noexcept { return snapshot_; }
  const std::string& generation() const noexcept { return generation_; }
  const std::optional<RuntimeInstance>& instance() const noexcept { return instance_; }
  int lock_fd() const noexcept { return lock_.fd(); }
  bool revoked() const noexcept { return revoked_; }

  void publish(RuntimeInstance instance) { instance_ = std::move(instance); }
  void revoke() noexcept { revoked_ = true; }

 private:
  HomeLease(RuntimeDescriptor descriptor, installed_files::VerifiedInstalledPayload payload,
            protected_files::ProtectedHome home, protected_files::HeldLock lock, proc::ProcessSnapshot snapshot,
            std::string generation)
      : descriptor_(std::move(descriptor)),
        payload_(std::move(payload)),
        home_(std::move(home)),
        lock_(std::move(lock)),
        snapshot_(std::move(snapshot)),
        generation_(std::move(generation)) {}

  RuntimeDescriptor descriptor_;
  installed_files::VerifiedInstalledPayload payload_;
  protected_files::ProtectedHome home_;
  protected_files::HeldLock lock_;
  proc::ProcessSnapshot snapshot_;
  std::string generation_;
  std::optional<RuntimeInstance> instance_;
  bool revoked_ = false;
};

// Stores the lease in the slot: Other "lease state poisoned", or AlreadyExists "process lease
// already active" (the new lease is dropped, the held one untouched).
IoResult<void> retain_admitted_for_process(HomeLease lease);
// Empties the slot, releasing the lock; ok when it was empty. Other "lease state poisoned".
IoResult<void> release_process_lease();

// The re-check every lease operation runs with the slot locked; the first failure is returned.
IoResult<void> check(const HomeLease& lease);

// The slot locked, as a lease operation sees it.
enum class SlotState { Held, Empty, Poisoned };

// Runs `body` with the slot locked whatever it holds (close and prepare need the empty and the
// poisoned cases themselves). A throw from `body` poisons the slot and propagates.
IoResult<void> with_slot(const std::function<IoResult<void>(SlotState, std::optional<HomeLease>&)>& body);

// The shared lease frame: poisoned is refused at "lease.state", empty at "lease.absent", a failed
// check revokes the lease and is returned; otherwise `body` runs with the slot still locked.
IoResult<void> with_lease(const std::function<IoResult<void>(HomeLease&)>& body);

}  // namespace zelk::bridge::lease
