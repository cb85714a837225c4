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

std::expected<session::AccountStatus, CommandError> sign_out_now(
    HandoverRig& rig, UnconfirmedRevocation unconfirmed = UnconfirmedRevocation::keep) {
  return rig.run([](Context ctx, UnconfirmedRevocation u)
                     -> boost::asio::awaitable<std::expected<session::AccountStatus, CommandError>> {
    auto lock = co_await ctx.sessions->handover_lock().lock();
    co_return co_await sign_out(ctx, u);
  }(rig.context(), unconfirmed));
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

// What a browser session's sign-out does with each answer to its revocation: the answers that
// mean the account service no longer knows this computer or the session (the codes a grant
// refresh takes for a session the service rejects) say so and leave the session only to the
// user's ending here; every other answer leaves it locked and owed, as a service that may still
// confirm it; once this computer's removal was confirmed, the session goes whatever the answer.
struct RevocationRow {
  const char* name;
  UnconfirmedRevocation unconfirmed;
  const char* answer;  // the stand-in's scripted answer to the revocation
  bool signed_out;
  const char* last_error;  // while the session stays
};

class RevocationAnswer : public ::testing::TestWithParam<RevocationRow> {};

TEST_P(RevocationAnswer, EndsTheSessionHereOnlyWhereTheServiceCanNeverConfirmIt) {
  const RevocationRow& row = GetParam();
  HandoverRig rig(std::string("revocation-") + row.name);
  auto& sessions = rig.open();
  rig.cloud().sign_in(sessions);
  rig.step();
  rig.cloud().cloud().script("POST", "/v1/auth/native/logout", {*json::read_value(row.answer)});
  auto result = sign_out_now(rig, row.unconfirmed);
  ASSERT_EQ(rig.cloud_requests("/v1/auth/native/logout").size(), 1u);
  // The daemon's sign-out is made in every case.
  EXPECT_FALSE(sessions.daemon_logout_owed());
  EXPECT_EQ(rig.daemon_session()["signed_in"], false);
  if (row.signed_out) {
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->state, "signed_out");
    EXPECT_FALSE(sessions.is_loaded());
    EXPECT_FALSE(session::testing::payload_of(rig.cloud().store().folder(), "session.bin"));
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "auth.native.unavailable");
  EXPECT_EQ(result.error().status, 503);
  EXPECT_TRUE(sessions.is_loaded());
  const session::AccountStatus status = sessions.status();
  EXPECT_EQ(status.state, "locked");
  EXPECT_EQ(status.last_error, std::optional<std::string>(row.last_error));
  // What the page was told last is what the store holds.
  ASSERT_FALSE(rig.published().empty());
  EXPECT_NE(rig.published().back().find(std::string("\"last_error\":\"") + row.last_error + "\""), std::string::npos)
      << rig.published().back();
}

constexpr const char* kUnauthorized =
    R"({"status": 401, "json": {"error": "auth.native.unauthorized", "message": "This device was removed."}})";
constexpr const char* kUnavailable =
    R"({"status": 503, "json": {"error": "auth.native.unavailable", "message": "Try again later."}})";
constexpr const char* kUnknown = "session.unknown_to_cloud";
constexpr const char* kNotConfirmed = "auth.native.unavailable";

INSTANTIATE_TEST_SUITE_P(
    Answers, RevocationAnswer,
    ::testing::Values(
        RevocationRow{"unauthorized_kept", UnconfirmedRevocation::keep, kUnauthorized, false, kUnknown},
        RevocationRow{"invalid_proof_kept", UnconfirmedRevocation::keep,
                      R"({"status": 401, "json": {"error": "auth.native.invalid_proof", "message": "Unknown device."}})",
                      false, kUnknown},
        RevocationRow{"unauthorized_ended_here", UnconfirmedRevocation::end_if_unknown, kUnauthorized, true, ""},
        RevocationRow{"expired_ended_here", UnconfirmedRevocation::end_if_unknown,
                      R"({"status": 410, "json": {"error": "auth.native.expired", "message": "The grant expired."}})",
                      true, ""},
        // A service that may still confirm it: the session stays, whoever asks.
        RevocationRow{"unavailable_not_ended", UnconfirmedRevocation::end_if_unknown, kUnavailable, false, kNotConfirmed},
        RevocationRow{"not_found_not_ended", UnconfirmedRevocation::end_if_unknown,
                      R"({"status": 404, "json": {"error": "auth.native.not_found", "message": "No such grant."}})",
                      false, kNotConfirmed},
        // A 401 whose body is no error envelope carries no code: nothing says the session is gone.
        RevocationRow{"bare_401_not_ended", UnconfirmedRevocation::end_if_unknown,
                      R"({"status": 401, "body": "<html>denied</html>"})", false, kNotConfirmed},
        RevocationRow{"dropped_connection_not_ended", UnconfirmedRevocation::end_if_unknown, R"({"reset": true})", false,
                      kNotConfirmed},
        // This computer's removal confirmed: nothing is left at the service to revoke.
        RevocationRow{"unavailable_after_removal", UnconfirmedRevocation::end, kUnavailable, true, ""},
        RevocationRow{"dropped_connection_after_removal", UnconfirmedRevocation::end, R"({"reset": true})", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// This computer removed from the account while it is signed in: the service refuses its grant and
// its revocation from then on, as the real one does. The account locks with the word that only
// this computer can end the sign-out, says so again after a restart, and the sign-out ended here
// leaves it signed out, ready for a new sign-in.
TEST(SignOut, OfAComputerTheAccountNoLongerKnowsIsSaidSoAndEndedHereWhenAsked) {
  HandoverRig rig("sign-out-removed-computer");
  auto& sessions = rig.open();
  rig.cloud().sign_in(sessions);
  rig.step();
  const std::string own = *sessions.known_device_id();
  auto removed = rig.run(sessions.remove_device(rig.cloud().runtime(), own, std::nullopt));
  ASSERT_TRUE(removed) << removed.error().text();

  // The next refresh, once the access token is due, is refused: the store begins the sign-out,
  // the step makes it, and the revocation is refused for good.
  rig.cloud().clock().advance(std::chrono::seconds(900));
  rig.cloud().refresh_round(sessions);
  EXPECT_TRUE(sessions.was_removed());
  rig.step();
  EXPECT_TRUE(sessions.is_loaded());
  EXPECT_EQ(sessions.status().state, "locked");
  EXPECT_EQ(sessions.status().last_error, std::optional<std::string>(kUnknown));
  EXPECT_EQ(rig.daemon_session()["signed_in"], false);

  // The user's plain sign-out cannot end it either.
  auto again = sign_out_now(rig);
  ASSERT_FALSE(again);
  EXPECT_EQ(sessions.status().last_error, std::optional<std::string>(kUnknown));

  // A restart finds the owed revocation and learns the same from the service.
  auto& restarted = rig.open();
  rig.step();
  EXPECT_EQ(restarted.status().state, "locked");
  EXPECT_EQ(restarted.status().last_error, std::optional<std::string>(kUnknown));
  auto revocations = rig.cloud_requests("/v1/auth/native/logout");
  ASSERT_GE(revocations.size(), 3u);
  for (const auto& r : revocations) EXPECT_EQ(r.body, revocations[0].body);

  auto ended = sign_out_now(rig, UnconfirmedRevocation::end_if_unknown);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->state, "signed_out");
  EXPECT_FALSE(restarted.is_loaded());
  EXPECT_FALSE(restarted.daemon_logout_owed());
  EXPECT_FALSE(session::testing::payload_of(rig.cloud().store().folder(), "session.bin"));
  EXPECT_TRUE(restarted.load());
}

}  // namespace
}  // namespace zelk::desktop::handover
