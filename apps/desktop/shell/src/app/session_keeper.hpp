// The session keeper: the background task that keeps the account session fresh and the daemon in
// step with it for the whole run. Before its first round it loads the device sync vault (and says
// once per change of reason why it cannot); each round, under the session store's hand-over lock,
// refreshes the access token when due, runs one hand-over step and publishes the account status;
// then it starts the sign-in's state-file step and sleeps: 60 s with no session, 300 s after a
// refresh that left an error, else an hour plus up to five minutes of jitter. The store's keeper
// wake-up signal (one stored permit) cuts the sleep short.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "handover/app_context.hpp"
#include "handover/handover.hpp"
#include "session/manager.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/sync.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

using handover::page_emitter;
using handover::handover_context;

// The keeper's sleep: until `delay` has passed or the wake-up signal fires, whichever is first;
// a wake-up already stored ends it at once.
class KeeperWaits {
 public:
  virtual ~KeeperWaits() = default;
  virtual boost::asio::awaitable<void> sleep_or_wake(std::chrono::nanoseconds delay, common::Notifier& wake) = 0;
};

// The real sleep on a steady timer. One relay task takes the signal's wake-ups for the keeper and
// keeps the latest as a flag, so a wake-up that comes while a round runs still ends the next sleep
// at once; both run on one strand, so the flag is checked and the timer armed as one step.
class TimerKeeperWaits final : public KeeperWaits, public std::enable_shared_from_this<TimerKeeperWaits> {
 public:
  explicit TimerKeeperWaits(boost::asio::any_io_executor executor);
  boost::asio::awaitable<void> sleep_or_wake(std::chrono::nanoseconds delay, common::Notifier& wake) override;
  boost::asio::strand<boost::asio::any_io_executor> strand() const { return strand_; }

 private:
  boost::asio::awaitable<void> relay(common::Notifier& wake);
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  bool relaying_ = false;
  bool woken_ = false;
};

struct KeeperOptions {
  const common::MonotonicClock* monotonic = &common::system_monotonic_clock();  // the session store's
  common::RandomSource* random = &common::system_random();
  std::shared_ptr<KeeperWaits> waits;
  // The sign-in's state-file step, started after every round; unset until that step exists.
  std::function<void()> recover_sign_in_state;
};

// 60 s with no session; with one, 300 s after a failed refresh, else 3600 s plus
// min(n / 4294967295, 1) × 300 s.
std::chrono::nanoseconds keeper_delay(bool loaded, bool early_retry, std::uint32_t n);

// The vault step before the first round (blocking file work; run it on the blocking pool).
void keeper_vault_start(const handover::Context& ctx);
// One round, holding the hand-over lock; the delay that follows it.
boost::asio::awaitable<std::chrono::nanoseconds> keeper_round(const handover::Context& ctx, const KeeperOptions& options);
// The vault step, then rounds for ever.
boost::asio::awaitable<void> session_keeper(handover::Context ctx, KeeperOptions options);

// The hand-over context of the running program, from its managed states.

// Starts the keeper on the app's run time. In test builds with ZELK_TEST_KEEPER_HOLD=1 the first
// round waits until a page emits "test:keeper-wake", so that an end-to-end test can listen first.
void start_session_keeper(const webshell::AppHandle& app);

}  // namespace zelk::desktop::app
