// The device identity chain of the session store: an append-only chain of device identity
// snapshots that readers walk without a lock, the one writer operation that appends to it, and
// the lazy establishment of the newest snapshot with a cached failure and an exponential retry
// delay. Nodes are never removed or changed once established, so a reader may keep a reference
// to an identity for the life of the chain.
//
// It does not know how an identity is established (the caller hands in the establishment) and
// logs nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device/files.hpp"
#include "zelk/common/clock.hpp"
#include "zelk/common/sync.hpp"

namespace zelk::desktop::session {

inline constexpr std::chrono::milliseconds kIdentityRetryBase{2000};

// base × 2^min(count − 1, 20) (count 0 counts as 1), saturating, capped at max(base, 60 s).
std::chrono::milliseconds identity_retry_delay(std::uint32_t failures,
                                               std::chrono::milliseconds base = kIdentityRetryBase);

class IdentityChain {
 public:
  using Establish = std::function<std::expected<device::DeviceIdentity, std::string>()>;

  explicit IdentityChain(const common::MonotonicClock& clock = common::system_monotonic_clock());
  ~IdentityChain();
  IdentityChain(const IdentityChain&) = delete;
  IdentityChain& operator=(const IdentityChain&) = delete;

  // The newest node's identity when it is established; never establishes.
  const device::DeviceIdentity* current() const noexcept;

  // The newest identity, establishing it first under the node's "ready attempt" lock when it is
  // not yet; a failure is cached and handed out again, without a new attempt, until the retry
  // delay has passed.
  std::expected<const device::DeviceIdentity*, std::string> ensure(const Establish& establish);

  // Appends a snapshot after the newest node; refused (the snapshot handed back) while the
  // newest node is not established or once the chain is closed. Lock-free: a writer that loses
  // the race to link its node retries against the winner's.
  std::optional<device::DeviceIdentity> push(device::DeviceIdentity snapshot);

  // From here on every push is refused: the identity in use stays the last one for the run.
  void close() noexcept { closed_.store(true); }
  bool closed() const noexcept { return closed_.load(); }

  // Forgets the newest node's kept failure, so the next `ensure` establishes again at once (after
  // the files it failed on were repaired).
  void clear_failure();

  // How many nodes the chain holds (tests).
  std::size_t length() const noexcept;

 private:
  struct Node {
    common::SetOnce<std::unique_ptr<Node>> next;
    common::SetOnce<device::DeviceIdentity> slot;
    common::NamedMutex ready_attempt{"ready attempt"};
    std::optional<std::string> cached_failure;
    std::chrono::steady_clock::time_point failure_time{};
    std::uint32_t failure_count = 0;
  };
  Node& newest() const noexcept;

  const common::MonotonicClock& clock_;
  std::unique_ptr<Node> first_;
  std::atomic<bool> closed_{false};
};

}  // namespace zelk::desktop::session
