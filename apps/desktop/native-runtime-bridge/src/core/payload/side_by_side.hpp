// Independent checks run on several threads at once, the calling thread among them. A verifier of
// thousands of files spends most of its time in system calls that each wait on their own (an
// open, a stamp, a listing), so sharing them out shortens the whole by about the thread count.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "core/errors/io_error.hpp"

namespace zelk::bridge::protected_files {

// Calls `job(i)` once for every i below `count`, on at most `threads` threads (this one among
// them), and returns when every call has returned. Indices are handed out in ascending order,
// `batch` at a time, so that jobs of a microsecond do not each pay for a hand-over. `job` must be
// safe to call from several threads at once and must not throw.
template <class Job>
void run_side_by_side(std::size_t count, unsigned threads, std::size_t batch, Job&& job) {
  batch = std::max<std::size_t>(batch, 1);
  const std::size_t batches = (count + batch - 1) / batch;
  const auto helpers =
      static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u) - 1, batches > 0 ? batches - 1 : 0));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    while (true) {
      const std::size_t start = next.fetch_add(batch, std::memory_order_relaxed);
      if (start >= count) return;
      const std::size_t end = std::min(count, start + batch);
      for (std::size_t i = start; i < end; ++i) job(i);
    }
  };
  std::vector<std::jthread> pool;
  pool.reserve(helpers);
  for (unsigned t = 0; t < helpers; ++t) pool.emplace_back(work);
  work();
  pool.clear();  // joins
}

// Runs `check(i)` for every i below `count` side by side and gives the failure of the lowest
// index, or success: the outcome of running the checks one by one in order and stopping at the
// first failure, for checks that change nothing. One thread runs them one by one and stops there.
template <class Check>
IoResult<void> first_failure_side_by_side(std::size_t count, unsigned threads, std::size_t batch, Check&& check) {
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (auto r = check(i); !r) return r;
    }
    return {};
  }
  std::vector<IoResult<void>> results(count);
  run_side_by_side(count, threads, batch, [&](std::size_t i) { results[i] = check(i); });
  for (auto& r : results) {
    if (!r) return std::move(r);
  }
  return {};
}

}  // namespace zelk::bridge::protected_files
