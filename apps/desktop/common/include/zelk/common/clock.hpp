// Clocks as injectable interfaces. This module owns the wall-clock and monotonic-clock interfaces,
// their real implementations and a hand-driven clock for tests, so that code measuring bounds or
// stamping times never reads std::chrono clocks directly and tests never sleep. It must not do
// any formatting of times or any waiting.
#pragma once

#include <chrono>
#include <mutex>

namespace zelk::common {

// Calendar time: may jump when the system clock is set. Use it for time stamps, never to measure
// durations.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

// Never goes backwards; use it for timeouts and elapsed times.
class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
};

class SystemWallClock final : public WallClock {
public:
    std::chrono::system_clock::time_point now() const override;
};

class SystemMonotonicClock final : public MonotonicClock {
public:
    std::chrono::steady_clock::time_point now() const override;
};

// Process-wide real clocks (stateless, safe from any thread).
const WallClock& system_wall_clock();
const MonotonicClock& system_monotonic_clock();

// Test clock: one hand-moved time seen through both interfaces. `advance` moves both views
// together; `set_wall` steps only the calendar time, as an administrator setting the clock would.
// Thread-safe. Not movable: the two views refer back to it.
class ManualClock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point wall_start =
                             std::chrono::system_clock::time_point{},
                         std::chrono::steady_clock::time_point monotonic_start =
                             std::chrono::steady_clock::time_point{});
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    const WallClock& wall() const { return wall_view_; }
    const MonotonicClock& monotonic() const { return monotonic_view_; }

    // `by` must not be negative: a monotonic clock never goes back.
    void advance(std::chrono::nanoseconds by);
    void set_wall(std::chrono::system_clock::time_point to);

    std::chrono::system_clock::time_point wall_now() const;
    std::chrono::steady_clock::time_point monotonic_now() const;

private:
    class WallView final : public WallClock {
    public:
        explicit WallView(const ManualClock& owner) : owner_(owner) {}
        std::chrono::system_clock::time_point now() const override { return owner_.wall_now(); }

    private:
        const ManualClock& owner_;
    };
    class MonotonicView final : public MonotonicClock {
    public:
        explicit MonotonicView(const ManualClock& owner) : owner_(owner) {}
        std::chrono::steady_clock::time_point now() const override {
            return owner_.monotonic_now();
        }

    private:
        const ManualClock& owner_;
    };

    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point monotonic_;
    WallView wall_view_{*this};
    MonotonicView monotonic_view_{*this};
};

}  // namespace zelk::common
