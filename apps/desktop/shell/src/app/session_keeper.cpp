/*
 * Runs an endless cycle of session refresh, daemon hand-over, status publishing and sleep. A round
 * returns the delay that the wait object then sleeps, unless the store's notifier cuts it short.
 * The round holds the hand-over lock from the refresh to the choice of delay, but not while
 * sleeping. The wait object turns notifications into a flag plus a timer cancel, both handled on
 * one strand that the keeper itself is spawned on.
 */
#include "app/session_keeper.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/client.hpp"
#include "app/recover_sign_in_state.hpp"
#include "config/build_settings.hpp"
#include "daemon/supervisor.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::app {
namespace {

namespace asio = boost::asio;
namespace log = common::log;
using namespace std::chrono_literals;

// The reason last logged by the vault step, once per change.
std::mutex vault_log_lock;
// Guarded by the mutex above; empty means the last check found no problem to report.
std::optional<std::string> vault_logged;

}  // namespace

TimerKeeperWaits::TimerKeeperWaits(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))), timer_(strand_) {}

asio::awaitable<void> TimerKeeperWaits::relay(common::Notifier& wake) {
  // Keeps the object alive while the relay is suspended. The loop has no exit, so the hold lasts
  // as long as the coroutine does.
  auto self = shared_from_this();
  for (;;) {
    // Resumed on the strand; a stored permit is taken without leaving it, so two wake-ups raised
    // during one round leave one flag, never a second one after a sleep took the first.
    co_await wake.wait();
    woken_ = true;
    // Ends a sleep in progress. With no wait pending the cancel does nothing, and the flag set
    // before it ends the next sleep instead.
    timer_.cancel();
  }
}

asio::awaitable<void> TimerKeeperWaits::sleep_or_wake(std::chrono::nanoseconds delay, common::Notifier& wake) {
  // Moves to the strand before the flags and the timer are touched, since the relay changes them
  // there.
  co_await asio::post(asio::bind_executor(strand_, asio::use_awaitable));
  if (!relaying_) {
    // Set before the spawn so that one relay exists per object. It stays bound to the notifier of
    // the first call, so later calls must pass the same one, and it must outlive the relay.
    relaying_ = true;
    asio::co_spawn(strand_, relay(wake), asio::detached);
  }
  // The stored wake-up first, then the timer. A deadline beyond the clock's range is 30 years.
  if (std::exchange(woken_, false)) co_return;
  constexpr auto kFarAway = std::chrono::seconds(946080000);
  const auto now = std::chrono::steady_clock::now();
  // Compares against the room left on the clock, because adding first could overflow the time
  // point.
  const bool overflows = delay > std::chrono::steady_clock::time_point::max() - now;
  timer_.expires_at(overflows ? now + kFarAway : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
  // The tuple form delivers a cancel as a value, so a wake-up ends the wait like an expiry and
  // throws nothing.
  co_await timer_.async_wait(asio::bind_executor(strand_, asio::as_tuple(asio::use_awaitable)));
  // Uses up the wake-up that ended this sleep; left set, it would end the next one at once too.
  woken_ = false;
}

std::chrono::nanoseconds keeper_delay(bool loaded, bool early_retry, std::uint32_t n) {
  if (!loaded) return 60s;
  if (early_retry) return 300s;
  // Spreads the hourly refreshes. For n = 2147483648 the share is about 0.5, which adds roughly
  // 150 s and gives about 3750 s.
  const double share = std::min(static_cast<double>(n) / 4294967295.0, 1.0);
  return std::chrono::nanoseconds(3600s) + std::chrono::nanoseconds(static_cast<std::int64_t>(share * 300e9));
}

void keeper_vault_start(const handover::Context& ctx) {
  session::SessionManager& sessions = *ctx.sessions;
  // A missing device identity is only logged; the vault step still runs.
  if (auto identity = sessions.device_id(); !identity) log::error(session::kLogTarget, identity.error());
  std::optional<std::string> reason;
  if (sessions.is_loaded() && !sessions.was_removed()) {
    if (!ctx.vault->ensure_loaded()) reason = ctx.vault->state().reason.value_or("sync.vault_unavailable");
  }
  std::lock_guard guard(vault_log_lock);
  // Logs on change only. A reason that clears is stored silently, so the same reason is logged
  // again if it comes back.
  if (reason == vault_logged) return;
  vault_logged = reason;
  if (reason) log::warn(session::kLogTarget, "sync vault is locked (" + *reason + ")");
}

asio::awaitable<std::chrono::nanoseconds> keeper_round(const handover::Context& ctx, const KeeperOptions& options) {
  session::SessionManager& sessions = *ctx.sessions;
  // Declared outside the locked block, so the lock is gone before the sign-in step starts and the
  // caller sleeps.
  std::chrono::nanoseconds delay{};
  {
    // 1.
    auto lock = co_await sessions.handover_lock().lock();
    // 2.
    bool early_retry = false;
    if (sessions.is_loaded() && !sessions.was_removed()) {
      const auto last = sessions.with_state([](const session::SessionState& s) { return s.last_refresh_instant; });
      const auto now = options.monotonic->now();
      // A refresh 59 s ago is skipped and one 60 s ago is repeated. A time later than now counts
      // as fresh, and a session never refreshed does not.
      const bool fresh = last && (*last > now || now - *last < 60s);
      if (!fresh) {
        const session::AccountStatus status = co_await sessions.refresh(*ctx.runtime);
        // Stays false when the refresh was skipped as fresh, which leads to the long delay.
        early_retry = status.last_error.has_value();
      }
    }
    // 3-4.
    co_await handover::hand_over_to_daemon(ctx);
    ctx.publish();
    // 5.
    if (!sessions.is_loaded()) {
      // Whether a session is loaded is read again after the refresh and hand-over, so one lost on
      // the way gets the 60 s delay.
      delay = keeper_delay(false, early_retry, 0);
    } else {
      std::uint32_t n = 0;
      std::uint8_t bytes[4];
      if (!options.random->fill(bytes)) {
        log::error(handover::kLogTarget, "the system random source failed");
        std::abort();
      }
      // Byte order doesn't matter here, as the number only serves as jitter.
      std::memcpy(&n, bytes, sizeof n);
      delay = keeper_delay(true, early_retry, n);
    }
    // 6. The lock goes here.
  }
  // 7.
  if (options.recover_sign_in_state) options.recover_sign_in_state();
  co_return delay;
}

asio::awaitable<void> session_keeper(handover::Context ctx, KeeperOptions options) {
  // The blocking job refers to this copy, which stays in the frame because the job is awaited
  // before the first round.
  auto vault_ctx = ctx;
  co_await ctx.runtime->run_blocking([&vault_ctx] {
    try {
      keeper_vault_start(vault_ctx);
    } catch (...) {
      // A failed vault step leaves the vault as it is; the rounds go on.
    }
  });
  for (;;) {
    const std::chrono::nanoseconds delay = co_await keeper_round(ctx, options);
    co_await options.waits->sleep_or_wake(delay, ctx.sessions->keeper_notifier());
  }
}

void start_session_keeper(const webshell::AppHandle& app) {
  auto sessions = app.try_state<session::SessionManager>();
  // Without a managed session store there is nothing to keep, and no task is started.
  if (!sessions) return;
  handover::Context ctx = handover_context(app);
  KeeperOptions options;
  // Borrowed from the store, so the age of the last refresh is measured on the clock the store
  // uses.
  options.monotonic = &sessions->monotonic_clock();
  auto waits = std::make_shared<TimerKeeperWaits>(app.runtime().executor());
  options.waits = waits;
  options.recover_sign_in_state = [app] { start_sign_in_recovery(app); };
  const char* hold = config::build::test_hooks ? std::getenv("ZELK_TEST_KEEPER_HOLD") : nullptr;
  if (hold && std::string_view(hold) == "1") {
    app.listen("test:keeper-wake", [sessions](const webshell::Event&) { sessions->keeper_notifier().notify(); });
    // The closure captures nothing and takes everything by value: the coroutine outlives the
    // closure object, while its parameters move into the frame.
    auto held = [](std::shared_ptr<session::SessionManager> s, handover::Context c,
                   KeeperOptions o) -> asio::awaitable<void> {
      // Takes the first wake-up directly. The relay starts only in the first sleep, so the two
      // don't compete for it.
      co_await s->keeper_notifier().wait();
      co_await session_keeper(std::move(c), std::move(o));
    };
    asio::co_spawn(waits->strand(), held(sessions, std::move(ctx), std::move(options)), asio::detached);
    return;
  }
  asio::co_spawn(waits->strand(), session_keeper(std::move(ctx), std::move(options)), asio::detached);
}

}  // namespace zelk::desktop::app
