/*
 * Exercises the thread lock, the coroutine lock, the notifier and the set-once cell, with real
 * threads and with coroutines on Boost.Asio contexts. Spawned coroutines do not start until the
 * test drives their context, so a test can call poll to queue its waiters and then act at a known
 * point. Where run_for drives the context, a lost wake-up shows up as a failed expectation after
 * the time limit instead of a hang.
 */
#include "zelk/common/sync.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace zelk::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Gives other coroutines on the same executor a turn.
asio::awaitable<void> yield_once() {
    // post queues the continuation even when called from the executor itself, so handlers that are
    // already queued run first.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(NamedMutex, WithGivesTheResultAndExcludesOtherThreads) {
    NamedMutex lock("counter");
    EXPECT_EQ(lock.name(), "counter");
    long counter = 0;  // deliberately not atomic: only the lock keeps it right
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) with(lock, [&] { ++counter; });
        });
    }
    for (auto& th : threads) th.join();
    // 8 threads times 20000 steps make 160000, and a lost update would leave less. Reading through
    // with also checks that the lambda's result is passed out.
    EXPECT_EQ(with(lock, [&] { return counter; }), 8 * 20000);
}

TEST(NamedMutex, ExceptionsThatDoNotLeaveTheSectionAreFine) {
    NamedMutex lock("settings state");
    {
        // The exception is caught while guard is still alive, so guard is released by an ordinary
        // end of scope.
        auto guard = lock.lock();
        try {
            throw std::runtime_error("handled inside");
        } catch (const std::exception&) {
        }
    }
    // A guard taken by a destructor that runs while an exception unwinds is not poisoned.
    struct TakesLockOnDestruction {
        NamedMutex& m;
        ~TakesLockOnDestruction() { auto g = m.lock(); }
    };
    // t is destroyed while the exception unwinds, so its guard is taken and released with that
    // exception already in flight. A lock that looked for just any active exception, not one begun
    // since the guard was taken, would abort here.
    try {
        TakesLockOnDestruction t{lock};
        throw std::runtime_error("unwinding");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(with(lock, [] { return 1; }), 1);
}

TEST(NamedMutexDeathTest, HolderLeavingByExceptionAborts) {
    // The threadsafe style runs the test binary afresh for the child, instead of carrying on from
    // a fork of a process in which other tests may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            NamedMutex lock("settings state");
            try {
                // The abort has to happen as the exception leaves with. If it got out, the catch
                // below would swallow it, the child would live on and the death test would fail.
                with(lock, [] { throw std::runtime_error("half-done update"); });
            } catch (...) {
            }
        },
        "poisoned lock `settings state`");
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    asio::io_context io;
    AsyncMutex lock("supervisor op");
    Notifier release_first;
    std::vector<int> order;

    // Takes the lock first and parks on release_first with the guard held, so the coroutines
    // spawned next have to queue behind it.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock();
        order.push_back(0);
        co_await release_first.wait();
    }, asio::detached);
    for (int id = 1; id <= 4; ++id) {
        asio::co_spawn(io, [&, id]() -> asio::awaitable<void> {
            auto guard = co_await lock.lock();
            order.push_back(id);
            co_await yield_once();  // held across a suspension
        }, asio::detached);
    }
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // The yield puts this behind the coroutines spawned earlier. The lock is then held and has
        // a queue, so try_lock has to fail before the holder is let go.
        co_await yield_once();
        EXPECT_FALSE(lock.try_lock());
        release_first.notify();
        co_return;
    }, asio::detached);
    io.run_for(5s);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(lock.try_lock());
}

TEST(AsyncMutex, ReleasedPermitGoesToTheWaiterNotToTryLock) {
    asio::io_context io;
    AsyncMutex lock;
    std::optional<AsyncMutex::Guard> held = lock.try_lock();
    ASSERT_TRUE(held && *held);
    bool waiter_ran = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock();
        waiter_ran = true;
    }, asio::detached);
    io.poll();  // the waiter is queued now
    EXPECT_FALSE(waiter_ran);

    // No handler runs between this unlock and the next run_for, so the waiter has the permit
    // before its coroutine resumes. A lock that merely became free would let try_lock in ahead of
    // the queue.
    held->unlock();
    EXPECT_FALSE(held->owns_lock());
    EXPECT_FALSE(lock.try_lock());  // already handed over
    io.run_for(5s);
    EXPECT_TRUE(waiter_ran);
    // The waiter's guard ended with its coroutine, which gave the permit back.
    EXPECT_TRUE(lock.try_lock());
}

// A hold handed to an inner operation names the lock it is of: one lock's guard never passes
// for another's, and a guard that let go, or was moved from, holds nothing.
TEST(AsyncMutex, AGuardHoldsOnlyItsOwnLockWhileItOwnsThePermit) {
    AsyncMutex gate("refresh gate"), handover("hand-over lock");
    auto held = gate.try_lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->holds(gate));
    EXPECT_FALSE(held->holds(handover));
    // The move empties the guard but leaves the optional engaged, so held-> may still be used and
    // reaches a guard that holds nothing.
    AsyncMutex::Guard moved = std::move(*held);
    EXPECT_FALSE(held->holds(gate));
    EXPECT_TRUE(moved.holds(gate));
    moved.unlock();
    EXPECT_FALSE(moved.holds(gate));
    EXPECT_FALSE(AsyncMutex::Guard{}.holds(gate));
}

TEST(AsyncMutex, ManyCoroutinesOnManyThreadsNeverOverlap) {
    asio::io_context io;
    AsyncMutex lock;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    long counter = 0;
    constexpr int kTasks = 200, kRounds = 5;
    // Tells a stuck run from a wrong one: if a waiter is never resumed, run_for times out and this
    // stays below 200.
    std::atomic<int> finished{0};
    for (int t = 0; t < kTasks; ++t) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (int r = 0; r < kRounds; ++r) {
                auto guard = co_await lock.lock();
                if (inside.fetch_add(1) != 0) overlap = true;
                // The read and the write of counter are split by a suspension. Two coroutines
                // inside at once could both read 7 and both write 8, and the total would miss 200
                // * 5 = 1000. counter is a plain long, so handing over the lock must also make one
                // thread's write visible to the next.
                const long seen = counter;
                co_await yield_once();
                counter = seen + 1;
                inside.fetch_sub(1);
            }
            ++finished;
        }, asio::detached);
    }
    std::vector<std::thread> threads;
    // With four threads on one context, a coroutine may resume, and release its guard, on another
    // thread than the one where it took the lock.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run_for(20s); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(finished.load(), kTasks);
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, long{kTasks * kRounds});
}

TEST(AsyncMutex, WaiterOnAnotherContextKeepsItRunningAndResumesThere) {
    asio::io_context holder_io, waiter_io;
    AsyncMutex lock;
    auto held = lock.try_lock();
    ASSERT_TRUE(held);
    std::thread::id resumed_on;
    asio::co_spawn(waiter_io, [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.lock();
        resumed_on = std::this_thread::get_id();
    }, asio::detached);
    // Without the waiter's claim on its context, this run() would return at once and the
    // waiter would never be resumed.
    std::thread waiter_thread([&] { waiter_io.run(); });
    // Read before the join, after which the thread object no longer has the id.
    const auto waiter_id = waiter_thread.get_id();
    std::this_thread::sleep_for(50ms);
    // The release runs on the main thread through holder_io. A lock that resumed the waiter inline
    // would record the main thread's id, and the last check would fail.
    asio::post(holder_io, [&] { held.reset(); });
    holder_io.run();
    waiter_thread.join();
    EXPECT_EQ(resumed_on, waiter_id);
}

TEST(Notifier, StoresOnePermitWhenNobodyWaits) {
    asio::io_context io;
    Notifier n;
    n.notify();
    n.notify();  // still one permit
    int woken = 0;
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await n.wait();
            ++woken;
        }, asio::detached);
    }
    // The two early notifications merged into one permit, so one coroutine passes and the other
    // stays queued.
    io.poll();
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(n.try_take());
    n.notify();  // a waiter exists: woken, nothing stored
    io.poll();
    EXPECT_EQ(woken, 2);
    EXPECT_FALSE(n.try_take());
}

TEST(Notifier, NotifyWaitersWakesEveryoneAndStoresNothing) {
    asio::io_context io;
    Notifier n;
    int woken = 0;
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await n.wait();
            ++woken;
        }, asio::detached);
    }
    // Brings all three coroutines to their wait first. notify_waiters leaves no permit behind, so
    // a coroutine arriving later would miss it.
    io.poll();
    EXPECT_EQ(woken, 0);
    n.notify_waiters();
    io.poll();
    EXPECT_EQ(woken, 3);
    EXPECT_FALSE(n.try_take());
    n.notify_waiters();  // nobody waits: no permit
    EXPECT_FALSE(n.try_take());
}

TEST(Notifier, WakesAWaiterFromAnotherThread) {
    asio::io_context io;
    Notifier n;
    bool woken = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await n.wait();
        woken = true;
    }, asio::detached);
    // The delay lets the main thread reach run_for and queue the waiter. The pending wait must
    // count as work for io, or run_for would return before the notification. woken can be a plain
    // bool because the coroutine runs on the main thread.
    std::thread notifier([&] {
        std::this_thread::sleep_for(20ms);
        n.notify();
    });
    io.run_for(5s);
    notifier.join();
    EXPECT_TRUE(woken);
}

TEST(SetOnce, FirstWriterWinsAndInitRunsOnce) {
    SetOnce<std::string> slot;
    EXPECT_EQ(slot.get(), nullptr);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // set returns true to the writer whose value was stored, so exactly one of the eight
            // may count itself.
            if (slot.set("writer " + std::to_string(t))) ++winners;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners.load(), 1);
    ASSERT_NE(slot.get(), nullptr);
    // A copy, so that the check after the late set compares with the old text and not with the
    // slot itself.
    const std::string first = *slot.get();
    EXPECT_FALSE(slot.set("late"));
    EXPECT_EQ(*slot.get(), first);

    SetOnce<int> lazy;
    std::atomic<int> calls{0};
    std::vector<std::thread> racers;
    for (int t = 0; t < 8; ++t) {
        // Racers that lose must still get 42, so they cannot return before the winning call has
        // stored its result.
        racers.emplace_back([&] { EXPECT_EQ(lazy.get_or_init([&] { ++calls; return 42; }), 42); });
    }
    for (auto& th : racers) th.join();
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace zelk::common
