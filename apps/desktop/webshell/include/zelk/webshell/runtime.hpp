// The asynchronous run time every task of the program runs on: one Boost.Asio io_context served
// by a small pool of threads for tasks and coroutines, a lane (an io_context run by one thread of
// its own) for a task of many short steps, and a separate pool for blocking work (hashing,
// dialogs' file work, directory walks). It owns those threads and nothing else; it must never
// touch GTK (work for the main thread goes through the shell's posting helper).
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::webshell {

class AsyncRuntime {
 public:
  // 0 picks the defaults (half the processors, at least 2 task threads; 4 blocking threads).
  explicit AsyncRuntime(std::size_t task_threads = 0, std::size_t blocking_threads = 0);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  boost::asio::io_context& io_context() noexcept { return io_; }
  boost::asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  // The lane: every step of what runs here stays on one thread. A task that resumes thousands of
  // times a second (the daemon event relay, a socket read per message) would otherwise hop
  // between the pool's threads at each step, and waking a sleeping thread for every hop costs
  // far more than the step itself.
  boost::asio::any_io_executor lane_executor() noexcept { return lane_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() noexcept { return blocking_; }

  // Starts a detached task. An exception that leaves it is logged, not rethrown.
  void spawn(boost::asio::awaitable<void> task);

  // Runs `task` to completion while the calling thread waits. Never call it from a thread of
  // this run time: the waiting thread would be one fewer to make progress with.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr error, auto... value) {
      if (error) {
        done.set_exception(error);
      } else {
        if constexpr (std::is_void_v<T>) {
          done.set_value();
        } else {
          done.set_value(std::move(value)...);
        }
      }
    });
    return result.get();
  }

  // Runs `fn` on the blocking pool and resumes the awaiting coroutine on the task threads with
  // its result (or its exception).
  template <class Fn>
  auto run_blocking(Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
    auto home = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(boost::asio::bind_executor(blocking_, boost::asio::use_awaitable));
    std::exception_ptr error;
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
      co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<std::invoke_result_t<Fn&>> value;
      try {
        value.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      co_await boost::asio::post(boost::asio::bind_executor(home, boost::asio::use_awaitable));
      if (error) std::rethrow_exception(error);
      co_return std::move(*value);
    }
  }

  // Stops taking work and joins every thread; called once the shell's loop has ended.
  void shutdown();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::io_context lane_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> lane_work_;
  std::thread lane_thread_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace zelk::webshell
