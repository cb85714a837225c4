// The workspace switch against the zelkd stand-in and the cloud stand-in: the cloud side first,
// then the daemon and its verification, the rollback when a later step fails, the one repeat after
// the daemon lost its session, and the fail-closed record written before the cloud is asked.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "handover/workspace_switch.hpp"
#include "handover_rig.hpp"
#include "session_support.hpp"
#include "zelk/common/secret_store.hpp"

namespace zelk::desktop::handover {
namespace {

namespace json = common::json;
namespace ss = common::secret_store;
using testing::HandoverRig;
using testing::kCloudWorkspace;

inline constexpr std::string_view kTeam = "7c1e2d3f-4a5b-4c6d-9e7f-8a9b0c1d2e3f";

// The boxed steps of the program's context, each owning a fresh context while it runs.
boost::asio::awaitable<std::expected<void, CommandError>> rig_rebind(HandoverRig* rig) {
  const Context ctx = rig->context();
  co_return co_await reconcile_pending_rebind(ctx);
}
boost::asio::awaitable<std::expected<void, CommandError>> rig_guarded(HandoverRig* rig) {
  const Context ctx = rig->context();
  co_return co_await run_boxed_handover_steps(ctx);
}

Context program_context(HandoverRig& rig) {
  Context ctx = rig.context();
  ctx.reconcile_pending_rebind = [&rig] { return rig_rebind(&rig); };
  ctx.run_boxed_handover_steps = [&rig] { return rig_guarded(&rig); };
  return ctx;
}

// A signed-in password session with the daemon aligned to it on the personal workspace, and the
// store's daemon workspace reconciler installed as the set-up installs it.
void signed_in(HandoverRig& rig) {
  rig.put_session(testing::password_session());
  auto& sessions = rig.open();
  ASSERT_TRUE(sessions.install_workspace_rebinder(
      std::make_shared<DaemonWorkspaceReconciler>([&rig] { return program_context(rig); })));
  rig.step();
  ASSERT_EQ(rig.daemon_session()["signed_in"], true);
  ASSERT_EQ(rig.daemon_session()["workspace_id"], kCloudWorkspace);
}

std::expected<session::AccountStatus, CommandError> switch_to(HandoverRig& rig, std::string_view target) {
  return rig.run(account_switch_workspace(program_context(rig), std::string(target)));
}

void daemon_switches(HandoverRig& rig, const json::Value& replies) {
  rig.daemon().control(json::dump_compact(json::Value{{"live_session", true}, {"workspace_replies", replies}}));
}

session::SessionFile session_on_disk(HandoverRig& rig) {
  auto read = ss::read(rig.cloud().store().folder(), "session.bin", session::kSessionFileMaxBytes);
  auto* payload = std::get_if<ss::Payload>(&read);
  if (!payload) throw std::runtime_error("session.bin does not read");
  auto record = session::SessionFile::deserialize(payload->bytes.span());
  if (!record) throw std::runtime_error("session.bin does not parse");
  return std::move(*record);
}

TEST(WorkspaceSwitch, MovesTheCloudThenTheDaemonAndSettlesBothPendingFlags) {
  HandoverRig rig("ws-switch");
  signed_in(rig);
  auto status = switch_to(rig, std::string("  ") + std::string(kTeam) + "\n");
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_TRUE(status->workspace);
  EXPECT_EQ(status->workspace->id, kTeam);
  EXPECT_EQ(status->workspace->name, std::optional<std::string>("Team"));
  EXPECT_FALSE(status->last_error) << *status->last_error;

  const auto cloud = rig.cloud_requests("/v1/auth/session/workspace");
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0].body, R"({"workspace_id":")" + std::string(kTeam) + R"("})");
  const auto daemon = rig.daemon_requests("POST", "/v1/workspaces/current");
  ASSERT_FALSE(daemon.empty());
  EXPECT_EQ(daemon[0]["body"], R"({"workspace_id":")" + std::string(kTeam) + R"("})");
  EXPECT_EQ(rig.daemon_session()["workspace_id"], kTeam);

  const session::SessionFile file = session_on_disk(rig);
  ASSERT_TRUE(file.workspace);
  EXPECT_EQ(file.workspace->id, kTeam);
  EXPECT_FALSE(file.workspace_switch_pending);
  EXPECT_FALSE(file.workspace_rebind_pending);
  EXPECT_FALSE(file.daemon_refresh);
}

TEST(WorkspaceSwitch, RefusesABlankTargetWithoutTakingTheLock) {
  HandoverRig rig("ws-blank");
  signed_in(rig);
  auto held = rig.run([](session::SessionManager& s) -> boost::asio::awaitable<common::AsyncMutex::Guard> {
    co_return co_await s.handover_lock().lock();
  }(rig.sessions()));
  auto refused = switch_to(rig, " \t\u00a0 ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "validation_failed");
  EXPECT_EQ(refused.error().message, "workspace_id is required");
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_TRUE(rig.cloud_requests("/v1/auth/session/workspace").empty());
}

TEST(WorkspaceSwitch, ACloudRefusalIsAnsweredAsItIsAndNothingIsRolledBack) {
  HandoverRig rig("ws-cloud-refused");
  signed_in(rig);
  auto refused = switch_to(rig, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "workspace.forbidden");
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_EQ(rig.cloud_requests("/v1/auth/session/workspace").size(), 1u);
  EXPECT_EQ(rig.daemon_session()["workspace_id"], kCloudWorkspace);
  for (const auto& r : rig.daemon_requests("POST", "/v1/workspaces/current"))
    EXPECT_EQ(r["body"], R"({"workspace_id":")" + std::string(kCloudWorkspace) + R"("})");
  EXPECT_EQ(rig.sessions().workspace_id(), std::optional<std::string>(kCloudWorkspace));
}

// A daemon step that fails after the cloud moved: both sides go back to the previous workspace.
struct RollbackCase {
  const char* name;
  json::Value replies;  // the daemon's answers to POST /v1/workspaces/current, in order
  const char* code;
};

class DaemonFailure : public ::testing::TestWithParam<RollbackCase> {};

TEST_P(DaemonFailure, RollsBothSidesBackOrSaysThatTheyCouldNotBe) {
  const RollbackCase& c = GetParam();
  HandoverRig rig(std::string("ws-rollback-") + c.name);
  signed_in(rig);
  daemon_switches(rig, c.replies);
  auto answer = switch_to(rig, kTeam);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, c.code) << answer.error().text();
  EXPECT_EQ(answer.error().status, 0);
  // The cloud was moved forward and back again.
  const auto cloud = rig.cloud_requests("/v1/auth/session/workspace");
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_EQ(cloud[1].body, R"({"workspace_id":")" + std::string(kCloudWorkspace) + R"("})");
  EXPECT_EQ(rig.sessions().workspace_id(), std::optional<std::string>(kCloudWorkspace));
  const auto daemon = rig.daemon_requests("POST", "/v1/workspaces/current");
  ASSERT_GE(daemon.size(), 2u);
  EXPECT_EQ(daemon[1]["body"], R"({"workspace_id":")" + std::string(kCloudWorkspace) + R"("})");
  if (std::string_view(c.code) == "workspace.switch_rolled_back") {
    EXPECT_EQ(rig.daemon_session()["workspace_id"], kCloudWorkspace);
    EXPECT_FALSE(session_on_disk(rig).workspace_switch_pending);
  } else {
    // Profile access stays unready until a switch is retried.
    EXPECT_TRUE(session_on_disk(rig).workspace_switch_pending);
    EXPECT_EQ(rig.sessions().status().daemon.session, session::DaemonSessionState::none);
  }
}

json::Value status_of(int status, json::Value body) { return json::Value{{"status", status}, {"body", std::move(body)}}; }

INSTANTIATE_TEST_SUITE_P(
    WorkspaceSwitch, DaemonFailure,
    ::testing::Values(
        RollbackCase{"conflict",
                     json::Value::array({status_of(409, {{"error", "workspace.busy"}, {"details", {{"n", 1}}}})}),
                     "workspace.switch_rolled_back"},
        RollbackCase{"other_workspace",
                     json::Value::array({status_of(200, {{"state", "active"}, {"workspace", {{"id", kCloudWorkspace}}}})}),
                     "workspace.switch_rolled_back"},
        RollbackCase{"not_json_then_refused_back",
                     json::Value::array({json::Value{{"status", 500}, {"text", "<html>down</html>"}},
                                         json::Value{{"status", 500}, {"text", "still down"}}}),
                     "workspace.reconciliation_required"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WorkspaceSwitch, RollbackWhoseCloudRestoreFailsStillAsksTheDaemonBackAndSkipsTheVerification) {
  HandoverRig rig("ws-restore-fails");
  signed_in(rig);
  daemon_switches(rig, json::Value::array({status_of(409, {{"error", "workspace.busy"}})}));
  // The forward switch is the stand-in's own; the restore's token refresh is refused.
  rig.cloud().cloud().script("POST", "/v1/auth/refresh", {json::Value{{"status", 503}, {"json", {{"error", "server.down"}}}}});
  auto answer = switch_to(rig, kTeam);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "workspace.reconciliation_required");
  EXPECT_EQ(answer.error().message,
            "the workspace change could not be completed or rolled back; profile access remains unready until this "
            "switch is retried");
  const auto daemon = rig.daemon_requests("POST", "/v1/workspaces/current");
  ASSERT_EQ(daemon.size(), 2u);
  EXPECT_EQ(daemon[1]["body"], R"({"workspace_id":")" + std::string(kCloudWorkspace) + R"("})");
  EXPECT_TRUE(session_on_disk(rig).workspace_switch_pending);
}

TEST(WorkspaceSwitch, ADaemonThatLostItsSessionIsGivenOneAndTheSwitchRunsOnceMore) {
  HandoverRig rig("ws-session-missing");
  signed_in(rig);
  // The daemon is signed out meanwhile (not from its command line: the logout count stays).
  json::Value live = rig.daemon_session();
  live["signed_in"] = false;
  rig.set_daemon_session(live);
  rig.cloud().cloud().script("POST", "/v1/auth/session/workspace", {json::Value{{"status", 502}, {"json", {{"error", "gateway"}}}}});
  auto status = switch_to(rig, kTeam);
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_TRUE(status->workspace);
  EXPECT_EQ(status->workspace->id, kTeam);
  EXPECT_EQ(rig.daemon_session()["signed_in"], true);
  EXPECT_EQ(rig.daemon_session()["workspace_id"], kTeam);
  EXPECT_EQ(rig.cloud_requests("/v1/auth/session/workspace").size(), 2u);
  // The first sign-in's, the replacement's, and the one the closing hand-over step hands over with
  // the vault key (an adopted replacement never carries it).
  EXPECT_EQ(rig.cloud_requests("/v1/auth/sessions").size(), 3u);
  EXPECT_EQ(rig.daemon_session()["sync_unlocked"], true);
}

TEST(WorkspaceSwitch, ASecondMissingDaemonSessionIsAnsweredAsItIs) {
  HandoverRig rig("ws-session-missing-twice");
  signed_in(rig);
  const json::Value missing = status_of(403, {{"error", "auth.session_required"}, {"details", {{"state", "signed_out"}}}});
  // The first settling reconciliation and the one of the second run find no session; the
  // reconciliation between them succeeds.
  daemon_switches(rig, json::Value::array({missing, nullptr, missing}));
  rig.cloud().cloud().script("POST", "/v1/auth/session/workspace",
                             {json::Value{{"status", 502}, {"json", {{"error", "gateway"}}}},
                              json::Value{{"status", 502}, {"json", {{"error", "gateway"}}}}});
  auto answer = switch_to(rig, kTeam);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "workspace.daemon_session_missing");
  EXPECT_EQ(rig.cloud_requests("/v1/auth/session/workspace").size(), 2u);
}

TEST(WorkspaceSwitch, TheFailClosedRecordIsOnDiskBeforeTheCloudIsAskedAndSurvivesARestart) {
  HandoverRig rig("ws-fail-closed");
  signed_in(rig);
  // A minted daemon session not yet adopted must not survive the switch.
  rig.sessions().with_state([](session::SessionState& s) { s.session->daemon_refresh = common::SecretString("dr.stale"); });
  ASSERT_TRUE(rig.sessions().save_session());
  rig.cloud().cloud().script("POST", "/v1/auth/session/workspace",
                             {json::Value{{"status", 500}, {"delay_ms", 4000}, {"json", {{"error", "slow"}}}}});
  auto pending = std::async(std::launch::async, [&] { return switch_to(rig, kTeam); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rig.cloud_requests("/v1/auth/session/workspace").empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the cloud was never asked";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The cloud holds the request: what a crash now would leave behind.
  const session::SessionFile file = session_on_disk(rig);
  EXPECT_TRUE(file.workspace_switch_pending);
  EXPECT_TRUE(file.workspace_rebind_pending);
  EXPECT_FALSE(file.daemon_refresh);
  ASSERT_TRUE(file.workspace);
  EXPECT_EQ(file.workspace->id, kCloudWorkspace);
  EXPECT_EQ(rig.sessions().status().last_error, std::optional<std::string>("workspace.reconciliation_required"));

  // A program started again over that file stays fail-closed: no hand-over to the daemon, and the
  // next token request refreshes to learn where the cloud session is.
  auto restarted = rig.cloud().open();
  EXPECT_FALSE(restarted->handover_allowed());
  EXPECT_TRUE(restarted->with_state([](const session::SessionState& s) { return s.session->workspace_switch_pending; }));
  pending.wait();
}

}  // namespace
}  // namespace zelk::desktop::handover
