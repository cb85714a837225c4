// The result vocabulary of every peer check: the one-byte `PeerError`, the status of a check
// (success or one error), and `Deadline`, the monotonic point in time by which a check must be
// done. Peer checks never fail in any other way and never carry text: an operating-system error
// met on the way is reduced to a code here and dropped. This module does no I/O beyond reading
// the monotonic clock and the one short pause between polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

namespace zelk::common {
class MonotonicClock;
}

namespace zelk::bridge::proc {

enum class PeerError : std::uint8_t {
  Invalid = 0,      // a bad argument: negative pid, NUL in a name, a non-loopback address, port 0
  Unavailable = 1,  // /proc or a process descriptor could not be opened or listed
  TimedOut = 2,     // the deadline passed
  Changed = 3,      // the process exited or is no longer the observed one; latched observation
  Mismatch = 4,     // a socket, connection or file does not belong to the observed process
  Malformed = 5,    // /proc data over its bound or not in the exact expected form
  Io = 6,           // any other input/output error
};

// The byte a successful check is stored or passed as.
inline constexpr std::uint8_t kPeerSuccess = 7;

template <class T>
using PeerResult = std::expected<T, PeerError>;
using Status = std::expected<void, PeerError>;

// Every operating-system error becomes Io; its number is not kept.
constexpr PeerError from_os_error(int /*err*/) noexcept { return PeerError::Io; }

constexpr std::uint8_t status_byte(const Status& s) noexcept {
  return s ? kPeerSuccess : static_cast<std::uint8_t>(s.error());
}

std::string_view peer_error_name(PeerError e) noexcept;

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Clock::time_point at) noexcept : at_(at) {}
  // A deadline read on `clock` instead of the system's, for tests that decide when it passes;
  // the clock must outlive the deadline and its copies.
  Deadline(Clock::time_point at, const common::MonotonicClock& clock) noexcept : at_(at), clock_(&clock) {}
  static Deadline after(Clock::duration d) noexcept;
  // The window every public observation gives itself.
  static Deadline standard() noexcept { return after(kWindow); }
  // The earlier of this deadline and now + the standard window.
  [[nodiscard]] Deadline capped() const noexcept;

  [[nodiscard]] Clock::time_point at() const noexcept { return at_; }
  [[nodiscard]] bool passed() const noexcept;
  // Time left, zero once passed.
  [[nodiscard]] Clock::duration remaining() const noexcept;

  // TimedOut once the deadline is reached (at it counts as passed).
  [[nodiscard]] Status check() const noexcept;
  // Sleeps min(remaining, 5 ms), then checks again. The only sleep of the peer checks.
  [[nodiscard]] Status pause() const noexcept;

  static constexpr std::chrono::seconds kWindow{3};
  static constexpr std::chrono::milliseconds kPause{5};

 private:
  [[nodiscard]] Clock::time_point now() const noexcept;

  Clock::time_point at_;
  const common::MonotonicClock* clock_ = nullptr;  // none: the system's
};

}  // namespace zelk::bridge::proc
