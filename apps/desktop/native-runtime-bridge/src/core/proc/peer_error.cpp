/*
 * Gives error codes their fixed names and does the time arithmetic behind a deadline. A deadline
 * reads its own clock when it was given one and the system's monotonic clock otherwise, so expiry,
 * time left and pausing all follow one source.
 */
#include "core/proc/peer_error.hpp"

#include <algorithm>
#include <thread>

#include "zelk/common/clock.hpp"

namespace zelk::bridge::proc {
namespace {

Deadline::Clock::time_point system_now() noexcept { return common::system_monotonic_clock().now(); }

}  // namespace

std::string_view peer_error_name(PeerError e) noexcept {
  switch (e) {
    case PeerError::Invalid: return "Invalid";
    case PeerError::Unavailable: return "Unavailable";
    case PeerError::TimedOut: return "TimedOut";
    case PeerError::Changed: return "Changed";
    case PeerError::Mismatch: return "Mismatch";
    case PeerError::Malformed: return "Malformed";
    case PeerError::Io: return "Io";
  }
  // Reached only by a value outside the enumeration, for instance a stray byte cast to PeerError.
  return "Io";
}

Deadline Deadline::after(Clock::duration d) noexcept { return Deadline(system_now() + d); }

Deadline::Clock::time_point Deadline::now() const noexcept { return clock_ ? clock_->now() : system_now(); }

Deadline Deadline::capped() const noexcept {
  Deadline out = *this;
  // Capping only shortens: 10 s left becomes 3 s, while 1 s left or an already passed deadline
  // stays as it is.
  out.at_ = std::min(at_, now() + kWindow);
  return out;
}

bool Deadline::passed() const noexcept { return now() >= at_; }

Deadline::Clock::duration Deadline::remaining() const noexcept {
  auto t = now();
  return t >= at_ ? Clock::duration::zero() : at_ - t;
}

Status Deadline::check() const noexcept {
  if (passed()) return std::unexpected(PeerError::TimedOut);
  return {};
}

Status Deadline::pause() const noexcept {
  auto left = remaining();
  if (left == Clock::duration::zero()) return std::unexpected(PeerError::TimedOut);
  // With 2 ms left this sleeps 2 ms, not 5. The sleep takes real time even when the deadline reads
  // an injected clock.
  std::this_thread::sleep_for(std::min<Clock::duration>(left, kPause));
  return check();
}

}  // namespace zelk::bridge::proc
