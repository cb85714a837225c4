// The replacement-session adoption against the zelkd and cloud stand-ins: the table of refusals by
// code, the minted token stored before it is handed over and reused by a later attempt, and the
// guard that leaves a daemon signed out from its command line alone.
#include <gtest/gtest.h>

#include "handover/adoption.hpp"
#include "handover_rig.hpp"
#include "session/install_record.hpp"
#include "session_support.hpp"

namespace zelk::desktop::handover {
namespace {

namespace json = common::json;
using testing::HandoverRig;
using testing::kCloudWorkspace;

// A password session with a fresh access token bound to the personal workspace.
void password_with_token(HandoverRig& rig) {
  // The ASSERT macros return from the function they stand in, so this helper has to be void, and a
  // failure here ends the helper but not the calling test.
  rig.put_session(testing::password_session());
  auto& sessions = rig.open();
  rig.cloud().refresh_round(sessions);
  ASSERT_TRUE(sessions.with_state([](const session::SessionState& s) { return s.session->access.has_value(); }));
}

// Throws when there is no daemon connection, since the return type is the adoption's own result;
// GoogleTest turns the exception into a failed test.
AdoptionResult adopt(HandoverRig& rig, std::string_view workspace = kCloudWorkspace) {
  auto connection = rig.daemon().supervisor().connection();
  if (!connection) throw std::runtime_error(connection.error());
  return rig.run(adopt_replacement_session(rig.context(), *connection, std::string(workspace)));
}

void adopt_replies(HandoverRig& rig, const json::Value& reply, bool omit_seq = false) {
  json::Value control{{"live_session", true}, {"live_omit_logout_seq", omit_seq}};
  if (!reply.is_null()) control["adopt_reply"] = reply;
  rig.daemon().control(json::dump_compact(control));
}

TEST(ReplacementAdoption, MintsStoresThenHandsOverAndRecordsTheAdoption) {
  HandoverRig rig("adopt-main");
  password_with_token(rig);
  auto outcome = adopt(rig);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, (AdoptionOutcome{rig.daemon().supervisor().connection()->epoch, true, false}));
  ASSERT_EQ(rig.cloud_requests("/v1/auth/sessions").size(), 1u);
  const auto adoptions = rig.daemon_requests("POST", "/v1/licence/session");
  ASSERT_EQ(adoptions.size(), 1u);
  auto body = json::read_value(adoptions[0]["body"].get<std::string>());
  ASSERT_TRUE(body);
  // Never the vault key: the next hand-over step delivers it to the new session.
  EXPECT_FALSE(body->contains("sync_vault_key"));
  EXPECT_EQ(rig.daemon_session()["workspace_id"], kCloudWorkspace);
  // The shell gives up its copy once the daemon has the token. The baseline of 0 below comes from
  // the daemon's answer; one without a logout sequence would leave no baseline.
  EXPECT_FALSE(rig.sessions().daemon_refresh_token());
  EXPECT_EQ(rig.sessions().status().daemon.session, session::DaemonSessionState::handed_over);
  EXPECT_EQ(rig.baseline(), std::optional<std::uint64_t>(0));
}

TEST(ReplacementAdoption, AStoredTokenIsHandedOverWithoutMintingAgain) {
  HandoverRig rig("adopt-stored");
  password_with_token(rig);
  const std::string stored = "dr." + std::string(kCloudWorkspace) + ".stored";
  // Takes the place of a token left by an earlier attempt. Minting again would show as a request
  // to /v1/auth/sessions and as a different refresh value in the body sent to the daemon.
  rig.sessions().with_state([&](session::SessionState& s) { s.session->daemon_refresh = common::SecretString(stored); });
  auto outcome = adopt(rig);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(rig.cloud_requests("/v1/auth/sessions").empty());
  const auto adoptions = rig.daemon_requests("POST", "/v1/licence/session");
  ASSERT_EQ(adoptions.size(), 1u);
  EXPECT_EQ((*json::read_value(adoptions[0]["body"].get<std::string>()))["refresh"], stored);
}

struct DaemonAnswer {
  const char* name;
  json::Value reply;
  const char* code;
  std::uint16_t status;
  bool token_kept;
};

class DaemonRefusal : public ::testing::TestWithParam<DaemonAnswer> {};

// A 401 is final: the minted token is dropped and the daemon session marked rejected. The code is
// the answer's own error, or unauthorized where the body is empty. After a 503 the token stays for
// a retry; daemon.busy is replaced by workspace.daemon_adoption_failed, while the status is passed
// on.
TEST_P(DaemonRefusal, IsAnsweredByCodeAndTheMintedTokenKeptOnlyForARetry) {
  const DaemonAnswer& c = GetParam();
  HandoverRig rig(std::string("adopt-refused-") + c.name);
  password_with_token(rig);
  adopt_replies(rig, c.reply);
  auto outcome = adopt(rig);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, c.code);
  EXPECT_EQ(outcome.error().status, c.status);
  EXPECT_EQ(rig.sessions().daemon_refresh_token().has_value(), c.token_kept);
  if (c.token_kept) {
    // The next attempt hands the same token over instead of minting again.
    adopt_replies(rig, nullptr);
    ASSERT_TRUE(adopt(rig));
    // The count covers both attempts, so 1 means that the second minted nothing.
    EXPECT_EQ(rig.cloud_requests("/v1/auth/sessions").size(), 1u);
  } else {
    EXPECT_EQ(rig.sessions().status().daemon.session, session::DaemonSessionState::rejected);
  }
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores and needs each to be unique.
INSTANTIATE_TEST_SUITE_P(
    ReplacementAdoption, DaemonRefusal,
    ::testing::Values(
        DaemonAnswer{"unauthorized", {{"status", 401}, {"body", {{"error", "unauthorized"}}}}, "unauthorized", 401, false},
        DaemonAnswer{"unauthorized_without_body", {{"status", 401}, {"text", ""}}, "unauthorized", 401, false},
        DaemonAnswer{"own_code", {{"status", 401}, {"body", {{"error", "auth.refresh_revoked"}}}}, "auth.refresh_revoked", 401,
                     false},
        DaemonAnswer{"unavailable", {{"status", 503}, {"body", {{"error", "daemon.busy"}}}}, "workspace.daemon_adoption_failed",
                     503, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each block has its own rig, so no requests carry over. In the first the cloud is asked and its
// answer refused, so nothing reaches the daemon; in the other two the refusal comes before the
// mint.
TEST(ReplacementAdoption, RefusesBeforeAnyRequestWhatItMustNotHandOver) {
  {
    // A daemon session minted for another workspace is never stored.
    HandoverRig rig("adopt-other-ws");
    password_with_token(rig);
    // The answer is a normal 200; only the ws claim in its access token names another workspace.
    // The check has to come before the storing, because a later attempt reuses a stored token
    // without minting.
    rig.cloud().cloud().script(
        "POST", "/v1/auth/sessions",
        {json::Value{{"status", 200},
                     {"json", {{"access", session::testing::token({{"ws", "7c1e2d3f-4a5b-4c6d-9e7f-8a9b0c1d2e3f"}})},
                               {"refresh", "dr.other"}}}}});
    auto outcome = adopt(rig);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "workspace.daemon_session_mismatch");
    EXPECT_EQ(outcome.error().status, 502);
    EXPECT_FALSE(rig.sessions().daemon_refresh_token());
    EXPECT_TRUE(rig.daemon_requests("POST", "/v1/licence/session").empty());
  }
  {
    // The shell session is bound to another workspace than the one asked for.
    HandoverRig rig("adopt-not-bound");
    password_with_token(rig);
    auto outcome = adopt(rig, "7c1e2d3f-4a5b-4c6d-9e7f-8a9b0c1d2e3f");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "workspace.reconciliation_required");
    EXPECT_EQ(outcome.error().message, "the shell session changed before daemon adoption");
    EXPECT_TRUE(rig.cloud_requests("/v1/auth/sessions").empty());
  }
  {
    // A browser sign-in session never mints a daemon session.
    HandoverRig rig("adopt-browser");
    auto& sessions = rig.open();
    rig.cloud().sign_in(sessions);
    auto outcome = adopt(rig);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "auth.native.unavailable");
    EXPECT_EQ(outcome.error().status, 503);
    EXPECT_TRUE(rig.cloud_requests("/v1/auth/sessions").empty());
  }
}

TEST(ReplacementAdoption, ADaemonAnswerWithoutLogoutSequenceRemovesTheBaseline) {
  HandoverRig rig("adopt-no-seq");
  password_with_token(rig);
  // The 4 gives the adoption something to remove: without it, an empty baseline at the end would
  // prove nothing.
  rig.sessions().write_daemon_logout_baseline(4);
  adopt_replies(rig, nullptr, true);
  ASSERT_TRUE(adopt(rig));
  EXPECT_EQ(rig.baseline(), std::nullopt);
}

TEST(ReplacementAdoption, TheGuardSignsTheAppOutInsteadOfUndoingACommandLineLogout) {
  HandoverRig rig("adopt-cli-logout");
  password_with_token(rig);
  // The order matters: the daemon is signed in with 0, the baseline records that 0, and only then
  // comes the logout, which the baseline does not cover. The guard reports this as a success
  // value, not an error, and unloads the shell session.
  rig.sign_daemon_in(0);
  rig.sessions().write_daemon_logout_baseline(0);
  rig.cli_logout();
  auto outcome = rig.run(adopt_for_current_workspace(rig.context()));
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_TRUE(outcome->signed_out_by_cli);
  EXPECT_FALSE(outcome->adopted);
  EXPECT_TRUE(rig.daemon_requests("POST", "/v1/licence/session").empty());
  EXPECT_FALSE(rig.sessions().is_loaded());
  EXPECT_EQ(rig.daemon_session()["signed_in"], false);
}

TEST(ReplacementAdoption, GuardedStepsNeedAWorkspaceAndAPendingRebindToDoAnything) {
  HandoverRig rig("adopt-nothing");
  // Opened with no session put in place, so there is no workspace. For the pending rebind that is
  // a success with nothing to do; for the hand-over steps it is an error, returned before the
  // daemon is asked for its licence.
  rig.open();
  // No session: nothing to reconcile, nothing sent.
  EXPECT_TRUE(rig.run(reconcile_pending_rebind(rig.context())));
  auto none = rig.run(run_boxed_handover_steps(rig.context()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "internal");
  EXPECT_EQ(none.error().message, "the refreshed shell session has no workspace");
  EXPECT_TRUE(rig.daemon_requests("GET", "/v1/licence").empty());
}

}  // namespace
}  // namespace zelk::desktop::handover
