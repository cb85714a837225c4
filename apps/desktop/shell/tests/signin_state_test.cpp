// The managed sign-in state and its entry points: the status record's fixed keys, begin while
// an attempt runs or after one ended, cancel with and without a record, the stale signed-in
// reset, and updates from attempts that were replaced.
#include <gtest/gtest.h>

#include <fstream>

#include "signin_rig.hpp"

namespace zelk::desktop::signin {
namespace {

using testing::SigninRig;

TEST(SigninStatus, KeysComeInTheirOrderEvenWhenEveryValueIsNull) {
  EXPECT_EQ(BrowserAuthStatus{}.serialize(),
            R"({"status":"idle","user_code":null,"verification_uri":null,"expires_at":null,"problem":null,"attempt_id":null})");
  BrowserAuthStatus failed{SigninStage::failed, "ABCDE-FGH23", "https://a.test/account/authorize", "soon",
                           BrowserAuthProblem::device_kx_conflict, "id"};
  EXPECT_EQ(failed.serialize(),
            R"({"status":"failed","user_code":"ABCDE-FGH23","verification_uri":"https://a.test/account/authorize",)"
            R"("expires_at":"soon","problem":"device_kx_conflict","attempt_id":"id"})");
  const std::vector<std::pair<BrowserAuthProblem, std::string_view>> words = {
      {BrowserAuthProblem::offline, "offline"},          {BrowserAuthProblem::timed_out, "timed_out"},
      {BrowserAuthProblem::cli_logout, "cli_logout"},    {BrowserAuthProblem::daemon_update_required, "daemon_update_required"},
      {BrowserAuthProblem::workspace, "workspace"},      {BrowserAuthProblem::service_unavailable, "service_unavailable"},
      {BrowserAuthProblem::unavailable, "unavailable"}};
  for (const auto& [p, w] : words) EXPECT_EQ(problem_word(p), w);
  EXPECT_EQ(problem_name(BrowserAuthProblem::daemon_keys_unreadable), "DaemonKeysUnreadable");
}

class SigninEntry : public ::testing::Test {
 protected:
  SigninRig rig;
  BrowserAuthStatus begin_now() { return rig.cloud().run(begin(rig.context())); }
  // Lets the attempt task that begin started run to its end.
  void settle() {
    rig.cloud().run([](Signin& s) -> boost::asio::awaitable<void> { auto g = co_await s.attempt_lock().lock(); }(rig.signin()));
  }
};

TEST_F(SigninEntry, BeginWhileAwaitingTheBrowserStartsNothingAndBeginAfterAFailureStartsAfresh) {
  rig.await_approval();
  std::promise<void> shown;
  rig.transport().on_open = [&](std::string_view) { shown.set_value(); };
  const auto first = begin_now();
  EXPECT_EQ(first.status, SigninStage::finishing);
  ASSERT_TRUE(first.attempt_id);
  EXPECT_FALSE(first.user_code);
  ASSERT_EQ(shown.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Wait for the awaiting status to be stored (published just before the browser opened).
  const auto awaiting = rig.signin().status();
  ASSERT_EQ(awaiting.status, SigninStage::awaiting_browser);
  const auto again = begin_now();
  EXPECT_EQ(again, awaiting);
  EXPECT_EQ(rig.cloud().requests("/v1/auth/native/transactions").size(), 1u);
  // The user denies it on the page; the attempt fails, and a new begin starts a new attempt.
  rig.approve(*awaiting.user_code, "/__standin/deny");
  settle();
  EXPECT_EQ(rig.signin().status().status, SigninStage::failed);
  EXPECT_EQ(rig.signin().status().problem, BrowserAuthProblem::cancelled);
  const auto fresh = begin_now();
  EXPECT_EQ(fresh.status, SigninStage::finishing);
  EXPECT_NE(fresh.attempt_id, first.attempt_id);
  EXPECT_FALSE(fresh.user_code);
  EXPECT_FALSE(fresh.problem);
  (void)cancel(rig.context());
  settle();
}

TEST_F(SigninEntry, CancelWithoutARecordOrTransactionMakesNoCloudCallAndAnUnreadableRecordStays) {
  const auto idle = cancel(rig.context());
  EXPECT_EQ(idle, BrowserAuthStatus{});
  ASSERT_EQ(rig.emitted().size(), 1u);
  EXPECT_EQ(rig.emitted()[0], BrowserAuthStatus{});
  // A record of an attempt that never got its transaction is removed.
  SigninFile record;
  record.request_id = cloud::WireUuid("3f2a6c1e-9b4d-4e8a-a1c3-5d7e9f0b2c4d");
  record.redemption_id = cloud::WireUuid("7b1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f");
  record.install_id = cloud::WireUuid(rig.install_id());
  ASSERT_TRUE(record.write(rig.sessions().store()));
  (void)cancel(rig.context());
  EXPECT_FALSE(rig.has_signin_file());
  // One that cannot be read is left for the attempt task to judge.
  std::ofstream(rig.store_folder() / kSigninFile) << "garbage";
  (void)cancel(rig.context());
  EXPECT_TRUE(rig.has_signin_file());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(rig.cloud().requests("/v1/auth/native/cancel").empty());
}

TEST_F(SigninEntry, AStaleSignedInIsResetOnceWhenNoSessionIsLoaded) {
  const std::uint64_t n = rig.start_attempt();
  rig.signin().publish_if_current(n, StatusUpdate{std::nullopt, std::nullopt, std::nullopt, SigninStage::signed_in,
                                                  std::nullopt});
  const auto before = rig.emitted().size();
  clear_stale_signed_in(rig.context());  // still running: kept
  EXPECT_EQ(rig.signin().status().status, SigninStage::signed_in);
  rig.signin().with_state([](SigninState& s) { s.running = false; });
  clear_stale_signed_in(rig.context());
  EXPECT_EQ(rig.signin().status(), BrowserAuthStatus{});
  clear_stale_signed_in(rig.context());
  EXPECT_EQ(rig.emitted().size(), before + 1);
  // An update of a replaced attempt changes nothing and publishes nothing.
  const std::uint64_t old = rig.start_attempt();
  rig.signin().invalidate_attempt();
  rig.signin().publish_if_current(old, StatusUpdate{std::string("ABCDE-FGH23"), std::nullopt, std::nullopt,
                                                    SigninStage::awaiting_browser, std::nullopt});
  EXPECT_EQ(rig.signin().status().status, SigninStage::finishing);
  EXPECT_EQ(rig.emitted().size(), before + 1);
  // reset_if_idle leaves a running attempt alone.
  rig.signin().reset_if_idle();
  EXPECT_EQ(rig.signin().status().status, SigninStage::finishing);
  rig.signin().with_state([](SigninState& s) { s.running = false; });
  rig.signin().reset_if_idle();
  EXPECT_EQ(rig.signin().status(), BrowserAuthStatus{});
}

}  // namespace
}  // namespace zelk::desktop::signin
