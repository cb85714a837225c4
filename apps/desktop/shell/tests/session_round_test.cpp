// The refresh round against the cloud stand-in: how each answer of the cloud is recorded, the
// removal when the cloud rejects the session (also when the grant refresh itself began the
// sign-out), the workspace change that leads to the daemon reconciliation under the caller's
// hold of the refresh gate, and installation, local sign-out and a second installation.
#include <gtest/gtest.h>

#include "session_cloud_rig.hpp"

namespace zelk::desktop::session::testing {
namespace {

constexpr std::string_view kNativeRefresh = "/v1/auth/native/refresh";
constexpr std::string_view kPasswordRefresh = "/v1/auth/refresh";

void put_expiring_password_session(CloudRig& rig) {
  json::Value session = password_json();
  session["workspace"] = {{"id", kCloudWorkspace}, {"name", "Personal"}};
  session["access"] = token({{"sub", kCloudAccount}, {"ws", kCloudWorkspace}});
  session["access_exp"] = rig.now_s() + 10;
  put_json(rig.store().folder(), kSessionFile, session);
}

std::optional<SessionFile> session_on_disk(CloudRig& rig) {
  auto payload = payload_of(rig.store().folder(), kSessionFile);
  if (!payload) return std::nullopt;
  auto read = SessionFile::deserialize(*payload);
  if (!read) return std::nullopt;
  return std::move(*read);
}

bool has_file(CloudRig& rig, std::string_view name) { return fs::exists(rig.store().folder() / name); }

// The workspace rebinder as the hand-over runs it, from inside the token request that holds the
// refresh gate: it asks for a token itself, with the hold it was given, as the hand-over does for
// its daemon grant request.
struct HandoverLikeRebinder final : WorkspaceRebinder {
  SessionManager* store = nullptr;
  std::vector<std::string> workspaces;
  bool gate_was_free = true;
  std::optional<std::string> inner_token;
  std::optional<CommandError> fail_with;

  boost::asio::awaitable<std::expected<void, CommandError>> rebind(webshell::AsyncRuntime& runtime,
                                                                   std::string workspace_id,
                                                                   const LockHold& refresh_gate) override {
    workspaces.push_back(workspace_id);
    gate_was_free = store->refresh_gate().try_lock().has_value();
    auto inner = co_await store->valid_access_token(runtime, false, refresh_gate);
    if (inner) inner_token = std::string(inner->token.view());
    if (fail_with) co_return std::unexpected(*fail_with);
    co_return std::expected<void, CommandError>{};
  }
};

TEST(SessionRefreshRound, EachAnswerOfTheCloudIsRecorded) {
  struct Case {
    const char* name;
    std::optional<json::Value> answer;  // none: the default answer
    std::optional<std::string> last_error;
    bool online;
    bool suspended;
    bool removed;
    bool device_removed;
  };
  const Case cases[] = {
      {"confirmed", std::nullopt, std::nullopt, true, false, false, false},
      {"suspended", json::Value{{"status", 403}, {"json", {{"error", "workspace.suspended"}, {"message", "m"}}}},
       "workspace.suspended", true, true, false, false},
      {"refused: a 403 with another code", json::Value{{"status", 403}, {"json", {{"error", "forbidden"}}}}, "forbidden",
       true, false, false, false},
      {"refused: too many requests", json::Value{{"status", 429}, {"json", {{"error", "rate_limited"}}}}, "rate_limited",
       true, false, false, false},
      {"deferred: the server failed", json::Value{{"status", 503}, {"body", ""}}, "http_503", false, false, false, false},
      {"deferred: no answer", json::Value{{"reset", true}}, "network", false, false, false, false},
      {"removed: the device is unknown", json::Value{{"status", 401}, {"json", {{"error", "device.unknown"}}}},
       "device.unknown", true, false, true, true},
      {"removed: the device was detached", json::Value{{"status", 401}, {"json", {{"error", "device.detached"}}}},
       "device.detached", true, false, true, true},
      {"removed: plainly unauthorized", json::Value{{"status", 401}, {"json", {{"error", "unauthorized"}}}},
       "unauthorized", true, false, true, false},
      {"removed: a 401 without a code", json::Value{{"status", 401}, {"body", ""}}, "http_401", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudRig rig;
    put_expiring_password_session(rig);
    auto m = rig.open();
    if (c.answer) rig.cloud().script("POST", kPasswordRefresh, {*c.answer});
    const AccountStatus status = rig.refresh_round(*m);
    EXPECT_EQ(rig.requests(kPasswordRefresh).size(), 1u);
    EXPECT_EQ(status.last_error, c.last_error);
    EXPECT_EQ(status.online, c.online);
    EXPECT_TRUE(status.checked);
    EXPECT_EQ(status.last_refresh_at.has_value(), !c.answer);
    auto on_disk = session_on_disk(rig);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->suspended_at.has_value(), c.suspended);
    EXPECT_EQ(status.state, c.suspended ? "suspended" : "active");
    m->with_state([&](const SessionState& s) {
      EXPECT_EQ(s.removed, c.removed);
      EXPECT_EQ(s.removal_seen, c.removed);
      EXPECT_EQ(s.local_sign_out_pending, c.removed);
      EXPECT_EQ(s.daemon_logout_owed, c.removed);
      EXPECT_EQ(s.device_removed, c.device_removed);
    });
    EXPECT_EQ(has_file(rig, kDaemonLogoutOwedFile), c.removed);
    // The removal wakes the keeper; nothing else does.
    EXPECT_EQ(m->keeper_notifier().try_take(), c.removed);
    if (c.removed) {
      // The local sign-out was begun and saved, and a removed session is never refreshed again.
      EXPECT_TRUE(on_disk->principal_pending);
      rig.refresh_round(*m);
      EXPECT_EQ(rig.requests(kPasswordRefresh).size(), 1u);
    }
  }
}

// The password refresh decides from the new token's workspace claim whether the daemon must be
// rebound; without a rebinder the round then records the reconciliation as required.
TEST(SessionRefreshRound, ThePasswordRefreshWorkspaceClaimDecidesTheRebind) {
  struct Case {
    const char* name;
    json::Value claims;
    bool rebind;
    std::optional<std::string> workspace;
  };
  const Case cases[] = {
      {"the session's workspace", json::Value::object(), false, std::string(kCloudWorkspace)},
      {"another workspace", json::Value{{"ws", kOtherWorkspace}}, true, std::string(kOtherWorkspace)},
      {"no workspace claim", json::Value{{"ws", nullptr}}, true, std::nullopt},
      {"an invalid claim", json::Value{{"ws", 5}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudRig rig;
    json::Value session = password_json();
    session["workspace"] = {{"id", kCloudWorkspace}, {"name", "Personal"}};
    session["access"] = token({{"sub", kCloudAccount}, {"ws", kCloudWorkspace}});
    session["access_exp"] = rig.now_s() + 10;
    session["daemon_refresh"] = "daemon-refresh";
    put_json(rig.store().folder(), kSessionFile, session);
    auto m = rig.open();
    rig.cloud().script("POST", kPasswordRefresh, {json::Value{{"password_refresh", {{"claims", c.claims}}}}});
    const AccountStatus status = rig.refresh_round(*m);
    auto on_disk = session_on_disk(rig);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->workspace_rebind_pending, c.rebind);
    EXPECT_EQ(on_disk->workspace ? std::optional<std::string>(on_disk->workspace->id) : std::nullopt, c.workspace);
    // A rebind drops the daemon's token: its session is for the old workspace.
    EXPECT_EQ(on_disk->daemon_refresh.has_value(), !c.rebind);
    if (c.rebind) {
      EXPECT_EQ(status.last_error, "workspace.reconciliation_required");
      EXPECT_FALSE(status.online);
      if (!c.workspace) { EXPECT_EQ(on_disk->access_exp, 0) << "without a workspace the next request refreshes again"; }
    } else {
      EXPECT_FALSE(status.last_error);
      EXPECT_TRUE(status.online);
      // The user id the token proves for this device is retained.
      EXPECT_EQ(on_disk->principal_user_id, std::string(kCloudAccount));
    }
  }
}

TEST(SessionRefreshRound, ARoundWithoutADeviceIdentityRecordsItsCodeOnline) {
  CloudRig rig;
  put_expiring_password_session(rig);
  rig.store().hardware().file("/etc/machine-id", "");
  rig.store().hardware().file("/proc/cpuinfo", "");
  rig.store().hardware().file("/sys/block/sda/device/serial", "");
  auto m = rig.open();
  const AccountStatus status = rig.refresh_round(*m);
  EXPECT_EQ(status.last_error, "device.fingerprint_unavailable");
  EXPECT_TRUE(status.online);
  EXPECT_TRUE(status.checked);
  EXPECT_TRUE(rig.requests(kPasswordRefresh).empty());
}

// The grant refresh rejected with "auth.native.unauthorized" begins the local sign-out itself;
// the round must still record the removal it classifies, owe the daemon sign-out and wake the
// keeper, because it judges by the state it began with.
TEST(SessionRefreshRound, AGrantRefreshRejectedAsUnauthorizedIsRecordedAsARemoval) {
  CloudRig rig;
  auto m = rig.open();
  rig.sign_in(*m, 20);
  ASSERT_TRUE(m->keeper_notifier().try_take());  // the installation's wake-up
  rig.cloud().script("POST", kNativeRefresh,
                     {json::Value{{"status", 401},
                                  {"json", {{"error", "auth.native.unauthorized"}, {"message", "The grant was revoked."}}}}});
  const AccountStatus status = rig.refresh_round(*m);
  EXPECT_EQ(rig.requests(kNativeRefresh).size(), 1u);
  EXPECT_EQ(status.last_error, "auth.native.unavailable");
  EXPECT_TRUE(status.online);
  m->with_state([](const SessionState& s) {
    EXPECT_TRUE(s.removed);
    EXPECT_TRUE(s.removal_seen);
    EXPECT_TRUE(s.daemon_logout_owed);
    EXPECT_TRUE(s.local_sign_out_pending);
    EXPECT_FALSE(s.device_removed);
    // The pending rotation stays for a later try.
    EXPECT_TRUE(s.session->native->rotation.has_value());
  });
  EXPECT_TRUE(has_file(rig, kDaemonLogoutOwedFile));
  EXPECT_TRUE(m->keeper_notifier().try_take());
}

TEST(SessionWorkspaceReconciliation, AGrantForAnotherWorkspaceLeadsToTheDaemonReconciliation) {
  CloudRig rig;
  auto m = rig.open();
  auto rebinder = std::make_shared<HandoverLikeRebinder>();
  rebinder->store = m.get();
  ASSERT_TRUE(m->install_workspace_rebinder(rebinder));
  rig.sign_in(*m, 20);
  rig.cloud().script("POST", kNativeRefresh,
                     {json::Value{{"native_grant", {{"workspace", {{"id", kOtherWorkspace}, {"name", "Team"}}}}}}});
  const std::uint64_t generation_before = m->with_state([](const SessionState& s) { return s.generation; });

  auto got = rig.token_request(*m);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->reconciled);
  EXPECT_EQ(rebinder->workspaces, std::vector<std::string>{std::string(kOtherWorkspace)});
  // Run inside the request, under its hold of the gate: the gate was held the whole time, and the
  // rebinder's own token request was served under that hold without waiting on it.
  EXPECT_FALSE(rebinder->gate_was_free);
  EXPECT_EQ(rebinder->inner_token, std::string(got->token.view()));
  EXPECT_EQ(rig.requests(kNativeRefresh).size(), 1u);
  m->with_state([&](const SessionState& s) {
    EXPECT_EQ(s.session->workspace->id, kOtherWorkspace);
    EXPECT_FALSE(s.session->workspace_rebind_pending);
    EXPECT_GT(s.generation, generation_before);
    EXPECT_TRUE(s.online);
    EXPECT_FALSE(s.last_error);
    EXPECT_TRUE(s.checked);
  });
  auto on_disk = session_on_disk(rig);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->workspace->id, kOtherWorkspace);
  EXPECT_FALSE(on_disk->workspace_rebind_pending);
  // Nothing is left held.
  EXPECT_TRUE(m->refresh_gate().try_lock().has_value());
}

TEST(SessionWorkspaceReconciliation, FailuresOfTheRebinderKeepTheRebindPending) {
  struct Case {
    const char* name;
    bool install;
    std::optional<CommandError> fail_with;
    std::string code, message;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"no rebinder", false, std::nullopt, "workspace.reconciliation_required",
       "daemon workspace reconciliation is unavailable", 0},
      {"the daemon's session is missing", true,
       CommandError{"workspace.daemon_session_missing", "the daemon has no session", 409, json::Value{{"x", 1}}},
       "workspace.daemon_session_missing", "the daemon has no session", 409},
      {"the daemon is unavailable", true,
       CommandError{"workspace.daemon_unavailable", "the existing daemon session is unavailable", 503, std::nullopt},
       "workspace.reconciliation_required", "the existing daemon session is unavailable", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudRig rig;
    auto m = rig.open();
    auto rebinder = std::make_shared<HandoverLikeRebinder>();
    rebinder->store = m.get();
    rebinder->fail_with = c.fail_with;
    if (c.install) { ASSERT_TRUE(m->install_workspace_rebinder(rebinder)); }
    rig.sign_in(*m, 20);
    rig.cloud().script("POST", kNativeRefresh,
                       {json::Value{{"native_grant", {{"workspace", {{"id", kOtherWorkspace}, {"name", "Team"}}}}}}});
    auto got = rig.token_request(*m);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_FALSE(got.error().details);
    EXPECT_TRUE(m->workspace_rebind_pending());
    // The next request tries the reconciliation again with the token already fetched.
    auto again = rig.token_request(*m);
    EXPECT_FALSE(again);
    EXPECT_EQ(rig.requests(kNativeRefresh).size(), 1u);
    EXPECT_EQ(rebinder->workspaces.size(), c.install ? 2u : 0u);
  }
}

TEST(SessionInstallation, InstallThenLocalSignOutThenInstallAgain) {
  CloudRig rig;
  std::string first_epoch;
  {
    auto m = rig.open();
    rig.sign_in(*m);
    auto on_disk = session_on_disk(rig);
    ASSERT_TRUE(on_disk && on_disk->native);
    EXPECT_EQ(on_disk->v, 2);
    EXPECT_NE(on_disk->native->pair.commit_id.view(), on_disk->native->pair.daemon_grant_id.view());
    EXPECT_TRUE(cloud::is_wire_uuid(on_disk->native->pair.commit_id.view()));
    first_epoch = std::string(on_disk->native->fence.authority_epoch.view());
    EXPECT_TRUE(std::holds_alternative<PrincipalKnown>(m->events_principal()));
    EXPECT_EQ(m->status().state, "active");

    // A second installation over a loaded session is refused before anything is written.
    const std::string before = *payload_of(rig.store().folder(), kSessionFile);
    auto grant = rig.make_grant(std::string(on_disk->native->fence.install_id.view()), *m->known_device_id(),
                                std::string(on_disk->native->target.sign_pub.view()), 900);
    EXPECT_EQ(m->install_session(grant, on_disk->native->target, common::SecretString(*new_uuid_v4()),
                                 common::SecretString(*new_uuid_v4()), std::nullopt),
              NativeErrorCode::busy);
    EXPECT_EQ(*payload_of(rig.store().folder(), kSessionFile), before);

    m->begin_local_sign_out();
    auto install = read_install_file(rig.store().folder());
    auto* record = std::get_if<NativeInstallFile>(&install);
    ASSERT_TRUE(record && record->authority_epoch);
    const std::string second_epoch(record->authority_epoch->view());
    EXPECT_NE(second_epoch, first_epoch);
    EXPECT_TRUE(session_on_disk(rig)->principal_pending);
    // The stored browser session no longer passes the fence: no token, no grant refresh.
    auto token = rig.token_request(*m);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message, "local sign-out is pending");
    // A second call changes nothing.
    m->begin_local_sign_out();
    EXPECT_EQ(std::get<NativeInstallFile>(read_install_file(rig.store().folder())).authority_epoch->view(),
              second_epoch);
    // No new sign-in while this one is signing out: the identity check refuses first.
    EXPECT_EQ(m->load().error(), NativeErrorCode::unavailable);
  }
  // The sign-out finishes by deleting the session; the next run signs in again under the new
  // epoch, and the refresh round confirms the new session with the cloud.
  fs::remove(rig.store().folder() / std::string(kSessionFile));
  auto m = rig.open();
  rig.sign_in(*m);
  auto on_disk = session_on_disk(rig);
  ASSERT_TRUE(on_disk && on_disk->native);
  EXPECT_NE(on_disk->native->fence.authority_epoch.view(), first_epoch);
  EXPECT_FALSE(on_disk->principal_pending);
  const AccountStatus status = rig.refresh_round(*m);
  EXPECT_EQ(status.state, "active");
  EXPECT_TRUE(status.online);
  EXPECT_FALSE(status.last_error);
  EXPECT_TRUE(status.last_refresh_at);
}

}  // namespace
}  // namespace zelk::desktop::session::testing
