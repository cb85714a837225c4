// The hand-over step against the zelkd stand-in and the cloud stand-in: what each daemon state
// makes the desktop send, with the exact bytes the daemon receives.
#include <gtest/gtest.h>

#include "handover_rig.hpp"
#include "session/install_record.hpp"

namespace zelk::desktop::handover {
namespace {

namespace json = common::json;

using testing::HandoverRig;
using testing::password_session;

std::string body_of(const json::Value& request) { return request["body"].get<std::string>(); }

// The adoption body the daemon must receive for `refresh`, built from this device's identity.
std::string expected_adoption(session::SessionManager& sessions, std::string_view refresh, bool registered,
                              std::optional<std::span<const std::uint8_t, 32>> vault_key = std::nullopt) {
  auto identity = sessions.device_id();
  EXPECT_TRUE(identity);
  const DeviceParts parts{(*identity)->device_id, (*identity)->hw_hash};
  std::optional<std::string> fp;
  if (registered) fp = session::kx_fingerprint((*identity)->keys);
  return device_keys_body(refresh, &(*identity)->keys, &parts, vault_key, fp).dump();
}

TEST(HandoverStep, PasswordSessionMintsOnceAndHandsTheDeviceKeysToASignedOutDaemon) {
  HandoverRig rig("handover-mint");
  rig.put_session(password_session());
  rig.open();
  rig.step();

  ASSERT_EQ(rig.cloud_requests("/v1/auth/sessions").size(), 1u);
  EXPECT_EQ(rig.cloud_requests("/v1/auth/sessions")[0].body, "{}");
  // The daemon held none of this device's keys: the cloud learns the exchange key first.
  ASSERT_EQ(rig.cloud_requests("/v1/devices").size(), 1u);
  auto adoptions = rig.daemon_requests("POST", "/v1/licence/session");
  ASSERT_EQ(adoptions.size(), 1u);
  const std::string sent = body_of(adoptions[0]);
  auto parsed = json::read_value(sent);
  ASSERT_TRUE(parsed);
  // The vault key travels inside the adoption.
  ASSERT_TRUE(rig.vault().key);
  EXPECT_EQ(sent, expected_adoption(rig.sessions(), (*parsed)["refresh"].get<std::string>(), true,
                                    std::span<const std::uint8_t, 32>(*rig.vault().key)));
  EXPECT_EQ(sent.find("{\"device\":"), 0u) << sent;

  // Adopted: the minted token is gone, the kind is handed_over, the baseline follows the daemon.
  EXPECT_FALSE(rig.sessions().daemon_refresh_token());
  EXPECT_EQ(rig.sessions().status().daemon.session, session::DaemonSessionState::handed_over);
  EXPECT_EQ(rig.baseline(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(rig.daemon_session()["signed_in"], true);

  // Aligned now: the next step only reads the daemon.
  rig.step();
  EXPECT_EQ(rig.daemon_requests("POST", "/v1/licence/session").size(), 1u);
  EXPECT_EQ(rig.cloud_requests("/v1/auth/sessions").size(), 1u);
  EXPECT_TRUE(rig.daemon_requests("POST", "/v1/sync/keys/unlock").empty());
  EXPECT_EQ(rig.daemon_session()["sync_unlocked"], true);
}

TEST(HandoverStep, AlignedBrowserSessionDeliversTheVaultKeyOncePerDaemonProcess) {
  HandoverRig rig("handover-vault");
  auto& sessions = rig.open();
  rig.cloud().sign_in(sessions);
  ASSERT_TRUE(sessions.has_native_session());
  rig.sign_daemon_in(3);
  rig.step();
  auto unlocks = rig.daemon_requests("POST", "/v1/sync/keys/unlock");
  ASSERT_EQ(unlocks.size(), 1u);
  EXPECT_EQ(body_of(unlocks[0]), json::Value({{"principal", std::string(testing::kCloudAccount)},
                                              {"sync_vault_key", common::base64_encode(*rig.vault().key)}})
                                     .dump());
  EXPECT_TRUE(sessions.vault_delivered_to(rig.daemon().supervisor().connection()->epoch));
  EXPECT_EQ(rig.baseline(), std::optional<std::uint64_t>(3));
  rig.step();
  EXPECT_EQ(rig.daemon_requests("POST", "/v1/sync/keys/unlock").size(), 1u);

  // A daemon restart is a new process generation: the key goes again.
  rig.stop();
  rig.start();
  rig.step();
  EXPECT_EQ(rig.daemon_requests("POST", "/v1/sync/keys/unlock").size(), 2u);
  // A browser session never mints a daemon session.
  EXPECT_TRUE(rig.cloud_requests("/v1/auth/sessions").empty());
  EXPECT_TRUE(rig.daemon_requests("POST", "/v1/licence/session").empty());
}

TEST(HandoverStep, SignedOutDaemonUnderABrowserSessionOwesAFreshHandOverAndIsThenLeftAlone) {
  HandoverRig rig("handover-owe");
  auto& sessions = rig.open();
  rig.cloud().sign_in(sessions);
  sessions.keeper_notifier().try_take();
  rig.step();
  auto owed = sessions.pending_handover();
  ASSERT_TRUE(owed);
  EXPECT_FALSE(owed->grant);
  EXPECT_TRUE(sessions.keeper_notifier().try_take());
  // Persisted: a restarted program finds it.
  auto reopened = rig.cloud().open();
  ASSERT_TRUE(reopened->pending_handover());
  EXPECT_EQ(reopened->pending_handover()->op_id.view(), owed->op_id.view());
  const auto reads = rig.daemon_requests("GET", "/v1/licence").size();
  rig.step();
  EXPECT_EQ(rig.daemon_requests("GET", "/v1/licence").size(), reads);
}

// How the daemon's answer to the adoption leaves the session, one daemon per row.
struct AdoptionRow {
  const char* name;
  const char* reply;  // the stand-in's adopt_reply switch
  bool token_kept;
  session::DaemonSessionState kind;
  std::optional<std::uint64_t> baseline;
  std::size_t mints_after;  // after a second step with a sound daemon
  std::size_t posts_after;
};

class AdoptionReply : public ::testing::TestWithParam<AdoptionRow> {};

TEST_P(AdoptionReply, LeavesTheMintedSessionAsTheDaemonAnswered) {
  const AdoptionRow& row = GetParam();
  HandoverRig rig(std::string("handover-adopt-") + row.name);
  session::write_marker(common::secret_store::SecretStore::on_disk(rig.cloud().store().folder()),
                        session::kDaemonLogoutSeqFile);
  rig.put_session(password_session());
  rig.open();
  rig.daemon().control(std::string(R"({"live_session": true, "adopt_reply": )") + row.reply + "}");
  rig.step();
  ASSERT_EQ(rig.daemon_requests("POST", "/v1/licence/session").size(), 1u);
  EXPECT_EQ(rig.sessions().daemon_refresh_token().has_value(), row.token_kept);
  EXPECT_EQ(rig.sessions().status().daemon.session, row.kind);
  EXPECT_EQ(rig.baseline(), row.baseline);

  // The next step with a sound daemon: a kept token is handed over again without minting; a
  // refused one is neither minted again nor handed over.
  rig.daemon().control(R"({"live_session": true})");
  rig.step();
  EXPECT_EQ(rig.cloud_requests("/v1/auth/sessions").size(), row.mints_after);
  EXPECT_EQ(rig.daemon_requests("POST", "/v1/licence/session").size(), row.posts_after);
  if (row.token_kept) {
    auto posts = rig.daemon_requests("POST", "/v1/licence/session");
    EXPECT_EQ(body_of(posts[0]), body_of(posts[1]));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, AdoptionReply,
    ::testing::Values(
        AdoptionRow{"refused", R"({"status": 401, "body": {"error": "daemon.token_refused"}})", false,
                    session::DaemonSessionState::rejected, std::optional<std::uint64_t>(1), 1, 1},
        AdoptionRow{"refused_bare", R"({"status": 401, "text": ""})", false, session::DaemonSessionState::rejected,
                    std::optional<std::uint64_t>(1), 1, 1},
        AdoptionRow{"unavailable", R"({"status": 503, "body": {"error": "daemon.busy"}})", true,
                    session::DaemonSessionState::pending, std::optional<std::uint64_t>(1), 1, 2},
        AdoptionRow{"dropped", R"({"drop": true})", true, session::DaemonSessionState::pending,
                    std::optional<std::uint64_t>(1), 1, 2},
        AdoptionRow{"no_sequence", R"({"status": 200, "body": {"state": "active"}})", false,
                    session::DaemonSessionState::handed_over, std::nullopt, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The device keys body decided against the daemon the stand-in describes.
TEST(DeviceKeysHandover, RegistersOnlyWhenTheDaemonLacksTheKeysAndRefusesAnOldDaemon) {
  HandoverRig rig("device-keys");
  rig.put_session(password_session());
  auto& sessions = rig.open();
  auto identity = sessions.device_id();
  ASSERT_TRUE(identity) << identity.error();
  const std::string key = common::base64_encode((*identity)->keys.verifying_key);
  const common::SecretString refresh("daemon-refresh");
  auto keys_for = [&](const json::Value& licence) {
    rig.daemon().control(json::dump_compact(json::Value{{"licence", licence}}));
    return rig.run(hand_over_device_keys(rig.context(), refresh, false));
  };

  // Holding this device's key already: no cloud request, no fingerprint, the blocker cleared.
  sessions.set_handover_blocker(session::HandoverBlocker::key_conflict);
  auto held = keys_for(json::Value{{"state", "active"}, {"sign_pub", key}, {"capabilities", json::Value::array()}});
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_TRUE(*held);
  EXPECT_FALSE((*held)->contains("registered_kx_fingerprint"));
  EXPECT_FALSE((*held)->contains("sync_vault_key"));
  EXPECT_EQ((**held)["refresh"], "daemon-refresh");
  EXPECT_TRUE(rig.cloud_requests("/v1/devices").empty());
  EXPECT_FALSE(sessions.handover_blocker());

  // Another key and too old to take this one.
  auto old = keys_for(json::Value{{"state", "signed_out"}, {"capabilities", json::Value::array()}});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().code, "runtime.update_required");
  EXPECT_EQ(old.error().status, 0);
  EXPECT_EQ(sessions.handover_blocker(), session::HandoverBlocker::daemon_update_required);
  EXPECT_TRUE(rig.cloud_requests("/v1/devices").empty());

  // The cloud holds another exchange key for this device.
  rig.cloud().cloud().script("POST", "/v1/devices",
                             {json::Value{{"status", 409},
                                          {"json", {{"error", "device.kx_conflict"}, {"message", "another key"},
                                                    {"details", {{"kx_fingerprint", std::string(64, 'b')}}}}}}});
  const json::Value able{{"state", "signed_out"}, {"capabilities", {"registered_kx_marker"}}};
  auto conflict = keys_for(able);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, "device.kx_conflict");
  EXPECT_FALSE(conflict.error().details);
  EXPECT_EQ(sessions.handover_blocker(), session::HandoverBlocker::key_conflict);
  // The refresh gate is free again.
  EXPECT_TRUE(sessions.refresh_gate().try_lock());

  auto registered = keys_for(able);
  ASSERT_TRUE(registered) << registered.error().text();
  EXPECT_EQ((**registered)["registered_kx_fingerprint"], session::kx_fingerprint((*identity)->keys));
  EXPECT_FALSE(sessions.handover_blocker());
}

TEST(HandoverStep, UnreadableDaemonStateRecordsNothing) {
  HandoverRig rig("handover-unreadable");
  rig.put_session(password_session());
  rig.open();
  rig.daemon().control(R"({"live_session": true, "licence_status": 500})");
  rig.step();
  EXPECT_TRUE(rig.cloud_requests("/v1/auth/sessions").empty());
  EXPECT_TRUE(rig.daemon_requests("POST", "/v1/licence/session").empty());
  EXPECT_EQ(rig.sessions().status().daemon.session, session::DaemonSessionState::none);
  EXPECT_FALSE(rig.sessions().status().daemon.daemon_device_id);
}

}  // namespace
}  // namespace zelk::desktop::handover

namespace zelk::desktop::handover {
namespace {

using testing::HandoverRig;

TEST(OwedRetry, RunsWhileADaemonSignOutIsOwedAtMostFourTimesOneSecondApart) {
  HandoverRig rig("owed-retry", false);
  rig.open();
  common::FastForwardClock clock(1000);
  // Nothing owed: back at once, without waiting for the hand-over lock another step holds.
  {
    auto held = rig.sessions().handover_lock().try_lock();
    ASSERT_TRUE(held);
    rig.run(retry_owed_handover(rig.context(), clock));
  }
  EXPECT_TRUE(clock.sleeps().empty());
  // Owed, and the daemon is not running: four runs, three pauses of a second.
  rig.sessions().with_state([](session::SessionState& s) { s.daemon_logout_owed = true; });
  rig.run(retry_owed_handover(rig.context(), clock));
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::steady_clock::duration>(3, std::chrono::seconds(1))));
  EXPECT_TRUE(rig.sessions().daemon_logout_owed());
}

}  // namespace
}  // namespace zelk::desktop::handover

namespace zelk::desktop::handover {
namespace {

using testing::HandoverRig;

// A daemon signed in as another device: a password session hands its own keys and a fresh daemon
// session over; a browser session never mints one and leaves the daemon as it is.
class MismatchedDaemon : public ::testing::TestWithParam<bool> {};

TEST_P(MismatchedDaemon, GetsThePasswordSessionsKeysAndIsLeftAloneUnderABrowserSession) {
  const bool browser = GetParam();
  HandoverRig rig(browser ? "mismatch-browser" : "mismatch-password");
  if (!browser) rig.put_session(testing::password_session());
  auto& sessions = rig.open();
  if (browser) rig.cloud().sign_in(sessions);
  rig.sign_daemon_in(0);
  auto live = rig.daemon_session();
  live["device_id"] = "ZZZZZZZZZZZZZZZZZZZZZZZZZZ";
  live["sign_pub"] = common::base64_encode(std::vector<std::uint8_t>(32, 9));
  rig.set_daemon_session(live);
  rig.step();
  EXPECT_EQ(rig.daemon_requests("POST", "/v1/licence/session").size(), browser ? 0u : 1u);
  EXPECT_EQ(rig.cloud_requests("/v1/auth/sessions").size(), browser ? 0u : 1u);
  EXPECT_FALSE(sessions.pending_handover());
  auto identity = sessions.device_id();
  ASSERT_TRUE(identity);
  EXPECT_EQ(rig.daemon_session()["device_id"], browser ? "ZZZZZZZZZZZZZZZZZZZZZZZZZZ" : (*identity)->device_id);
}

INSTANTIATE_TEST_SUITE_P(Sessions, MismatchedDaemon, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Browser") : std::string("Password"); });

}  // namespace
}  // namespace zelk::desktop::handover
