// The rules the hand-over decides by: the daemon's alignment with the desktop, the command-line
// logout rule with its baseline, and the device keys body's layout.
#include <gtest/gtest.h>

#include "handover/handover.hpp"
#include "session_support.hpp"
#include "zelk/common/encoding.hpp"

namespace zelk::desktop::handover {
namespace {

namespace json = common::json;
using session::testing::kAccount;
using session::testing::kWorkspace;

// Feeds logout_rule literal readings, with no store or daemon behind them. Each ruling pairs
// whether a command-line logout was detected with the baseline to record, where nullopt leaves the
// stored one as it is.
TEST(LogoutRule, FollowsTheDaemonOnlyWhileAlignedAndDetectsALogoutPastTheBaseline) {
  using A = DaemonAlignment;
  using S = std::optional<std::uint64_t>;
  // The rows are filled by position, and seq and baseline share a type, so swapping them still
  // compiles and silently tests another case.
  struct Row {
    A alignment;
    S seq, baseline;
    LogoutRuling ruling;
  };
  // A logout is ruled only when the daemon is signed out or mismatched, both numbers are present
  // and the sequence is strictly greater: 8 over 7 counts, while 7 over 7 and 3 over 7 do not. An
  // unknown alignment rules nothing, even at 9 over 7. Only an aligned reading that differs from
  // the baseline moves it.
  const Row rows[] = {
      {A::Aligned, 7, std::nullopt, {false, 7}},  // the first aligned reading sets it
      {A::Aligned, 3, 7, {false, 3}},             // and it follows the daemon down as well
      {A::Aligned, 7, 7, {false, std::nullopt}},
      {A::Aligned, std::nullopt, 7, {false, std::nullopt}},
      {A::SignedOut, 8, 7, {true, std::nullopt}},
      {A::Mismatched, 8, 7, {true, std::nullopt}},
      {A::SignedOut, 7, 7, {false, std::nullopt}},
      {A::SignedOut, std::nullopt, 7, {false, std::nullopt}},
      {A::SignedOut, 8, std::nullopt, {false, std::nullopt}},
      {A::SignedOut, 3, 7, {false, std::nullopt}},
      {A::Unknown, 9, 7, {false, std::nullopt}},
      {A::Unknown, 9, std::nullopt, {false, std::nullopt}},
  };
  for (const Row& row : rows) {
    // 999 merely prints an absent number in the failure message; the comparison itself sees
    // nullopt.
    EXPECT_EQ(logout_rule(row.alignment, row.seq, row.baseline), row.ruling)
        << session::alignment_text(row.alignment) << " seq " << row.seq.value_or(999) << " baseline "
        << row.baseline.value_or(999);
  }
}

// Holds one desktop session fixed and varies the daemon's reading around it, so that a failing row
// points at the field that decided it.
TEST(DaemonAlignment, ComparesDeviceKeyWorkspaceAndAccount) {
  session::testing::StoreFixture store;
  json::Value record = session::testing::password_json();
  record["workspace"] = {{"id", kWorkspace}, {"name", "Team"}};
  record["principal_user_id"] = kAccount;
  // The record goes into the folder before the store is opened, so that the session manager starts
  // with this workspace and account.
  session::testing::put_json(store.folder(), "session.bin", record);
  auto sessions = store.open();
  auto identity = sessions->device_id();
  ASSERT_TRUE(identity) << identity.error();
  // Device id and key are read back from the opened store, since the matching rows must carry
  // exactly what it holds.
  const std::string device = (*identity)->device_id;
  const std::string key = common::base64_encode((*identity)->keys.verifying_key);

  // A nullopt argument leaves the field absent, which the rows keep apart from an empty string.
  auto status = [&](std::string state, std::optional<std::string> dev, std::optional<std::string> pub,
                    std::optional<std::string> ws, std::optional<std::string> account) {
    DaemonSessionStatus s;
    s.state = std::move(state);
    s.device_id = std::move(dev);
    s.sign_pub = std::move(pub);
    s.workspace_id = std::move(ws);
    s.account_id = std::move(account);
    return s;
  };
  const std::string ws(kWorkspace);
  const std::string acc(kAccount);
  // Has the same encoding as the real key and differs in value, so its row tests a mismatch rather
  // than a missing key.
  const std::string other_key = common::base64_encode(std::vector<std::uint8_t>(32, 7));
  struct Row {
    const char* name;
    DaemonSessionStatus daemon;
    DaemonAlignment expected;
  };
  // Signed out wins even when every id matches. A missing key or workspace, or an empty workspace,
  // gives Unknown rather than Mismatched, while a missing account alone still aligns.
  const Row rows[] = {
      {"same", status("active", device, key, ws, acc), DaemonAlignment::Aligned},
      {"no account", status("active", device, key, ws, std::nullopt), DaemonAlignment::Aligned},
      {"other account", status("active", device, key, ws, "c1b2c3d4-e5f6-4789-8abc-def012345678"),
       DaemonAlignment::Mismatched},
      {"signed out", status("signed_out", device, key, ws, acc), DaemonAlignment::SignedOut},
      {"no workspace", status("active", device, key, std::nullopt, acc), DaemonAlignment::Unknown},
      {"empty workspace", status("active", device, key, "", acc), DaemonAlignment::Unknown},
      {"no key", status("active", device, std::nullopt, ws, acc), DaemonAlignment::Unknown},
      {"other key", status("active", device, other_key, ws, acc), DaemonAlignment::Mismatched},
      {"other device", status("active", "ZZZZZZZZZZZZZZZZZZZZZZZZZZ", key, ws, acc), DaemonAlignment::Mismatched},
      {"other workspace", status("active", device, key, "d1b2c3d4-e5f6-4789-8abc-def012345678", acc),
       DaemonAlignment::Mismatched},
  };
  for (const Row& row : rows) EXPECT_EQ(daemon_alignment(*sessions, row.daemon), row.expected) << row.name;
}

TEST(DeviceKeysBody, WritesItsMembersInNameOrderAndTheFingerprintOnlyForThisKeyPair) {
  session::testing::StoreFixture store;
  auto sessions = store.open();
  auto identity = sessions->device_id();
  ASSERT_TRUE(identity) << identity.error();
  // This is a reference, not a copy, so identity and sessions must stay alive while it is used.
  const device::DeviceKeys& keys = (*identity)->keys;
  const DeviceParts parts{(*identity)->device_id, (*identity)->hw_hash};
  const std::array<std::uint8_t, 32> vault{};
  const std::string fp = session::kx_fingerprint(keys);
  const std::string kx = common::base64_encode(keys.kx_private.span());
  const std::string sign = common::base64_encode(keys.signing_seed.span());
  // 32 bytes make ten full groups of three (40 characters) and two bytes over (three characters
  // and one pad), hence 44.
  ASSERT_EQ(kx.size(), 44u);

  const std::string full = device_keys_body("tok", &keys, &parts, std::span<const std::uint8_t, 32>(vault), fp).dump();
  // Comparing the whole text catches a reordered, extra or missing member. By name, device sorts
  // before device_keys, and refresh before registered_kx_fingerprint because f precedes g.
  EXPECT_EQ(full, "{\"device\":{\"device_id\":\"" + parts.device_id + "\",\"hw_hash\":\"" + parts.hw_hash +
                      "\"},\"device_keys\":{\"kx_priv\":\"" + kx + "\",\"sign_priv\":\"" + sign +
                      "\"},\"refresh\":\"tok\",\"registered_kx_fingerprint\":\"" + fp +
                      "\",\"sync_vault_key\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"}");
  // A fingerprint of another key pair is never claimed for this one.
  const std::string other = device_keys_body("tok", &keys, &parts, std::nullopt, std::string(64, 'a')).dump();
  EXPECT_EQ(other.find("registered_kx_fingerprint"), std::string::npos);
  // With no key pair to check it against, even a genuine fingerprint is dropped, and absent parts
  // are omitted rather than written as null.
  EXPECT_EQ(device_keys_body("tok", nullptr, nullptr, std::nullopt, fp).dump(), "{\"refresh\":\"tok\"}");
}

}  // namespace
}  // namespace zelk::desktop::handover
