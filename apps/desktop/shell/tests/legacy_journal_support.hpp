// Journals of the older two-grant sign-in as an earlier version wrote them, built at test time
// for a given install, device and cloud origin: a committed pair (staged reply with both grants,
// the commit sent and the cloud's receipt) that every case mutates as a loose value.
#pragma once

#include <string>
#include <string_view>

#include "session_support.hpp"
#include "signin/legacy_journal.hpp"

namespace zelk::desktop::signin::testing {

namespace json = common::json;

// These ids tie the parts of one journal together: the transaction id stands in the create reply,
// the staged reply, the commit and the receipt, the redemption id in the staged reply and the
// commit, the commit id in the commit and the receipt. Changing one occurrence in a built journal
// breaks that match.
inline constexpr std::string_view kTransaction = "61111111-2222-4333-8444-555555555555";
inline constexpr std::string_view kRedemption = "71111111-2222-4333-8444-555555555555";
inline constexpr std::string_view kCommit = "81111111-2222-4333-8444-555555555555";
inline constexpr std::string_view kCode = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI";

// Each field is copied to every place that names it, so a changed field gives a journal that is
// consistent for another device, install or origin. To get a mismatch inside one journal, edit the
// built value instead.
struct JournalDevice {
  std::string install_id{session::testing::kInstall};
  std::string device_id{device::test_device::kDeviceId};
  std::string sign_pub = session::testing::sign_pub();
  std::string kx_pub = session::testing::kx_pub();
  std::string hw_hash{device::test_device::kHwHash};
  std::string origin = "https://cloud.test";
};

// Only the target carries the exchange key and the hardware hash; the grants repeat just the
// device id and the signing key.
inline json::Value target_json(const JournalDevice& d) {
  return json::Value{{"device_id", d.device_id}, {"sign_pub", d.sign_pub}, {"kx_pub", d.kx_pub},
                     {"hw_hash", d.hw_hash},     {"platform", "linux"},    {"app_version", "0.3.21"}};
}

// The fill character sets the refresh token: 's' gives 32 bytes of 's' in base64url, so grants
// with different fills have different tokens.
inline json::Value legacy_grant(const JournalDevice& d, std::string_view audience, std::string_view grant_id,
                                char refresh_fill) {
  // The claims repeat the grant's audience, ids, account and workspace, and are fixed into the
  // access token here. Editing the returned grant later leaves the token with the old values.
  json::Value claims{{"protocol", "zelk-native-auth/v1"}, {"aud", audience}, {"install_id", d.install_id},
                     {"grant_id", grant_id}, {"sub", session::testing::kAccount}, {"dev", d.device_id},
                     {"ws", session::testing::kWorkspace}, {"exp", session::testing::kExp}};
  return json::Value{{"grant_id", grant_id},
                     {"audience", audience},
                     {"account", {{"id", session::testing::kAccount}, {"email", session::testing::kEmail}}},
                     {"workspace", {{"id", session::testing::kWorkspace}, {"name", "Team"}}},
                     {"install_id", d.install_id},
                     {"device_id", d.device_id},
                     {"sign_pub", d.sign_pub},
                     {"access", session::testing::token(claims)},
                     {"refresh", common::base64url_encode(common::byte_view(std::string(32, refresh_fill)))},
                     {"access_expires_at", "2030-01-01T00:00:00.000Z"},
                     {"refresh_expires_at", "2030-02-01T00:00:00.000Z"}};
}

inline json::Value committed_journal(const JournalDevice& d = {}) {
  // One list serves both the commit and the receipt, shell before daemon, the same order as the
  // staged grants.
  const json::Value ids = json::Value::array({session::testing::kShellGrant, session::testing::kDaemonGrant});
  return json::Value{
      {"v", 1},
      {"cloud_origin", d.origin},
      {"install_id", d.install_id},
      {"target", target_json(d)},
      {"create_reply", {{"transaction_id", kTransaction}, {"transaction_code", kCode}}},
      {"staged_reply",
       {{"protocol", "zelk-native-auth/v1"},
        {"transaction_id", kTransaction},
        {"redemption_id", kRedemption},
        {"status", "staged"},
        {"install_expires_at", "2030-01-01T00:00:00.000Z"},
        {"grants", json::Value::array({legacy_grant(d, "zelk-shell", session::testing::kShellGrant, 's'),
                                       legacy_grant(d, "zelk-daemon", session::testing::kDaemonGrant, 'd')})}}},
      {"pair",
       {{"commit",
         {{"transaction_id", kTransaction},
          {"install_id", d.install_id},
          {"device_id", d.device_id},
          {"transaction_code", kCode},
          {"redemption_id", kRedemption},
          {"commit_id", kCommit},
          {"grant_ids", ids}}},
        {"receipt",
         {{"transaction_id", kTransaction},
          {"commit_id", kCommit},
          {"status", "committed"},
          {"committed_at", "2026-01-01T00:00:00.000Z"},
          {"grant_ids", ids}}}}},
      {"state", "committing"}};
}

// A journal of a transaction created but never committed.
inline json::Value uncommitted_journal(const JournalDevice& d = {}, std::string_view state = "waiting") {
  // Starting from the committed journal keeps the target and the create reply identical to it;
  // without the staged reply and the pair, no grant, commit or receipt is left.
  json::Value j = committed_journal(d);
  j.erase("staged_reply");
  j.erase("pair");
  j["state"] = state;
  return j;
}

}  // namespace zelk::desktop::signin::testing
