/*
 * Checks two helpers that spread numbered jobs over threads: one calls a function for each index,
 * the other returns the failure with the lowest index. Callbacks can run at the same time, so what
 * they change is atomic or kept under a mutex. The results are read once the helper returns, so it
 * must have finished its jobs by then.
 */
#include "core/payload/side_by_side.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelk::bridge::protected_files {
namespace {

TEST(SideBySide, EveryJobRunsOnce) {
  for (unsigned threads : {1u, 2u, 8u}) {
    for (std::size_t count : {0u, 1u, 17u, 1000u}) {
      // The sizes include no jobs at all, fewer jobs than threads, and 17 jobs in batches of 16,
      // which leaves a last batch of one.
      for (std::size_t batch : {1u, 16u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " jobs, batch " +
                     std::to_string(batch));
        std::vector<std::atomic<int>> calls(count);
        run_side_by_side(count, threads, batch, [&](std::size_t i) { calls[i].fetch_add(1); });
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(calls[i].load(), 1) << "job " << i;
      }
    }
  }
}

TEST(SideBySide, JobsShareTheThreads) {
  // Each job waits (for at most a minute) until a second thread has joined in, so jobs left to
  // the calling thread alone would all run on one thread.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::atomic<int> inside{0};
  std::set<std::thread::id> seen;
  std::mutex mutex;
  run_side_by_side(8, 4, 1, [&](std::size_t) {
    ++inside;
    {
      std::lock_guard lock(mutex);
      seen.insert(std::this_thread::get_id());
    }
    while (inside.load() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  });
  EXPECT_GE(seen.size(), 2u);
}

TEST(SideBySide, FirstFailureIsTheLowestFailingIndex) {
  const auto failing_at = [](std::set<std::size_t> failing) {
    return [failing](std::size_t i) -> IoResult<void> {
      if (failing.contains(i)) return fail(IoError::os(static_cast<int>(i) + 1));
      return {};
    };
  };
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(first_failure_side_by_side(500, threads, 8, failing_at({})));
    // Index i fails with code i + 1, so the lowest failing index, 7, must give 8 whichever thread
    // fails first.
    auto r = first_failure_side_by_side(500, threads, 8, failing_at({499, 130, 7, 255}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), 8);
  }
}

}  // namespace
}  // namespace zelk::bridge::protected_files
