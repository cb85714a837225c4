#include "zelk/common/clock.hpp"

namespace zelk::common {

std::chrono::system_clock::time_point SystemWallClock::now() const {
    return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemMonotonicClock::now() const {
    return std::chrono::steady_clock::now();
}

// Never destroyed: a detached thread that is still finishing (a pairing connection ending its
// last wait, say) may read the clock while the process runs its exit handlers.
const WallClock& system_wall_clock() {
    static const SystemWallClock* clock = new SystemWallClock();
    return *clock;
}

const MonotonicClock& system_monotonic_clock() {
    static const SystemMonotonicClock* clock = new SystemMonotonicClock();
    return *clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start,
                         std::chrono::steady_clock::time_point monotonic_start)
    : wall_(wall_start), monotonic_(monotonic_start) {}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

void ManualClock::set_wall(std::chrono::system_clock::time_point to) {
    std::lock_guard lock(mutex_);
    wall_ = to;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

}  // namespace zelk::common
