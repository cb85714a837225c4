#include "zelk/common/sync.hpp"

#include <cstdlib>
#include <string>

#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zelk/common/log.hpp"

namespace zelk::common {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zelk_common::sync";

// Suspends the calling coroutine and hands its continuation and its executor to `park`.
template <typename Park>
asio::awaitable<void> suspend(Park park) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [park](auto handler) mutable {
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            park(detail::WaitQueue::Handler(std::move(handler)), std::move(executor));
        },
        asio::use_awaitable);
}

// Runs the handler on `executor`, never inline.
void post_to(const asio::any_io_executor& executor, detail::WaitQueue::Handler handler) {
    asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
}

}  // namespace

namespace detail {

void poisoned_lock(std::string_view name) noexcept {
    std::string message = "poisoned lock `";
    message += name;
    message += '`';
    log::error(kTarget, message);
    // The installed output may be a file nobody is watching; a fatal stop also says why here.
    message += '\n';
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    std::abort();
}

void WaitQueue::push(Handler handler, asio::any_io_executor executor) {
    auto work = asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked);
    waiters_.push_back(Waiter{std::move(handler), std::move(work)});
}

WaitQueue::Waiter WaitQueue::pop() {
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    return w;
}

void WaitQueue::resume(Waiter waiter) {
    // The posted function keeps the executor busy from here; our own claim goes with `waiter`.
    post_to(waiter.work, std::move(waiter.handler));
}

}  // namespace detail

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    co_await suspend([this](detail::WaitQueue::Handler handler, asio::any_io_executor executor) {
        std::unique_lock lock(state_mutex_);
        if (!locked_) {
            // Released between the failed try_lock and now: take it and continue at once.
            locked_ = true;
            lock.unlock();
            post_to(executor, std::move(handler));
            return;
        }
        waiters_.push(std::move(handler), std::move(executor));
    });
    // Whoever woke us passed the permit on without releasing it.
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::release() noexcept {
    std::unique_lock lock(state_mutex_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    auto next = waiters_.pop();  // the permit goes straight to it: locked_ stays true
    lock.unlock();
    detail::WaitQueue::resume(std::move(next));
}

void Notifier::notify() {
    std::unique_lock lock(state_mutex_);
    if (waiters_.empty()) {
        permit_ = true;
        return;
    }
    auto next = waiters_.pop();
    lock.unlock();
    detail::WaitQueue::resume(std::move(next));
}

void Notifier::notify_waiters() {
    detail::WaitQueue all;
    {
        std::lock_guard lock(state_mutex_);
        std::swap(all, waiters_);
    }
    while (!all.empty()) detail::WaitQueue::resume(all.pop());
}

asio::awaitable<void> Notifier::wait() {
    if (try_take()) co_return;
    co_await suspend([this](detail::WaitQueue::Handler handler, asio::any_io_executor executor) {
        std::unique_lock lock(state_mutex_);
        if (permit_) {
            permit_ = false;
            lock.unlock();
            post_to(executor, std::move(handler));
            return;
        }
        waiters_.push(std::move(handler), std::move(executor));
    });
}

bool Notifier::try_take() {
    std::lock_guard lock(state_mutex_);
    return std::exchange(permit_, false);
}

}  // namespace zelk::common
