/*
 * Provides two clocks whose sleeps are awaitable: one follows the steady clock, the other waits
 * only a fraction of the requested time and adds the rest to what now() reports. Both wait through
 * the same timer helper. The fast clock keeps its divisor, skipped time and record of requested
 * sleeps under one mutex.
 */
#include "zelk/common/sleep_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::common {
namespace {

boost::asio::awaitable<void> timer_wait(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(duration < std::chrono::steady_clock::duration::zero()
                          ? std::chrono::steady_clock::duration::zero()
                          : duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

std::chrono::steady_clock::time_point SystemSleepClock::now() const { return std::chrono::steady_clock::now(); }

boost::asio::awaitable<void> SystemSleepClock::sleep(std::chrono::steady_clock::duration duration) const {
  co_await timer_wait(duration);
}

const SleepClock& system_sleep_clock() {
  static const SystemSleepClock clock;
  return clock;
}

std::chrono::steady_clock::time_point FastForwardClock::now() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::now() + skipped_;
}

void FastForwardClock::set_divisor(unsigned divisor) {
  std::lock_guard lock(mutex_);
  divisor_ = divisor == 0 ? 1 : divisor;
}

boost::asio::awaitable<void> FastForwardClock::sleep(std::chrono::steady_clock::duration duration) const {
  std::chrono::steady_clock::duration real;
  {
    // The lock ends with this block, before the co_await: a mutex must not stay held while the
    // coroutine is suspended.
    std::lock_guard lock(mutex_);
    real = duration / divisor_;
    sleeps_.push_back(duration);
  }
  co_await timer_wait(real);
  std::lock_guard lock(mutex_);
  // Added only once the wait is over, so now() doesn't jump ahead early. With divisor 10, a 1 s
  // sleep waits 100 ms and adds 900 ms here.
  if (duration > real) skipped_ += duration - real;
}

std::vector<std::chrono::steady_clock::duration> FastForwardClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace zelk::common
