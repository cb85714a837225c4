// Waiting as an injectable interface: a monotonic clock that can also put a coroutine to sleep.
// Code with long fixed waits (a 20-second health wait, a 25-second stop, back-off between
// attempts) takes one of these, so that the program keeps its exact bounds while a test runs the
// same sequence in a fraction of the time. This module owns the real clock, a fast-forwarding
// one for tests and nothing else; it never decides how long anything waits.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelk/common/clock.hpp"

namespace zelk::common {

class SleepClock : public MonotonicClock {
 public:
  // Suspends the calling coroutine for `duration` as this clock counts it (resuming on the
  // coroutine's own executor). A zero or negative duration still yields once.
  virtual boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) const = 0;
};

// Real time: steady_clock and an Asio timer.
class SystemSleepClock final : public SleepClock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) const override;
};
const SleepClock& system_sleep_clock();

// Real time moved forward by every sleep: a sleep of d really waits only d / `divisor`, and the
// clock then reads as if the whole of d had passed. Real time keeps running in between, so work
// that takes long in reality also counts; with several sleepers at once the clock runs faster
// still, so use it only where the awaited event never comes. A divisor of 1 is real time, and a
// test may change it between phases. Every requested duration is recorded in order. Safe from
// any thread.
class FastForwardClock final : public SleepClock {
 public:
  explicit FastForwardClock(unsigned divisor = 100) { set_divisor(divisor); }
  void set_divisor(unsigned divisor);

  std::chrono::steady_clock::time_point now() const override;
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) const override;

  // Every duration asked for so far, oldest first.
  std::vector<std::chrono::steady_clock::duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  unsigned divisor_ = 1;
  mutable std::chrono::steady_clock::duration skipped_{};
  mutable std::vector<std::chrono::steady_clock::duration> sleeps_;
};

}  // namespace zelk::common
