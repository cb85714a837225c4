// The store's record of how far the session was handed to the daemon: outcomes count only for the
// daemon generation the round began with, the vault delivery is remembered per generation, a
// hand-over whose save fails starts again from nothing, and a confirmed daemon sign-out clears
// what was owed.
#include <gtest/gtest.h>

#include "session_support.hpp"

namespace zelk::desktop::session::testing {
namespace {

using test_support::FaultyFileOps;

TEST(SessionHandoverBookkeeping, OutcomesOfARoundAreRecordedForItsDaemonGenerationOnly) {
  StoreFixture fixture;
  json::Value session = password_json();
  session["daemon_refresh"] = "daemon-refresh";
  session["workspace"] = {{"id", kWorkspace}, {"name", "Team"}};
  put_json(fixture.folder(), kSessionFile, session);
  auto ops = std::make_shared<FaultyFileOps>();
  auto m = fixture.open(ops);
  ASSERT_TRUE(m->device_id());
  const std::string ours = *m->known_device_id();

  // A daemon refresh token at start means a hand-over is pending.
  EXPECT_EQ(m->status().daemon.session, DaemonSessionState::pending);
  ASSERT_TRUE(m->daemon_refresh_token());
  EXPECT_EQ(m->workspace_id(), std::string(kWorkspace));

  m->begin_daemon_handover(7);
  EXPECT_FALSE(m->record_daemon_adoption(8, true, DaemonSessionState::handed_over, std::nullopt, true))
      << "an outcome for another daemon generation";
  EXPECT_EQ(m->status().daemon.session, DaemonSessionState::pending);
  EXPECT_TRUE(m->daemon_refresh_token());

  DaemonSessionStatus other;
  other.state = "active";
  other.online = true;
  other.device_id = std::string(device::test_device::kOtherDeviceId);
  ASSERT_TRUE(m->record_daemon_adoption(7, true, DaemonSessionState::pending, other, true));
  DaemonHandoverStatus status = m->status().daemon;
  EXPECT_EQ(status.generation, 7u);
  EXPECT_EQ(status.daemon_device_id, other.device_id);
  EXPECT_EQ(status.device_id_match, false);
  EXPECT_FALSE(status.sync_ready) << "the vault went to a daemon of another device id";
  EXPECT_FALSE(status.grant_ready);
  EXPECT_FALSE(m->record_daemon_adoption(7, true, DaemonSessionState::handed_over, other, true))
      << "the round's outcome is recorded once";

  DaemonSessionStatus same = other;
  same.device_id = ours;
  m->begin_daemon_handover(11);
  EXPECT_EQ(m->status().daemon.generation, std::nullopt) << "a new round starts from the initial status";
  ASSERT_TRUE(m->record_daemon_adoption(11, false, DaemonSessionState::pending, same, true));
  EXPECT_TRUE(m->vault_delivered_to(11));
  EXPECT_FALSE(m->vault_delivered_to(12));
  EXPECT_EQ(m->status().daemon.device_id_match, true);
  EXPECT_FALSE(m->status().daemon.grant_ready) << "no full match for a connection that is no longer current";

  // Handed over, but the session cannot be saved: the token is gone from memory and the next
  // round starts again from nothing.
  m->begin_daemon_handover(12);
  ops->fail_at(FaultyFileOps::Step::replace);
  EXPECT_FALSE(m->record_daemon_adoption(12, true, DaemonSessionState::handed_over, same, true));
  ops->fail_at(FaultyFileOps::Step::none);
  EXPECT_FALSE(m->daemon_refresh_token());
  EXPECT_TRUE(m->with_state([](const SessionState& s) { return !s.session->daemon_refresh.has_value(); }));
  EXPECT_EQ(m->status().daemon, DaemonHandoverStatus{});
  EXPECT_TRUE(m->file_out_of_step());
}

TEST(SessionHandoverBookkeeping, AConfirmedDaemonSignOutClearsWhatWasOwed) {
  StoreFixture fixture;
  auto m = fixture.open();
  m->with_state([](SessionState& s) { s.daemon_logout_owed = true; });
  m->mark_daemon_logout_owed();
  ASSERT_TRUE(fs::exists(fixture.folder() / std::string(kDaemonLogoutOwedFile)));
  m->record_daemon_logout(42);
  EXPECT_FALSE(m->daemon_logout_owed());
  EXPECT_EQ(m->with_state([](const SessionState& s) { return s.recorded_daemon_logout_seq; }), 42u);
  EXPECT_FALSE(fs::exists(fixture.folder() / std::string(kDaemonLogoutOwedFile)));
  // Without a session a round has nothing to record.
  m->begin_daemon_handover(3);
  EXPECT_FALSE(m->record_daemon_adoption(3, true, DaemonSessionState::handed_over, std::nullopt, false));
  EXPECT_FALSE(m->pending_handover());
}

}  // namespace
}  // namespace zelk::desktop::session::testing
