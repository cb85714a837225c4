/*
 * Runs coroutines on a pool of threads, a separate single-threaded lane, and a pool for blocking
 * work. Work guards keep both contexts running while idle, until shutdown stops them and joins
 * every thread.
 */
#include "zelk/webshell/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>

#include "zelk/common/log.hpp"

namespace zelk::webshell {

namespace {
std::size_t default_task_threads() {
  // hardware_concurrency may return 0 when unknown. One core gives 2 threads, 12 give 6, and 32
  // give 8.
  const auto cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores / 2, 2, 8);
}
}  // namespace

AsyncRuntime::AsyncRuntime(std::size_t task_threads, std::size_t blocking_threads)
    : work_(boost::asio::make_work_guard(io_)),
      lane_work_(boost::asio::make_work_guard(lane_)),
      blocking_(blocking_threads == 0 ? 4 : blocking_threads) {
  lane_thread_ = std::thread([this] {
    // Named apart from the pool, so a look at the program's threads shows the lane's own share.
    pthread_setname_np(pthread_self(), "zelk-lane");
    lane_.run();
  });
  const auto count = task_threads == 0 ? default_task_threads() : task_threads;
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(boost::asio::awaitable<void> task) {
  // Nobody awaits a spawned task, so an exception that escapes it ends up in this handler and is
  // logged.
  boost::asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      common::log::error("webshell", std::string("task failed: ") + e.what());
    } catch (...) {
      common::log::error("webshell", "task failed with an unknown exception");
    }
  });
}

void AsyncRuntime::shutdown() {
  // Makes a repeated call harmless, such as the destructor's after an explicit shutdown.
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  lane_work_.reset();
  // Stopping makes run return without draining what is queued, so unfinished tasks do not hold up
  // the joins below.
  io_.stop();
  lane_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (lane_thread_.joinable()) lane_thread_.join();
  blocking_.stop();
  blocking_.join();
}

}  // namespace zelk::webshell
