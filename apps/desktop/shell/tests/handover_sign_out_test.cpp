// Sign-out, the owed daemon sign-out and the command-line logout against the zelkd stand-in and
// the cloud stand-in.
#include <gtest/gtest.h>

#include "handover_rig.hpp"
#include "session/install_record.hpp"

namespace zelk::desktop::handover {
namespace {

namespace json = common::json;

using testing::HandoverRig;
using testing::password_session;

std::expected<session::AccountStatus, CommandError> sign_out_now(HandoverRig& rig) {
  return rig.run([](Context ctx) -> boost::asio::awaitable<std::expected<session::AccountStatus, CommandError>> {
    auto lock = co_await ctx.sessions->handover_lock().lock();
    co_return co_await sign_out(ctx);
  }(rig.context()));
}

TEST(SignOut, PasswordSessionEndsTheDaemonsSessionAndLogsBothTokensOut) {
  HandoverRig rig("sign-out-password");
  rig.put_session(password_session());
  rig.open();
  rig.step();
  ASSERT_EQ(rig.daemon_session()["signed_in"], true);

  // The refresh token as the session holds it now (the refresh rotates it).
  const std::string refresh = rig.sessions().with_state(
      [](const session::SessionState& s) { return std::string(s.session->refresh.view()); });
  auto status = sign_out_now(rig);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->state, "signed_out");
  EXPECT_FALSE(rig.sessions().is_loaded());
  EXPECT_FALSE(rig.sessions().daemon_logout_owed());
  EXPECT_EQ(rig.daemon_session()["signed_in"], false);
  EXPECT_EQ(rig.daemon_session()["sync_unlocked"], false);
  EXPECT_EQ(rig.daemon_requests("POST", "/v1/sync/keys/lock").size(), 1u);
  EXPECT_EQ(rig.daemon_requests("POST", "/v1/sync/keys/lock")[0]["body"], "{}");
  ASSERT_EQ(rig.daemon_requests("POST", "/v1/licence/sign-out").size(), 1u);
  EXPECT_EQ(rig.daemon_requests("POST", "/v1/licence/sign-out")[0]["body"], "");
  // The daemon's own sign-out raised its sequence; the baseline follows it.
  EXPECT_EQ(rig.baseline(), std::optional<std::uint64_t>(1));
  auto logouts = rig.cloud_requests("/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);  // the daemon's minted token went to the daemon, which adopted it
  EXPECT_EQ(logouts[0].body, "{\"refresh\":\"" + refresh + "\"}");
  EXPECT_TRUE(logouts[0].header_values("authorization").empty());
  EXPECT_FALSE(session::testing::payload_of(rig.cloud().store().folder(), "session.bin"));
  EXPECT_FALSE(session::testing::payload_of(rig.cloud().store().folder(), "daemon-logout-owed.bin"));
  EXPECT_GE(rig.vault().unloads, 1);
}

TEST(SignOut, MadeWhileTheDaemonIsDownIsOwedAcrossARestartAndMadeWhenItRuns) {
  HandoverRig rig("sign-out-owed", false);
  rig.put_session(password_session());
  rig.open();
  rig.sign_daemon_in(4);
  auto status = sign_out_now(rig);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->state, "signed_out");
  EXPECT_TRUE(rig.sessions().daemon_logout_owed());
  ASSERT_TRUE(session::testing::payload_of(rig.cloud().store().folder(), "daemon-logout-owed.bin"));

  rig.open();  // the program starts again
  EXPECT_TRUE(rig.sessions().daemon_logout_owed());
  rig.start();
  rig.step();
  EXPECT_FALSE(rig.sessions().daemon_logout_owed());
  EXPECT_EQ(rig.daemon_session()["signed_in"], false);
  EXPECT_EQ(rig.daemon_session()["sync_unlocked"], false);
  EXPECT_FALSE(session::testing::payload_of(rig.cloud().store().folder(), "daemon-logout-owed.bin"));
}

// What the owed daemon sign-out does with each daemon answer, from a daemon signed in as this
// device with sequence 2.
struct OwedRow {
  const char* name;
  const char* control;            // the stand-in's switches
  std::optional<std::uint64_t> baseline;
  bool signed_in_after_cli;       // the daemon was signed out from the command line and (not) in again
  bool delivered;
  std::size_t sign_out_posts;
};

class OwedSignOut : public ::testing::TestWithParam<OwedRow> {};

TEST_P(OwedSignOut, CountsAsDeliveredOnlyWhenTheDaemonHoldsNoSession) {
  const OwedRow& row = GetParam();
  HandoverRig rig(std::string("owed-") + row.name);
  rig.open();
  rig.sign_daemon_in(2);
  if (!row.signed_in_after_cli) {
    auto live = rig.daemon_session();
    live["signed_in"] = false;
    rig.set_daemon_session(live);
  }
  rig.sessions().write_daemon_logout_baseline(row.baseline);
  rig.sessions().with_state([](session::SessionState& s) { s.daemon_logout_owed = true; });
  rig.sessions().mark_daemon_logout_owed();
  rig.daemon().control(row.control);
  const bool delivered = rig.run(sign_out_daemon(rig.context()));
  EXPECT_EQ(delivered, row.delivered);
  EXPECT_EQ(rig.sessions().daemon_logout_owed(), !row.delivered);
  EXPECT_EQ(rig.daemon_requests("POST", "/v1/licence/sign-out").size(), row.sign_out_posts);
  if (row.delivered) {
    EXPECT_EQ(rig.daemon_session()["signed_in"], false);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OwedSignOut,
    ::testing::Values(
        OwedRow{"acknowledged", R"({"live_session": true})", std::optional<std::uint64_t>(2), true, true, 1},
        OwedRow{"lock_refused_but_ended", R"({"live_session": true, "lock_status": 500})", std::optional<std::uint64_t>(2),
                true, true, 1},
        OwedRow{"sign_out_answers_200", R"({"live_session": true, "sign_out_status": 200})",
                std::optional<std::uint64_t>(2), true, false, 1},
        OwedRow{"sign_out_fails", R"({"live_session": true, "sign_out_status": 500})", std::optional<std::uint64_t>(2),
                true, false, 1},
        // Signed out from the command line (sequence 2 past baseline 1) and still signed out:
        // nothing is sent.
        OwedRow{"cli_logout", R"({"live_session": true})", std::optional<std::uint64_t>(1), false, true, 0},
        // Signed out from the command line and signed in again since: it still holds a session,
        // so the sign-out is made.
        OwedRow{"cli_logout_then_signed_in", R"({"live_session": true})", std::optional<std::uint64_t>(1), true, true, 1},
        OwedRow{"unreadable", R"({"live_session": true, "licence_status": 503})", std::optional<std::uint64_t>(2), true,
                false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignOut, CommandLineLogoutSignsTheAppOutAndLeavesTheDaemonSignedOut) {
  HandoverRig rig("cli-logout");
  rig.put_session(password_session());
  rig.open();
  rig.step();
  ASSERT_EQ(rig.daemon_session()["signed_in"], true);
  rig.step();  // aligned: the baseline is the daemon's sequence
  ASSERT_EQ(rig.baseline(), std::optional<std::uint64_t>(0));
  const auto adoptions = rig.daemon_requests("POST", "/v1/licence/session").size();

  rig.cli_logout();
  ASSERT_EQ(rig.daemon_session()["logout_seq"], 1);
  rig.step();
  EXPECT_FALSE(rig.sessions().is_loaded());
  EXPECT_EQ(rig.sessions().status().state, "signed_out");
  EXPECT_FALSE(rig.sessions().cli_logout_pending());
  EXPECT_FALSE(session::testing::payload_of(rig.cloud().store().folder(), "cli-logout-signout.bin"));
  // The app leaves the daemon as the command line left it: no session put back, no sign-out owed.
  EXPECT_FALSE(rig.sessions().daemon_logout_owed());
  rig.step();
  EXPECT_EQ(rig.daemon_requests("POST", "/v1/licence/session").size(), adoptions);
  EXPECT_TRUE(rig.daemon_requests("POST", "/v1/licence/sign-out").empty());
  EXPECT_EQ(rig.daemon_session()["signed_in"], false);
}

TEST(SignOut, MarkerLeftByAnUnfinishedCliSignOutIsFinishedByTheFirstStepAfterARestart) {
  HandoverRig rig("cli-marker");
  rig.put_session(password_session());
  session::write_marker(common::secret_store::SecretStore::on_disk(rig.cloud().store().folder()),
                        session::kCliLogoutFile);
  rig.open();
  ASSERT_TRUE(rig.sessions().cli_logout_pending());
  rig.step();
  EXPECT_FALSE(rig.sessions().is_loaded());
  EXPECT_FALSE(rig.sessions().cli_logout_pending());
  EXPECT_TRUE(rig.daemon_requests("POST", "/v1/licence/session").empty());
  EXPECT_TRUE(rig.daemon_requests("GET", "/v1/licence").empty());
}

// A browser session signed out while the cloud and the daemon are away: its revocation and the
// daemon's sign-out stay owed (through a restart, or while the program keeps running) and are made
// by the first step once both answer; the revocation goes out byte for byte as first sent.
class OfflineSignOut : public ::testing::TestWithParam<bool> {};

TEST_P(OfflineSignOut, IsCompletedWhenTheCloudAndTheDaemonReturn) {
  const bool restart = GetParam();
  HandoverRig rig(restart ? "sign-out-offline-restart" : "sign-out-offline", false);
  auto& sessions = rig.open();
  rig.cloud().sign_in(sessions);
  rig.sign_daemon_in(5);
  rig.cloud().cloud().script("POST", "/v1/auth/native/logout",
                             {json::Value{{"status", 503}, {"json", {{"error", "auth.native.unavailable"}, {"message", "down"}}}}});
  auto first = sign_out_now(rig);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Native session recovery is required.");
  EXPECT_EQ(first.error().status, 503);
  EXPECT_TRUE(rig.sessions().is_loaded());
  EXPECT_TRUE(rig.sessions().daemon_logout_owed());
  EXPECT_EQ(rig.sessions().status().last_error, std::optional<std::string>("auth.native.unavailable"));

  if (restart) rig.open();
  EXPECT_TRUE(rig.sessions().sign_out_pending());
  rig.start();
  rig.step();
  EXPECT_FALSE(rig.sessions().is_loaded());
  EXPECT_FALSE(rig.sessions().daemon_logout_owed());
  EXPECT_EQ(rig.daemon_session()["signed_in"], false);
  EXPECT_EQ(rig.daemon_session()["sync_unlocked"], false);
  auto revocations = rig.cloud_requests("/v1/auth/native/logout");
  ASSERT_EQ(revocations.size(), 2u);
  EXPECT_EQ(revocations[1].body, revocations[0].body);
  EXPECT_EQ(revocations[1].header_values("idempotency-key"), revocations[0].header_values("idempotency-key"));
  EXPECT_EQ(revocations[1].proof, "valid");
  auto parsed = json::read_value(revocations[0].body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(revocations[0].header_values("idempotency-key"),
            std::vector<std::string>{(*parsed)["logout_id"].get<std::string>()});
  // Answered: nothing goes out again.
  rig.step();
  EXPECT_EQ(rig.cloud_requests("/v1/auth/native/logout").size(), 2u);
  EXPECT_EQ(rig.daemon_requests("POST", "/v1/licence/sign-out").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Runs, OfflineSignOut, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("AfterARestart") : std::string("SameRun"); });

// A session file that could not be read at start locks the account; the sign-out is the way out:
// the file is set aside (not lost), and a sign-in may begin.
TEST(SignOut, UnreadableSessionFileAtStartIsSignedOutOfAndUnlocksTheSignIn) {
  HandoverRig rig("sign-out-unreadable", false);
  session::testing::put(rig.cloud().store().folder(), "session.bin", "{not json");
  auto& sessions = rig.open();
  ASSERT_TRUE(sessions.device_id());
  ASSERT_EQ(sessions.status().state, "locked");
  ASSERT_FALSE(sessions.load_device_identity());
  auto status = sign_out_now(rig);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->state, "signed_out");
  EXPECT_EQ(sessions.status().state, "signed_out");
  EXPECT_TRUE(sessions.load_device_identity());
  EXPECT_FALSE(session::testing::payload_of(rig.cloud().store().folder(), "session.bin"));
  EXPECT_EQ(session::testing::payload_of(rig.cloud().store().folder(), "session.bin.unreadable"), "{not json");
}

}  // namespace
}  // namespace zelk::desktop::handover
