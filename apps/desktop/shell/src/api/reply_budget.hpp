// The reply bytes the daemon API client may hold at once. Every reply body is read into memory
// reserved here first, so a burst of requests from the page waits for room instead of growing
// the program without bound: a request whose reply does not fit waits its turn, first come first
// served, until earlier replies are released or its own deadline passes.
//
// Two pools keep the waits free of deadlock. The shared pool holds every body of a declared
// length (reserved whole before the first byte is read) and the first step of every body whose
// length is not declared. A body of undeclared length that outgrows that step reserves the
// overflow pool whole, one such body at a time; whoever holds the overflow never waits for bytes
// again, so it always finishes and lets the next one in. A reservation larger than a pool is
// granted once that pool is otherwise empty.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace zelk::desktop::api {

class ReplyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  class Pool;

  // What a pool has seen, for the tests and the benchmark.
  struct Figures {
    std::size_t capacity = 0;
    std::size_t held = 0;     // reserved now
    std::size_t peak = 0;     // the most ever reserved at once
    std::size_t waiting = 0;  // reservations queued now
    std::size_t waited = 0;   // reservations that had to queue, ever
  };

  // Reserved bytes, given back when the grant is dropped.
  class Grant {
   public:
    Grant() noexcept = default;
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant() { release(); }
    std::size_t bytes() const noexcept { return bytes_; }
    void release() noexcept;

   private:
    friend class Pool;
    Grant(std::shared_ptr<Pool> pool, std::size_t bytes) noexcept : pool_(std::move(pool)), bytes_(bytes) {}
    std::shared_ptr<Pool> pool_;
    std::size_t bytes_ = 0;
  };

  ReplyBudget(std::size_t shared_bytes, std::size_t overflow_bytes);

  // `bytes` of the shared pool, or nothing once `deadline` has passed while waiting.
  boost::asio::awaitable<std::optional<Grant>> reserve(std::size_t bytes, Clock::time_point deadline) const;
  // The whole overflow pool, or nothing once `deadline` has passed while waiting.
  boost::asio::awaitable<std::optional<Grant>> reserve_overflow(Clock::time_point deadline) const;

  Figures shared_figures() const;
  Figures overflow_figures() const;

 private:
  std::shared_ptr<Pool> shared_;
  std::shared_ptr<Pool> overflow_;
};

}  // namespace zelk::desktop::api
