// The managed sign-in state, `Signin`: the browser sign-in status the web UI shows, the attempt
// counter through which a newer attempt or a cancellation stops older work, the attempt lock that
// runs attempt tasks one after another, the wake-up signal that cuts every sign-in wait short,
// the status publisher, and the retry budget of the older sign-in's migration.
//
// The "sign-in state" lock is held only to copy or replace fields, never across a wait, and the
// only lock taken while it is held is the session store's "session state" lock. The wake-up
// signal fires after that lock is released. Whoever sees a counter other than its own stops and
// publishes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "native_transport/transport.hpp"
#include "signin/outcome.hpp"
#include "signin/retry.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/common/sync.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::signin {

struct SigninState {
  std::optional<common::SecretString> attempt_id;
  std::optional<std::string> user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> expires_at;
  SigninStage stage = SigninStage::idle;
  std::optional<BrowserAuthProblem> problem;
  std::uint64_t attempt = 0;
  bool running = false;
  // No browser could be opened for the code on show: the page offers the code and the address.
  bool browser_failed = false;

  // The three texts cleared, idle, no problem, the attempt id wiped and dropped.
  void clear_to_idle();
  // A new attempt shown as under way: running, the attempt id replaced (none when none could be
  // made), the three texts cleared, finishing, no problem.
  void show_new_attempt(const std::optional<std::string>& new_attempt_id);
};

// The snapshot the web UI gets.
struct BrowserAuthStatus {
  SigninStage status = SigninStage::idle;
  std::optional<std::string> user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> expires_at;
  std::optional<BrowserAuthProblem> problem;
  std::optional<std::string> attempt_id;
  bool browser_failed = false;

  // {"status", "user_code", "verification_uri", "expires_at", "problem", "attempt_id"} in that
  // order, absent values as null; then "browser_failed": true only when no browser could be
  // opened for the code on show.
  [[nodiscard]] std::string serialize() const;
  friend bool operator==(const BrowserAuthStatus&, const BrowserAuthStatus&) = default;
};

// What `publish_if_current` replaces.
struct StatusUpdate {
  std::optional<std::string> user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> expires_at;
  SigninStage stage = SigninStage::idle;
  std::optional<BrowserAuthProblem> problem;
};

// Every waiting sign-in step registers here; `wake_all` ends each of their waits at once.
class WakeSignal {
 public:
  class Registration {
   public:
    Registration(WakeSignal& owner, std::shared_ptr<boost::asio::steady_timer> timer,
                 boost::asio::strand<boost::asio::any_io_executor> strand);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    boost::asio::steady_timer& timer() { return *timer_; }
    // Set by a wake that came before the wait began.
    bool fired() const;

   private:
    friend class WakeSignal;
    WakeSignal& owner_;
    std::shared_ptr<boost::asio::steady_timer> timer_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<bool> fired_;
    std::list<Registration*>::iterator self_;
  };

  void wake_all();
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::list<Registration*> waiters_;
};

using Publisher = std::function<void(const BrowserAuthStatus&)>;

class Signin {
 public:
  explicit Signin(std::shared_ptr<native_transport::NativeTransport> transport);
  Signin(const Signin&) = delete;
  Signin& operator=(const Signin&) = delete;

  native_transport::NativeTransport& transport() const { return *transport_; }
  const std::shared_ptr<native_transport::NativeTransport>& transport_handle() const { return transport_; }

  std::uint64_t invalidate_attempt();
  // Nothing while `attempt` is current; else the superseded stop.
  std::optional<Stop> is_current(std::uint64_t attempt) const;
  void publish_if_current(std::uint64_t attempt, StatusUpdate update);
  // Notes that no browser could be opened for the current attempt's code, and publishes it.
  void note_browser_failed(std::uint64_t attempt);
  BrowserAuthStatus status() const;
  void reset_if_idle();

  // Runs `fn(SigninState&)` under the "sign-in state" lock.
  template <class Fn>
  decltype(auto) with_state(Fn&& fn) {
    auto guard = lock_.lock();
    return std::forward<Fn>(fn)(state_);
  }

  // Set once at set-up; status changes before that are stored but not published.
  bool set_publisher(Publisher publisher) { return publisher_.set(std::move(publisher)); }
  void publish(const BrowserAuthStatus& status) const;

  common::AsyncMutex& attempt_lock() { return attempt_lock_; }
  WakeSignal& notifier() { return notifier_; }

  // The older sign-in migration's retry budget.
  template <class Fn>
  decltype(auto) with_migration_budget(Fn&& fn) {
    auto guard = migration_lock_.lock();
    return std::forward<Fn>(fn)(migration_);
  }

 private:
  BrowserAuthStatus snapshot_locked() const;

  std::shared_ptr<native_transport::NativeTransport> transport_;
  mutable common::NamedMutex lock_{"sign-in state"};
  SigninState state_;
  common::AsyncMutex attempt_lock_{"attempt lock"};
  WakeSignal notifier_;
  common::SetOnce<Publisher> publisher_;
  common::NamedMutex migration_lock_{"migration budget"};
  RetryPolicy migration_;
};

}  // namespace zelk::desktop::signin
