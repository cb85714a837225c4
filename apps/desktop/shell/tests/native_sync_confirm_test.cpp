// The committed-reset confirmation over a real session store signed in against the cloud
// stand-in: the token under the refresh gate, the account read, ownership, the reset status on
// the production origin only, and a recheck of the authority after every wait.
#include <gtest/gtest.h>

#include "native_sync/reset.hpp"
#include "session/manager.hpp"
#include "session_cloud_rig.hpp"

namespace zelk::desktop::native_sync {
namespace {

using session::testing::CloudRig;
namespace json = common::json;

const std::string kResetId = "8c1d2e3f-4a5b-4c6d-9e7f-0a1b2c3d4e5f";

TEST(SyncResetConfirmation, OwnershipAndTheReceiptAreProvedWithTheCloud) {
  CloudRig rig;
  auto m = rig.open();
  rig.sign_in(*m);
  auto principal = m->events_principal();
  ASSERT_TRUE(std::holds_alternative<session::PrincipalKnown>(principal));
  const auto known = std::get<session::PrincipalKnown>(principal);
  const SyncAuthority authority{known, 0, 1};
  const ResetInitIntent intent{known.workspace_id, kResetId, 1};
  rig.cloud().commit_sync_reset(known.workspace_id, kResetId);
  int rechecks = 0;
  std::optional<int> fail_at;
  auto confirm = [&](const ResetInitIntent& i, std::string production) {
    rechecks = 0;
    std::function<std::expected<void, std::string>()> recheck = [&]() -> std::expected<void, std::string> {
      if (fail_at && ++rechecks == *fail_at) return std::unexpected(std::string(kAuthorityChanged));
      if (!fail_at) ++rechecks;
      return {};
    };
    auto r = rig.run(confirm_committed_reset(ConfirmEnv{m.get(), &rig.runtime(), std::move(production)}, authority, i,
                                             std::move(recheck)));
    return r ? std::string("ok") : r.error();
  };
  const std::string production = rig.cloud().origin() + "/";
  const auto path = "/v1/workspaces/" + known.workspace_id + "/sync/reset";

  EXPECT_EQ(confirm(intent, production), "ok");
  EXPECT_EQ(rechecks, 4);
  ASSERT_EQ(rig.requests("/v1/me").size(), 1u);
  ASSERT_EQ(rig.requests(path).size(), 1u);
  EXPECT_EQ(rig.requests(path)[0].query, "?reset_id=" + kResetId);
  EXPECT_EQ(rig.requests(path)[0].header_values("authorization"), rig.requests("/v1/me")[0].header_values("authorization"));

  // Another origin: the account is read, the reset status is never asked for.
  EXPECT_EQ(confirm(intent, "https://api.zelk.app/"), std::string(kReceiptUnavailable));
  EXPECT_EQ(rig.requests(path).size(), 1u);
  // Another workspace than the principal's, before any cloud request.
  EXPECT_EQ(confirm(ResetInitIntent{"6e8f0a21-3b4c-4d5e-9f70-8b9c0d1e2f30", kResetId, 1}, production),
            std::string(kWorkspaceChanged));
  EXPECT_EQ(rig.requests("/v1/me").size(), 2u);
  // A status that is not committed, and a member who is not the owner.
  rig.cloud().script("GET", path, {json::Value{{"status", 200}, {"json", {{"status", "pending"}}}}});
  EXPECT_EQ(confirm(intent, production), std::string(kReceiptUnavailable));
  rig.cloud().call_control("POST", "/__standin/switches", R"({"workspace_role":"member"})");
  EXPECT_EQ(confirm(intent, production), std::string(kNotOwner));
  rig.cloud().call_control("POST", "/__standin/switches", R"({"workspace_role":"owner"})");
  // A change seen by any recheck ends the confirmation with its text; the last one is the fourth.
  for (int at : {1, 2, 3, 4}) {
    fail_at = at;
    EXPECT_EQ(confirm(intent, production), std::string(kAuthorityChanged)) << at;
  }
  fail_at.reset();
  EXPECT_EQ(confirm(intent, production), "ok");
  // The account of another device is not proof.
  rig.cloud().script("GET", "/v1/me", {json::Value{{"status", 200}, {"json", {{"user", {{"id", known.user_id}}},
                                                                              {"device", {{"device_id", "OTHER"}}},
                                                                              {"workspaces", {{{"id", known.workspace_id}, {"role", "owner"}}}}}}}});
  EXPECT_EQ(confirm(intent, production), std::string(kNotOwner));
  rig.cloud().script("GET", "/v1/me", {json::Value{{"status", 500}, {"json", {{"error", "x"}}}}});
  EXPECT_EQ(confirm(intent, production), std::string(kAuthorizationUnavailable));
}

}  // namespace
}  // namespace zelk::desktop::native_sync
