/*
 * Keeps identity snapshots in a linked list whose newest node is the one in use. Readers walk the
 * set-once links without a lock, while ensure fills an empty newest node under that node's mutex.
 * A failed attempt is kept in the node and answered again until its delay has run out. push links
 * a filled node behind an established one, so only the first node can ever be empty.
 */
#include "session/identity_chain.hpp"

#include <algorithm>
#include <limits>

namespace zelk::desktop::session {

// With the default base of 2000 ms, 3 failures give 2000 × 4 = 8000 ms, and 6 give 64000 ms, cut
// to 60000. A base of 90000 is its own cap, so the delay stays at 90000.
std::chrono::milliseconds identity_retry_delay(std::uint32_t failures, std::chrono::milliseconds base) {
  const std::uint32_t count = std::max<std::uint32_t>(failures, 1);
  const unsigned shift = std::min<std::uint32_t>(count - 1, 20);
  using Rep = std::chrono::milliseconds::rep;
  const Rep b = std::max<Rep>(base.count(), 0);
  const Rep factor = Rep{1} << shift;
  // Dividing the maximum by the factor tests for overflow without performing the multiplication,
  // which would be undefined for a signed type. The factor is at least 1.
  const Rep product = b > std::numeric_limits<Rep>::max() / factor ? std::numeric_limits<Rep>::max() : b * factor;
  const Rep cap = std::max<Rep>(b, 60'000);
  return std::chrono::milliseconds(std::min(product, cap));
}

IdentityChain::IdentityChain(const common::MonotonicClock& clock) : clock_(clock), first_(std::make_unique<Node>()) {}

IdentityChain::~IdentityChain() {
  // Unlink iteratively so that a long chain is not freed by deep recursion.
  std::unique_ptr<Node> node = std::move(first_);
  while (node) {
    // The link is set once and read as const, so the cast is needed to take ownership of the next
    // node before this one is freed.
    auto* next = const_cast<std::unique_ptr<Node>*>(node->next.get());
    std::unique_ptr<Node> after = next ? std::move(*next) : nullptr;
    node = std::move(after);
  }
}

IdentityChain::Node& IdentityChain::newest() const noexcept {
  Node* node = first_.get();
  while (const auto* next = node->next.get()) node = next->get();
  return *node;
}

const device::DeviceIdentity* IdentityChain::current() const noexcept { return newest().slot.get(); }

std::size_t IdentityChain::length() const noexcept {
  std::size_t n = 1;
  for (const Node* node = first_.get(); const auto* next = node->next.get(); node = next->get()) ++n;
  return n;
}

std::expected<const device::DeviceIdentity*, std::string> IdentityChain::ensure(const Establish& establish) {
  Node& node = newest();
  // An established identity is returned without locking; the same test is repeated under the lock
  // because another caller may have established it while this one waited.
  if (const auto* identity = node.slot.get()) return identity;
  auto guard = node.ready_attempt.lock();
  if (const auto* identity = node.slot.get()) return identity;
  const auto now = clock_.now();
  if (node.cached_failure) {
    // A clock that went backwards counts as no time passed.
    const auto elapsed = now > node.failure_time ? now - node.failure_time : std::chrono::steady_clock::duration{};
    if (elapsed < identity_retry_delay(node.failure_count)) return std::unexpected(*node.cached_failure);
  }
  auto made = establish();
  if (!made) {
    // The first failure counts as 1 and gives a 2000 ms wait, the second as 2 and gives 4000 ms.
    // The count stops at its maximum instead of wrapping to 0.
    node.failure_count = node.cached_failure
                             ? (node.failure_count == std::numeric_limits<std::uint32_t>::max() ? node.failure_count
                                                                                                  : node.failure_count + 1)
                             : 1;
    node.cached_failure = made.error();
    // The clock is read again so that the delay runs from the end of the attempt, however long it
    // took.
    node.failure_time = clock_.now();
    return std::unexpected(std::move(made.error()));
  }
  node.cached_failure.reset();
  node.slot.set(std::move(*made));
  return node.slot.get();
}

std::optional<device::DeviceIdentity> IdentityChain::push(device::DeviceIdentity snapshot) {
  if (closed_.load()) return snapshot;
  auto fresh = std::make_unique<Node>();
  fresh->slot.set(std::move(snapshot));
  for (;;) {
    Node& node = newest();
    // The snapshot is taken back out of the unlinked node, which no other thread can see yet, and
    // returned to the caller.
    if (!node.slot.is_set()) return std::move(*const_cast<device::DeviceIdentity*>(fresh->slot.get()));
    // `set` leaves `fresh` untouched when another writer linked first.
    if (node.next.set(std::move(fresh))) return std::nullopt;
  }
}

// Takes the same lock as ensure, so it waits for a running attempt instead of changing the failure
// fields beneath it.
void IdentityChain::clear_failure() {
  Node& node = newest();
  auto guard = node.ready_attempt.lock();
  node.cached_failure.reset();
  node.failure_count = 0;
}

}  // namespace zelk::desktop::session
