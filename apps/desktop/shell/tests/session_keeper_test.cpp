// The session keeper's rounds and delays on the session store's hand-moved clock, its wake-up
// with one stored permit, and the real sleep cut short by the signal.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/session_keeper.hpp"
#include "handover_rig.hpp"

namespace zelk::desktop::app {
namespace {

using namespace std::chrono_literals;
using handover::testing::HandoverRig;
using handover::testing::password_session;
namespace json = common::json;

// Four fixed bytes for every read, counted.
class FixedRandom final : public common::RandomSource {
 public:
  explicit FixedRandom(std::uint32_t n) : n_(n) {}
  std::expected<void, std::error_code> fill(std::span<std::uint8_t> out) override {
    ++reads;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = reinterpret_cast<const std::uint8_t*>(&n_)[i % 4];
    return {};
  }
  std::atomic<int> reads{0};

 private:
  std::uint32_t n_;
};

struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped") {}
};

// Records every sleep and whether a stored wake-up ended it at once; the `stop_after`th sleep ends
// the keeper.
class RecordingWaits final : public KeeperWaits {
 public:
  explicit RecordingWaits(int stop_after) : stop_after_(stop_after) {}
  boost::asio::awaitable<void> sleep_or_wake(std::chrono::nanoseconds delay, common::Notifier& wake) override {
    const bool woken = wake.try_take();
    {
      std::lock_guard lock(mutex_);
      sleeps_.emplace_back(delay, woken);
      if (static_cast<int>(sleeps_.size()) >= stop_after_) throw Stopped();
    }
    co_return;
  }
  std::vector<std::pair<std::chrono::nanoseconds, bool>> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  int stop_after_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::chrono::nanoseconds, bool>> sleeps_;
};

TEST(KeeperDelay, DependsOnTheSessionTheRefreshAndTheJitter) {
  EXPECT_EQ(keeper_delay(false, false, 123), 60s);
  EXPECT_EQ(keeper_delay(false, true, 123), 60s);
  EXPECT_EQ(keeper_delay(true, true, 0xFFFFFFFFu), 300s);
  EXPECT_EQ(keeper_delay(true, false, 0), 3600s);
  EXPECT_EQ(keeper_delay(true, false, 0xFFFFFFFFu), 3900s);
  const auto half = keeper_delay(true, false, 0x80000000u);
  EXPECT_GT(half, 3749s);
  EXPECT_LT(half, 3751s);
}

TEST(SessionKeeper, RefreshesAtMostOncePerMinuteAndRetriesSoonerAfterAFailure) {
  HandoverRig rig("keeper-rounds", false);
  rig.put_session(password_session());
  auto& sessions = rig.open();
  FixedRandom random(0xFFFFFFFFu);
  KeeperOptions options;
  options.monotonic = &sessions.monotonic_clock();
  options.random = &random;
  int started = 0;
  options.recover_sign_in_state = [&] { ++started; };
  auto round = [&] { return rig.run(keeper_round(rig.context(), options)); };

  EXPECT_EQ(round(), 3900s);
  EXPECT_EQ(rig.cloud_requests("/v1/auth/refresh").size(), 1u);
  const auto first = sessions.status().last_refresh_at;
  ASSERT_TRUE(first);
  rig.cloud().clock().advance(59s);
  EXPECT_EQ(round(), 3900s);
  EXPECT_EQ(sessions.status().last_refresh_at, first);  // not repeated within the minute
  rig.cloud().clock().advance(1s);
  EXPECT_EQ(round(), 3900s);
  EXPECT_NE(sessions.status().last_refresh_at, first);  // a minute later it is
  // A refresh that fails leaves its error: the next round comes after five minutes.
  rig.cloud().clock().advance(3600s);  // past the token's life, so the round must ask the cloud
  rig.cloud().cloud().script("POST", "/v1/auth/refresh", {json::Value{{"status", 503}, {"json", {{"error", "unavailable"}}}}});
  EXPECT_EQ(round(), 300s);
  EXPECT_EQ(rig.cloud_requests("/v1/auth/refresh").size(), 2u);
  EXPECT_EQ(started, 4);
  EXPECT_EQ(random.reads, 4);
  // The status went to the page.
  EXPECT_FALSE(rig.published().empty());
}

TEST(SessionKeeper, ADeviceTheCloudRemovedIsSignedOutOfByTheRoundThatLearnsIt) {
  HandoverRig rig("keeper-removed");
  rig.put_session(password_session());
  auto& sessions = rig.open();
  FixedRandom random(0);
  KeeperOptions options;
  options.monotonic = &sessions.monotonic_clock();
  options.random = &random;
  EXPECT_EQ(rig.run(keeper_round(rig.context(), options)), 3600s);
  ASSERT_EQ(rig.daemon_session()["signed_in"], true);

  rig.cloud().clock().advance(3600s);
  rig.cloud().cloud().script("POST", "/v1/auth/refresh",
                             {json::Value{{"status", 401}, {"json", {{"error", "device.detached"}, {"message", "removed"}}}}});
  // The refresh learns of the removal; the same round's step signs the daemon and the app out.
  EXPECT_EQ(rig.run(keeper_round(rig.context(), options)), 60s);
  EXPECT_FALSE(sessions.is_loaded());
  EXPECT_FALSE(sessions.was_removed());
  EXPECT_FALSE(sessions.daemon_logout_owed());
  EXPECT_EQ(rig.daemon_session()["signed_in"], false);
  const session::AccountStatus status = sessions.status();
  EXPECT_EQ(status.state, "signed_out");
  EXPECT_TRUE(status.removed);
  EXPECT_TRUE(status.device_removed);
  // The next round refreshes nothing.
  const auto refreshes = rig.cloud_requests("/v1/auth/refresh").size();
  EXPECT_EQ(rig.run(keeper_round(rig.context(), options)), 60s);
  EXPECT_EQ(rig.cloud_requests("/v1/auth/refresh").size(), refreshes);
}

TEST(SessionKeeper, WithoutASessionWakesEveryMinuteAndReadsNoRandomBytes) {
  HandoverRig rig("keeper-signed-out", false);
  rig.open();
  FixedRandom random(0);
  KeeperOptions options;
  options.monotonic = &rig.sessions().monotonic_clock();
  options.random = &random;
  EXPECT_EQ(rig.run(keeper_round(rig.context(), options)), 60s);
  EXPECT_EQ(random.reads, 0);
}

TEST(SessionKeeper, TwoWakeUpsDuringARoundMakeOneExtraRound) {
  HandoverRig rig("keeper-wake", false);
  rig.open();
  FixedRandom random(0);
  auto waits = std::make_shared<RecordingWaits>(2);
  KeeperOptions options;
  options.monotonic = &rig.sessions().monotonic_clock();
  options.random = &random;
  options.waits = waits;
  std::atomic<int> rounds{0};
  options.recover_sign_in_state = [&] { ++rounds; };

  // The first round waits for the hand-over lock while both wake-ups are raised.
  auto held = rig.sessions().handover_lock().try_lock();
  ASSERT_TRUE(held);
  std::promise<void> ended;
  boost::asio::co_spawn(rig.cloud().runtime().io_context(), session_keeper(rig.context(), options),
                        [&ended](std::exception_ptr e) { ended.set_exception(e); });
  rig.sessions().keeper_notifier().notify();
  rig.sessions().keeper_notifier().notify();
  held.reset();
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
  EXPECT_THROW(done.get(), Stopped);
  const auto sleeps = waits->sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], std::make_pair(std::chrono::nanoseconds(60s), true));
  EXPECT_EQ(sleeps[1], std::make_pair(std::chrono::nanoseconds(60s), false));
  EXPECT_EQ(rounds, 2);
}

TEST(TimerKeeperWaits, TheWakeUpEndsALongSleepAndAStoredOneEndsTheNextAtOnce) {
  webshell::AsyncRuntime runtime(2, 1);
  common::Notifier wake;
  auto waits = std::make_shared<TimerKeeperWaits>(runtime.executor());
  auto sleep = [&](std::chrono::nanoseconds delay) {
    auto slept = std::make_shared<std::promise<void>>();
    boost::asio::co_spawn(waits->strand(), waits->sleep_or_wake(delay, wake),
                          [slept](std::exception_ptr) { slept->set_value(); });
    return slept->get_future();
  };
  // An hour's sleep, woken.
  auto first = sleep(3600s);
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
  wake.notify();
  ASSERT_EQ(first.wait_for(120s), std::future_status::ready);
  // A wake-up raised while nobody sleeps (twice) ends only the next sleep.
  wake.notify();
  wake.notify();
  auto second = sleep(3600s);
  ASSERT_EQ(second.wait_for(120s), std::future_status::ready);
  auto third = sleep(3600s);
  EXPECT_EQ(third.wait_for(500ms), std::future_status::timeout);
  wake.notify();
  ASSERT_EQ(third.wait_for(120s), std::future_status::ready);
}

}  // namespace
}  // namespace zelk::desktop::app
