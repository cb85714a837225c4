#include "api/reply_budget.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::desktop::api {

namespace asio = boost::asio;

// A queued reservation: the suspended request's continuation, and a timer for its deadline. The
// continuation is taken, under the pool's mutex, by whichever comes first, a grant or the
// deadline, and posted to the request's executor. Only the request itself touches the timer
// (armed as it suspends, cancelled once it runs again), so room given back on any thread never
// does.
struct Waiter {
  std::size_t bytes = 0;
  // Empty once taken. Only ever constructed and moved from, never assigned: this Asio's
  // assignment of a type-erased handler wraps it in itself without end.
  std::optional<asio::any_completion_handler<void()>> resume;
  bool granted = false;
  asio::any_io_executor work;                       // keeps the request's context running
  std::optional<asio::steady_timer> deadline;
};

void wake(Waiter& waiter, bool granted) {
  waiter.granted = granted;
  asio::post(waiter.work, [resume = std::move(*waiter.resume)]() mutable { std::move(resume)(); });
  waiter.resume.reset();
  waiter.work = asio::any_io_executor();
}

class ReplyBudget::Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(std::size_t capacity) { figures_.capacity = capacity; }

  // The locking is done in plain functions: no lock is alive at a suspension or a co_return.
  asio::awaitable<std::optional<Grant>> reserve(std::size_t bytes, Clock::time_point deadline) {
    if (auto now = take_now(bytes)) co_return std::move(now);
    auto waiter = std::make_shared<Waiter>();
    waiter->bytes = bytes;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    waiter->deadline.emplace(executor, deadline);
    waiter->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    // A named initiation: g++ 12 destroys a closure made inside an awaited expression twice.
    auto enqueue = [self = shared_from_this(), waiter](auto handler) {
      self->enqueue(waiter, asio::any_completion_handler<void()>(std::move(handler)));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(enqueue), asio::use_awaitable);
    // Back on the request's own thread: the deadline is no longer needed.
    waiter->deadline->cancel();
    if (!was_granted(*waiter)) co_return std::nullopt;
    co_return Grant(shared_from_this(), bytes);
  }

  void give_back(std::size_t bytes) noexcept {
    std::lock_guard lock(mutex_);
    figures_.held -= std::min(bytes, figures_.held);
    grant_queued();
  }

  Figures figures() const {
    std::lock_guard lock(mutex_);
    Figures out = figures_;
    out.waiting = queue_.size();
    return out;
  }

 private:
  std::optional<Grant> take_now(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() || !fits(bytes)) return std::nullopt;
    take(bytes);
    return Grant(shared_from_this(), bytes);
  }
  // Runs on the request's thread as it suspends. The deadline is armed before the waiter can be
  // granted, so the timer is never touched by two threads at once.
  bool was_granted(const Waiter& waiter) {
    std::lock_guard lock(mutex_);
    return waiter.granted;
  }
  void enqueue(const std::shared_ptr<Waiter>& waiter, asio::any_completion_handler<void()> resume) {
    waiter->resume.emplace(std::move(resume));
    waiter->deadline->async_wait([self = shared_from_this(), waiter](boost::system::error_code) { self->expire(waiter); });
    std::lock_guard lock(mutex_);
    if (!waiter->resume) return;  // already past its deadline
    queue_.push_back(waiter);
    figures_.waited += 1;
    // Room may have been given back since the first look.
    grant_queued();
  }
  // The deadline came: unless granted meanwhile, leave the queue and let those behind move up.
  void expire(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (!waiter->resume) return;
    queue_.erase(std::remove(queue_.begin(), queue_.end(), waiter), queue_.end());
    wake(*waiter, false);
    grant_queued();
  }
  bool fits(std::size_t bytes) const { return figures_.held == 0 || figures_.held + bytes <= figures_.capacity; }
  void take(std::size_t bytes) {
    figures_.held += bytes;
    figures_.peak = std::max(figures_.peak, figures_.held);
  }
  // First come, first served: a large reservation at the head is not overtaken by small ones.
  void grant_queued() {
    while (!queue_.empty() && fits(queue_.front()->bytes)) {
      auto next = std::move(queue_.front());
      queue_.pop_front();
      take(next->bytes);
      wake(*next, true);
    }
  }

  mutable std::mutex mutex_;
  Figures figures_;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

ReplyBudget::Grant::Grant(Grant&& other) noexcept
    : pool_(std::move(other.pool_)), bytes_(std::exchange(other.bytes_, 0)) {}

ReplyBudget::Grant& ReplyBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ReplyBudget::Grant::release() noexcept {
  if (auto pool = std::exchange(pool_, nullptr)) pool->give_back(std::exchange(bytes_, 0));
}

ReplyBudget::ReplyBudget(std::size_t shared_bytes, std::size_t overflow_bytes)
    : shared_(std::make_shared<Pool>(shared_bytes)), overflow_(std::make_shared<Pool>(overflow_bytes)) {}

asio::awaitable<std::optional<ReplyBudget::Grant>> ReplyBudget::reserve(std::size_t bytes,
                                                                         Clock::time_point deadline) const {
  co_return co_await shared_->reserve(bytes, deadline);
}

asio::awaitable<std::optional<ReplyBudget::Grant>> ReplyBudget::reserve_overflow(Clock::time_point deadline) const {
  co_return co_await overflow_->reserve(overflow_->figures().capacity, deadline);
}

ReplyBudget::Figures ReplyBudget::shared_figures() const { return shared_->figures(); }
ReplyBudget::Figures ReplyBudget::overflow_figures() const { return overflow_->figures(); }

}  // namespace zelk::desktop::api
