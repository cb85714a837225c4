// Locks and signals shared by every module. This module owns the named synchronous mutex whose
// holder must never leave by exception (a poisoned lock stops the program), the single-permit
// asynchronous lock for serialising whole operations across coroutine waits, the notifier with a
// stored permit, and the set-once slot. It must not hold a synchronous lock across a wait or call
// out to user code while holding its own internal state locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelk::common {

namespace detail {
// Logs "poisoned lock `<name>`" and aborts.
[[noreturn]] void poisoned_lock(std::string_view name) noexcept;
}  // namespace detail

// A std::mutex with the name of what it guards ("settings state"). Hold it only to copy out or
// replace what it guards, never across a wait or an emit. If the holder's section is left by an
// exception, the guarded value may be half-changed: the program logs "poisoned lock `<name>`" and
// aborts rather than let anyone see it.
class NamedMutex {
public:
    class [[nodiscard]] Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            // Compared with the count at locking, so a guard taken inside a destructor that runs
            // during unwinding is not mistaken for a poisoned one.
            if (std::uncaught_exceptions() > uncaught_at_lock_) detail::poisoned_lock(owner_.name_);
            owner_.mutex_.unlock();
        }

    private:
        friend class NamedMutex;
        explicit Guard(NamedMutex& owner)
            : owner_(owner), uncaught_at_lock_(std::uncaught_exceptions()) {
            owner_.mutex_.lock();
        }
        NamedMutex& owner_;
        int uncaught_at_lock_;
    };

    explicit NamedMutex(std::string name) : name_(std::move(name)) {}
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    Guard lock() { return Guard(*this); }
    const std::string& name() const noexcept { return name_; }

private:
    std::mutex mutex_;
    std::string name_;
};

// Runs `fn` holding `lock`, and gives its result.
template <typename Fn>
decltype(auto) with(NamedMutex& lock, Fn&& fn) {
    auto guard = lock.lock();
    return std::forward<Fn>(fn)();
}

namespace detail {
// FIFO of suspended coroutines (or other completion handlers), each keeping its executor busy
// while it waits so that its io_context does not run out of work.
class WaitQueue {
public:
    using Handler = boost::asio::any_completion_handler<void()>;

    // `executor` is the waiter's own (where it resumes).
    void push(Handler handler, boost::asio::any_io_executor executor);
    bool empty() const noexcept { return waiters_.empty(); }
    // Takes the oldest waiter; resume it with `resume` after letting go of any lock.
    struct Waiter {
        Handler handler;
        boost::asio::any_io_executor work;  // tracked: keeps the executor's context running
    };
    Waiter pop();
    // Posts the handler to its executor: a waiter never runs inside the call that wakes it.
    static void resume(Waiter waiter);

private:
    std::deque<Waiter> waiters_;
};
}  // namespace detail

// Single-permit asynchronous lock for whole operations (daemon start and stop, session refresh):
// waiters are served first come, first served, and the permit passes straight to the oldest
// waiter when the holder lets go. Safe from any thread and any executor. A waiting lock() cannot be
// cancelled: it stays queued until it gets the permit. The mutex must outlive its guards, and be
// destroyed before the io_contexts of any coroutines still queued on it (their waits are dropped
// with it). Unlike NamedMutex, an exception in the holder just releases the permit.
class AsyncMutex {
public:
    class [[nodiscard]] Guard {
    public:
        Guard() noexcept = default;
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        bool owns_lock() const noexcept { return owner_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }
        // Whether this guard holds the permit of `lock`: an operation handed the caller's hold
        // checks it, and runs under it instead of waiting for a permit its own caller has.
        bool holds(const AsyncMutex& lock) const noexcept { return owner_ == &lock; }
        // Releases early; afterwards the guard owns nothing.
        void unlock() noexcept {
            if (auto* o = std::exchange(owner_, nullptr)) o->release();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) noexcept : owner_(owner) {}
        AsyncMutex* owner_ = nullptr;
    };

    explicit AsyncMutex(std::string name = {}) : name_(std::move(name)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    // The permit now, or nothing (never waits, never jumps the queue of waiters).
    std::optional<Guard> try_lock();
    const std::string& name() const noexcept { return name_; }

private:
    void release() noexcept;

    std::mutex state_mutex_;
    bool locked_ = false;
    detail::WaitQueue waiters_;
    std::string name_;
};

// A wake-up signal with one stored permit. notify() wakes the oldest waiter, or, when nobody
// waits, stores a single permit (several notifies still store one) that the next wait() takes at
// once. notify_waiters() wakes everybody waiting now and stores nothing. Safe from any thread.
class Notifier {
public:
    Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    void notify();
    void notify_waiters();
    boost::asio::awaitable<void> wait();
    // Takes the stored permit if there is one.
    bool try_take();

private:
    std::mutex state_mutex_;
    bool permit_ = false;
    detail::WaitQueue waiters_;
};

// A slot written at most once and then only read; reads never block after the value is set.
template <typename T>
class SetOnce {
public:
    SetOnce() = default;
    SetOnce(const SetOnce&) = delete;
    SetOnce& operator=(const SetOnce&) = delete;

    // Stores the value unless one is already there; true when this call stored it.
    template <typename... Args>
    bool set(Args&&... args) {
        std::lock_guard lock(mutex_);
        if (ready_.load(std::memory_order_relaxed)) return false;
        value_.emplace(std::forward<Args>(args)...);
        ready_.store(true, std::memory_order_release);
        return true;
    }

    // The stored value, or null before it is set. The pointer stays valid for the slot's life.
    const T* get() const noexcept {
        return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
    }
    bool is_set() const noexcept { return ready_.load(std::memory_order_acquire); }

    // The stored value, storing make() first when empty; make runs at most once per slot.
    template <typename Make>
    const T& get_or_init(Make&& make) {
        if (const T* v = get()) return *v;
        std::lock_guard lock(mutex_);
        if (!ready_.load(std::memory_order_relaxed)) {
            value_.emplace(std::forward<Make>(make)());
            ready_.store(true, std::memory_order_release);
        }
        return *value_;
    }

private:
    mutable std::mutex mutex_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

}  // namespace zelk::common
