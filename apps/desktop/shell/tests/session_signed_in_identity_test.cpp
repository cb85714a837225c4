// The signed-in identity as automation keys bind to it: the four members of the known principal
// and a revision that stays while the identity stays and moves whenever it is replaced.
#include <gtest/gtest.h>

#include "session_support.hpp"

namespace zelk::desktop::session {
namespace {

using namespace testing;

TEST(SignedInIdentity, RevisionMovesWhenTheIdentityIsReplaced) {
  StoreFixture fixture;
  put_json(fixture.folder(), "session.bin", browser_json());
  put_json(fixture.folder(), kInstallFile, install_json());
  auto manager = fixture.open();
  // No signing key established yet: the identity is incomplete.
  EXPECT_FALSE(manager->signed_in_identity());
  const auto store = ss::SecretStore::on_disk(fixture.folder());
  ASSERT_TRUE(device::save_pin(store, device::test_device::pin(1)));
  ASSERT_TRUE(device::save_keys(store, device::test_device::keys_record(1)));
  ASSERT_TRUE(manager->device_id());

  auto first = manager->signed_in_identity();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->principal, (PrincipalKnown{std::string(kAccount), std::string(kWorkspace),
                                              std::string(device::test_device::kDeviceId), sign_pub()}));
  auto again = manager->signed_in_identity();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, first->revision);

  // The session replaced (the same values again still count as another identity).
  manager->with_state([](SessionState& s) { s.note_session_changed(); });
  auto replaced = manager->signed_in_identity();
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->revision, first->revision);
  EXPECT_EQ(replaced->principal, first->principal);

  // Another workspace read back without any announcement: other values, another revision.
  manager->with_state([](SessionState& s) { s.session->workspace->id = std::string(kAccount); });
  auto moved = manager->signed_in_identity();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->principal.workspace_id, kAccount);
  EXPECT_NE(moved->revision, replaced->revision);

  // The session file out of step: nobody to bind keys to.
  manager->set_file_out_of_step();
  EXPECT_FALSE(manager->signed_in_identity());
}

}  // namespace
}  // namespace zelk::desktop::session
