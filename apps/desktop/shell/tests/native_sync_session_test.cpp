// The sync-key commands' work on the session store itself: the lock's local steps (the user's
// vault lock, the counter, the vault-delivered mark) and the sync authority a reset binds to.
#include <gtest/gtest.h>

#include "native_sync/ceremonies.hpp"
#include "session_support.hpp"

namespace zelk::desktop::native_sync {
namespace {

using namespace session::testing;

std::uint64_t counter(session::SessionManager& m) {
  return m.with_state([](const session::SessionState& s) { return s.generation; });
}

TEST(SyncLockLocally, TheCounterMovesAndTheDeliveryMarkGoes) {
  StoreFixture fixture;
  put_json(fixture.folder(), session::kSessionFile, password_json());
  auto m = fixture.open();
  ASSERT_TRUE(m->device_id());
  session::DaemonSessionStatus status;
  status.state = "active";
  status.online = true;
  status.device_id = *m->known_device_id();
  m->begin_daemon_handover(11);
  ASSERT_TRUE(m->record_daemon_adoption(11, true, session::DaemonSessionState::handed_over, status, true));
  ASSERT_TRUE(m->vault_delivered_to(11));
  const auto before = counter(*m);

  lock_sync_locally(*m);
  EXPECT_EQ(counter(*m), before + 1);
  EXPECT_FALSE(m->vault_delivered_to(11));
  EXPECT_EQ(m->sync_vault().state(), (sync_vault::VaultState{true, std::string(sync_vault::kVaultLockedByUser)}));
  // The status the page hears shows the lock, and a reset's capture for that daemon now fails.
  EXPECT_EQ(m->status().sync_vault, (sync_vault::VaultState{true, std::string(sync_vault::kVaultLockedByUser)}));
  EXPECT_EQ(capture_authority(*m, 11).error(), kAuthorityChanged);

  // Without a hand-over record (signed out) only the counter changes; locking again is harmless.
  StoreFixture empty;
  auto signed_out = empty.open();
  const auto start = counter(*signed_out);
  lock_sync_locally(*signed_out);
  lock_sync_locally(*signed_out);
  EXPECT_EQ(counter(*signed_out), start + 2);
  EXPECT_TRUE(signed_out->sync_vault().state().locked);
  EXPECT_EQ(capture_authority(*signed_out, 0).error(), kAuthorityChanged);
}

}  // namespace
}  // namespace zelk::desktop::native_sync
