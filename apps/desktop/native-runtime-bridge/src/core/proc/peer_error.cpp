#include "core/proc/peer_error.hpp"

#include <algorithm>
#include <thread>

#include "zelk/common/clock.hpp"

namespace zelk::bridge::proc {
namespace {

Deadline::Clock::time_point now() noexcept { return common::system_monotonic_clock().now(); }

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
  return "Io";
}

Deadline Deadline::after(Clock::duration d) noexcept { return Deadline(now() + d); }

Deadline Deadline::capped() const noexcept { return Deadline(std::min(at_, now() + kWindow)); }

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
  std::this_thread::sleep_for(std::min<Clock::duration>(left, kPause));
  return check();
}

}  // namespace zelk::bridge::proc
