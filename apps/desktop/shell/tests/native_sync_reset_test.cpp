// The reset path's own checks: the setup argument and its intent, the cloud's reset status by its
// rules in their order, the 64 KiB cap and the production-origin refusal against the cloud
// stand-in, the account read and ownership, and the daemon's answer to the reset initialisation.
#include <gtest/gtest.h>

#include "cloud_support.hpp"
#include "native_sync/reset.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::native_sync {
namespace {

namespace json = common::json;

const std::string kWorkspace = "5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f";
// The third group starts with 4, as in a version 4 UUID. The argument table swaps that 4 for a 1
// and expects a refusal.
const std::string kReset = "11111111-2222-4333-8444-555555555555";
// The last value is the generation after the reset, so a matching status shows 1 both as
// current_generation and as the receipt's sync_generation.
const ResetInitIntent kIntent{kWorkspace, kReset, 1};

// Flattens the three possible results into one string, so a table can hold them side by side: an
// error with its code, message and status, "plain" for success without an intent, or "reset" with
// the three intent values. The error is tested first because reading the value of a failed
// std::expected is undefined.
std::string text(const std::expected<std::optional<ResetInitIntent>, commands::CommandError>& r) {
  if (!r) return r.error().code + " | " + r.error().message + " | " + std::to_string(r.error().status);
  if (!*r) return "plain";
  return "reset " + (*r)->expected_workspace_id + " " + (*r)->reset_id + " " + std::to_string((*r)->sync_generation);
}

TEST(SyncSetupArguments, EachShapeIsTakenOrRefusedWithItsText) {
  // The three refusal texts separate the stages: the outer object, the intent's shape with its ids
  // and number type, and last the generation's range. A change that reorders the checks shows up
  // as the wrong text.
  const std::string args = "validation_failed | invalid sync setup arguments | 400";
  const std::string intent = "validation_failed | invalid sync reset intent | 400";
  const std::string generation = "validation_failed | invalid sync reset generation | 400";
  // These two carry their own JSON quotes so they can be spliced into the raw strings below, while
  // the expected text uses the bare ids.
  const std::string ws = "\"" + kWorkspace + "\"", id = "\"" + kReset + "\"";
  const std::string ok = "reset " + kWorkspace + " " + kReset;
  struct Case {
    std::string args;
    std::string outcome;
  };
  // An intent may be an object with its members in either order shown, or an array of exactly
  // workspace, reset id, generation. 1.0 and 1e2 are refused although their values are whole, and
  // -1 fails as a wrong shape. 0 and 9007199254740992 are read as integers and then fail the
  // range, which ends at 9007199254740991 (2^53 - 1). White space around the document is accepted,
  // other trailing text is not.
  const std::vector<Case> cases = {
      {"{}", "plain"},
      {"[]", args},
      {"null", args},
      {R"({"other":1})", args},
      {R"({"reset":null,"x":1})", args},
      {R"({"reset":null})", intent},
      {R"({"reset":{}})", intent},
      {R"({"reset":{"expected_workspace_id":)" + ws + R"(,"reset_id":)" + id + R"(,"sync_generation":7}})", ok + " 7"},
      {R"({"reset":{"sync_generation":7,"reset_id":)" + id + R"(,"expected_workspace_id":)" + ws + "}}", ok + " 7"},
      {R"({"reset":[)" + ws + "," + id + ",9007199254740991]}", ok + " 9007199254740991"},
      {R"({"reset":[)" + ws + "," + id + "]}", intent},
      {R"({"reset":[)" + ws + "," + id + ",1,2]}", intent},
      {R"({"reset":{"expected_workspace_id":)" + ws + R"(,"reset_id":)" + id + R"(,"sync_generation":1,"x":1}})", intent},
      {R"({"reset":{"expected_workspace_id":)" + ws + R"(,"reset_id":)" + id + "}}", intent},
      {R"({"reset":[")" + std::string("5D7E9F10-2A3B-4C5D-8E6F-7A8B9C0D1E2F") + "\"," + id + ",1]}", intent},
      {R"({"reset":[)" + ws + R"(,"11111111-2222-1333-8444-555555555555",1]})", intent},
      {R"({"reset":[)" + ws + "," + id + ",1.0]}", intent},
      {R"({"reset":[)" + ws + "," + id + ",1e2]}", intent},
      {R"({"reset":[)" + ws + "," + id + ",-1]}", intent},
      {R"({"reset":[)" + ws + "," + id + R"(,"1"]})", intent},
      {R"({"reset":[)" + ws + "," + id + ",0]}", generation},
      {R"({"reset":[)" + ws + "," + id + ",9007199254740992]}", generation},
      // A member given twice is refused, never read as its later value.
      {R"({"reset":null,"reset":{"expected_workspace_id":)" + ws + R"(,"reset_id":)" + id + R"(,"sync_generation":7}})", args},
      {R"({"reset":{"expected_workspace_id":)" + ws + R"(,"reset_id":)" + id + R"(,"sync_generation":7},"reset":null})", args},
      {R"({"reset":{"expected_workspace_id":)" + ws + R"(,"reset_id":)" + id + R"(,"sync_generation":0,"sync_generation":1}})", intent},
      {R"({"reset":{"expected_workspace_id":)" + ws + R"(,"reset_id":)" + id + R"(,"sync_generation":1,"sync_generation":1}})", intent},
      {R"({"reset":{"expected_workspace_id":)" + ws + R"(,"reset_id":)" + id + R"(,"reset_id":)" + id + R"(,"sync_generation":1}})", intent},
      {" { \"reset\" : [" + ws + "," + id + ",7] } ", ok + " 7"},
      {R"({"reset":[)" + ws + "," + id + ",7]} x", args},
  };
  for (const auto& c : cases) EXPECT_EQ(text(read_setup_arguments(c.args)), c.outcome) << c.args;
}

// A committed reset of kIntent, generation 0 to 1.
json::Value committed() {
  // The generations depend on each other: previous 0 plus 1 gives 1 for both current_generation
  // and sync_generation, and expected_generation repeats the previous one. A test that wants
  // another valid generation has to move all four. Each call builds a new value, so callers may
  // change theirs freely.
  return json::Value{
      {"reset_id", kReset}, {"workspace_id", kWorkspace}, {"current_generation", 1}, {"status", "committed"},
      {"waiting_leases", 0}, {"waiting_promotions", 0}, {"restore_override_view", nullptr},
      {"expires_at", "2026-12-19T18:00:00.000Z"}, {"restore_warning", nullptr},
      {"receipt",
       {{"reset_id", kReset}, {"workspace_id", kWorkspace}, {"previous_generation", 0}, {"sync_generation", 1},
        {"key_state", "uninitialized"}, {"cleanup", "queued"}, {"committed_at", "2026-12-19T17:00:00.000Z"},
        {"next_recovery_generation", 1}, {"restore_override", nullptr}, {"next_key_version", 1}}},
      {"expected_generation", 0}};
}

// Turns the value into text and sends it through the real reply reader, so the rules are checked
// on bytes as they would arrive from the network. A refusal comes back as its own text.
std::string verdict(const json::Value& status, const ResetInitIntent& intent = kIntent) {
  const std::string body = json::dump_compact(status);
  auto r = parse_sync_reset_reply(common::byte_view(body), intent);
  return r ? "ok" : r.error();
}

// Each case names the first rule that should fail. Reading stops there, so a record with two
// faults shows which rule comes earlier.
TEST(SyncResetStatus, EachRuleRefusesInItsOrder) {
  // The unchanged record has to pass first; otherwise the refusals below could come from the
  // record and not from the change.
  EXPECT_EQ(verdict(committed()), "ok");
  using Change = std::function<void(json::Value&)>;
  struct Case {
    std::string rule;
    Change change;
  };
  // A well-formed warning that the cases copy and then spoil in one member. Its count has to be
  // above zero: 2 passes, 0 is refused.
  const json::Value warning{{"unreconciled_promotions", 2}, {"warning", "previously_authorized_restore_may_finish"},
                            {"reconcile_before_use", true}};
  // A well-formed override. Its digest is 64 lower-case hex characters, and the same length in
  // capitals is refused. Unlike the warning's count, zero abandoned promotions is accepted.
  const json::Value override_{{"view_id", kReset}, {"snapshot_sha256", std::string(64, 'a')}, {"abandoned_promotions", 0},
                              {"warning", "previously_authorized_restore_may_finish"}, {"reconcile_before_use", true}};
  // Some rules are stricter than the values suggest. A current_generation of 1.0 is refused though
  // it equals 1, a time needs its milliseconds, and second 60 is out of range. A null receipt is
  // reported as a wrong member set. In the expected_generation case the receipt still says
  // previous 0, so 1 no longer matches it.
  const std::vector<Case> cases = {
      {"member set", [](json::Value& s) { s["extra"] = 1; }},
      {"member set", [](json::Value& s) { s.erase("expected_generation"); }},
      // Broken twice: the earlier rule is the one reported.
      {"reset_id", [](json::Value& s) { s["reset_id"] = "22222222-2222-4333-8444-555555555555"; s["status"] = "x"; }},
      {"workspace_id", [](json::Value& s) { s["workspace_id"] = "6e8f0a21-3b4c-4d5e-9f70-8b9c0d1e2f30"; }},
      {"current_generation", [](json::Value& s) { s["current_generation"] = 2; }},
      {"current_generation", [](json::Value& s) { s["current_generation"] = 1.0; }},
      {"status", [](json::Value& s) { s["status"] = "pending"; }},
      {"waiting_leases", [](json::Value& s) { s["waiting_leases"] = 1; }},
      {"waiting_promotions", [](json::Value& s) { s["waiting_promotions"] = 3; }},
      {"restore_override_view", [](json::Value& s) { s["restore_override_view"] = json::Value::object(); }},
      {"expires_at", [](json::Value& s) { s["expires_at"] = "2026-12-19T18:00:00Z"; }},
      {"expires_at", [](json::Value& s) { s["expires_at"] = "2026-12-19T23:59:60.000Z"; }},
      {"restore_warning", [&](json::Value& s) { s["restore_warning"] = warning; s["restore_warning"]["reconcile_before_use"] = false; }},
      {"restore_warning", [&](json::Value& s) { s["restore_warning"] = warning; s["restore_warning"]["unreconciled_promotions"] = 0; }},
      {"receipt member set", [](json::Value& s) { s["receipt"].erase("cleanup"); }},
      {"receipt member set", [](json::Value& s) { s["receipt"] = nullptr; }},
      {"previous_generation", [](json::Value& s) { s["receipt"]["previous_generation"] = -1; }},
      {"receipt reset_id", [](json::Value& s) { s["receipt"]["reset_id"] = "22222222-2222-4333-8444-555555555555"; }},
      {"receipt workspace_id", [](json::Value& s) { s["receipt"]["workspace_id"] = "6e8f0a21-3b4c-4d5e-9f70-8b9c0d1e2f30"; }},
      {"receipt sync_generation", [](json::Value& s) { s["receipt"]["sync_generation"] = 2; }},
      // current_generation must be previous_generation + 1.
      {"receipt sync_generation", [](json::Value& s) { s["receipt"]["previous_generation"] = 1; s["expected_generation"] = 1; }},
      {"expected_generation", [](json::Value& s) { s["expected_generation"] = 1; }},
      {"key_state", [](json::Value& s) { s["receipt"]["key_state"] = "ready"; }},
      {"cleanup", [](json::Value& s) { s["receipt"]["cleanup"] = "done"; }},
      {"committed_at", [](json::Value& s) { s["receipt"]["committed_at"] = "yesterday"; }},
      {"next_recovery_generation", [](json::Value& s) { s["receipt"]["next_recovery_generation"] = 0; }},
      {"restore_override", [&](json::Value& s) { s["receipt"]["restore_override"] = override_; s["receipt"]["restore_override"]["snapshot_sha256"] = std::string(64, 'A'); }},
      {"restore_override", [&](json::Value& s) { s["receipt"]["restore_override"] = override_; s["receipt"]["restore_override"]["warning"] = "x"; }},
      {"next_key_version", [](json::Value& s) { s["receipt"]["next_key_version"] = 9007199254740992ULL; }},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps one change from leaking into the next.
    auto status = committed();
    c.change(status);
    EXPECT_EQ(verdict(status), "reset status: " + c.rule) << json::dump_compact(status);
  }
  // The optional shapes, present and well-formed, and a later generation.
  auto full = committed();
  // Both optional objects are set whole here, which shows that the refusals above come from the
  // spoiled member and not from the object being present.
  full["restore_warning"] = warning;
  full["receipt"]["restore_override"] = override_;
  EXPECT_EQ(verdict(full), "ok");
  auto later = committed();
  // Generation 8 follows 7, so two fields become 8 and two become 7, and the intent has to ask for
  // 8 as well. Leaving any of them behind would break one of the rules above.
  later["current_generation"] = later["receipt"]["sync_generation"] = 8;
  later["receipt"]["previous_generation"] = later["expected_generation"] = 7;
  EXPECT_EQ(verdict(later, ResetInitIntent{kWorkspace, kReset, 8}), "ok");
  // Strict JSON: a key twice or anything after the object.
  const std::string text = json::dump_compact(committed());
  // substr(1) drops the opening brace, so the text has "status" twice with the same value. The
  // repetition alone is what gets refused, since the two values do not conflict.
  const std::string twice = "{\"status\":\"committed\"," + text.substr(1);
  EXPECT_FALSE(parse_sync_reset_reply(common::byte_view(twice), kIntent));
  EXPECT_FALSE(parse_sync_reset_reply(common::byte_view(text + " {}"), kIntent));
}

// The reset the page is offered: the intent a whole committed status names, and nothing for a
// status that the confirmation would refuse or that is another workspace's.
TEST(SyncResetOffer, OnlyAWholeCommittedStatusOfThisWorkspaceIsOffered) {
  // The default workspace is the one in committed(), so a case passes its own only to create a
  // mismatch. The dumped text is a temporary that lives until the end of the return expression,
  // long enough for the call that reads it.
  const auto offer = [](const json::Value& status, const std::string& workspace = kWorkspace) {
    return read_reset_offer(common::byte_view(json::dump_compact(status)), workspace);
  };
  EXPECT_EQ(offer(committed()), kIntent);
  auto superseded = committed();
  superseded["status"] = "superseded";
  auto moved_on = committed();
  // Only the top-level generation moves to 2; the receipt still says 1, so the status no longer
  // agrees with itself.
  moved_on["current_generation"] = 2;
  auto waiting = committed();
  waiting["waiting_promotions"] = 1;
  auto no_id = committed();
  no_id.erase("reset_id");
  for (const auto& [name, status] : std::vector<std::pair<std::string, json::Value>>{
           {"superseded", superseded}, {"generation moved on", moved_on}, {"promotions waiting", waiting},
           {"no reset id", no_id}, {"not an object", json::Value::array()}})
    EXPECT_EQ(offer(status), std::nullopt) << name;
  // The status is valid here and only the workspace asked for differs, so the refusal comes from
  // that comparison.
  EXPECT_EQ(offer(committed(), "7c1e2d3f-4a5b-4c6d-9e7f-8a9b0c1d2e3f"), std::nullopt);
  EXPECT_EQ(read_reset_offer(common::byte_view(std::string("not json")), kWorkspace), std::nullopt);
}

class SyncResetCloud : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new cloud::testing::CloudStandin();
    cloud_->commit_sync_reset(kWorkspace, kReset);
  }
  static void TearDownTestSuite() { delete cloud_; }
  // The production origin is a parameter, so a test can make it differ from the client's own
  // address without a second server. A successful status is reduced to "ok".
  std::string fetch(const cloud::CloudClient& client, std::string_view production) {
    auto r = get_sync_reset(client, production, token_, kIntent);
    return r ? "ok" : r.error();
  }
  static cloud::testing::CloudStandin* cloud_;
  common::SecretString token_{"access-token"};
};
cloud::testing::CloudStandin* SyncResetCloud::cloud_ = nullptr;

TEST_F(SyncResetCloud, OnlyTheProductionOriginIsAsked) {
  auto client = cloud_->client();
  const std::string production = cloud_->origin() + "/";
  // The log may already hold requests of another test, so only the difference counts.
  const auto before = cloud_->requests().size();
  EXPECT_EQ(fetch(*client, production), "ok");
  const auto requests = cloud_->requests();
  // This has to stop the test on a mismatch, because back() on an empty list is undefined.
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().path, "/v1/workspaces/" + kWorkspace + "/sync/reset");
  EXPECT_EQ(requests.back().query, "?reset_id=" + kReset);
  // Comparing the whole list also catches an authorization header sent twice.
  EXPECT_EQ(requests.back().header_values("authorization"), std::vector<std::string>{"Bearer access-token"});
  // The base URL must be the production origin exactly, with the path "/" and nothing else.
  const std::string port = std::to_string(cloud_->port());
  const std::vector<std::pair<std::string, bool>> origins = {
      {cloud_->origin(), true},
      {cloud_->origin() + "/", true},  // the client keeps its origin without the final "/"
      {cloud_->origin() + "/v1", false},
      {"https://user@127.0.0.1:" + port, false},
      {"https://localhost:" + port, false},
      {cloud_->origin() + "?x=1", false},
      {cloud_->origin() + "#x", false},
  };
  for (const auto& [origin, ok] : origins)
    EXPECT_EQ(is_production_origin(*cloud_->client(std::chrono::seconds(15), origin), production), ok) << origin;
  // The two refusals come from opposite sides: first the client's address has an extra path, then
  // the client is right and the production origin named is another host.
  auto with_path = cloud_->client(std::chrono::seconds(15), cloud_->origin() + "/api");
  EXPECT_TRUE(fetch(*with_path, production).find("is not the production origin") != std::string::npos);
  EXPECT_TRUE(fetch(*client, "https://api.zelk.app/").find("is not the production origin") != std::string::npos);
  // The count has not moved since the one good fetch, so the refused calls sent nothing, the
  // access token included.
  EXPECT_EQ(cloud_->requests().size(), before + 1);
}

TEST_F(SyncResetCloud, StatusesBodiesAndTheCap) {
  auto client = cloud_->client();
  const std::string production = cloud_->origin() + "/";
  const std::string path = "/v1/workspaces/" + kWorkspace + "/sync/reset";
  auto broken = committed();
  broken["waiting_leases"] = 2;
  // A committed status padded with white space to just within and just over 64 KiB.
  const std::string body = json::dump_compact(committed());
  // The padding brings the text to exactly 65536 bytes here and 65537 below. White space after a
  // JSON object is allowed, so the size is the only difference between the two. The subtraction
  // relies on the record being shorter than the cap.
  const std::string within = body + std::string(65536 - body.size(), ' ');
  const std::string over = body + std::string(65537 - body.size(), ' ');
  // The replies are used up in this order, one per fetch, so the expectations below must keep the
  // same order. The oversized body is sent twice, the second time chunked, where no length is
  // announced and the cap has to be applied while reading.
  cloud_->script("GET", path,
                 {json::Value{{"status", 201}, {"json", committed()}}, json::Value{{"status", 404}, {"json", committed()}},
                  json::Value{{"status", 200}, {"json", broken}}, json::Value{{"status", 200}, {"body", within}},
                  json::Value{{"status", 200}, {"body", over}}, json::Value{{"status", 200}, {"body", over}, {"chunked", true}},
                  json::Value{{"status", 200}, {"body", "not json"}}});
  // The body is a valid committed status, so a success code other than 200 is enough for a
  // refusal.
  EXPECT_EQ(fetch(*client, production), "reset status answered HTTP 201");
  // Only the refusal is checked for 404, not its wording.
  EXPECT_NE(fetch(*client, production), "ok");
  EXPECT_EQ(fetch(*client, production), "reset status: waiting_leases");
  EXPECT_EQ(fetch(*client, production), "ok");
  EXPECT_EQ(fetch(*client, production), "reset status body over 65536 bytes or unreadable");
  EXPECT_EQ(fetch(*client, production), "reset status body over 65536 bytes or unreadable");
  EXPECT_NE(fetch(*client, production), "ok");
}

TEST(SyncResetAccount, OwnershipNeedsTheUserTheDeviceAndTheOwnerRole) {
  const session::PrincipalKnown principal{"u1", kWorkspace, "D1", "pub"};
  // The role counts only on the entry whose id is the principal's workspace. Being owner of
  // another one does not help, and an empty list gives no ownership.
  EXPECT_TRUE(is_workspace_owner({{"other", "owner"}, {kWorkspace, "owner"}}, principal));
  EXPECT_FALSE(is_workspace_owner({{kWorkspace, "member"}, {"other", "owner"}}, principal));
  EXPECT_FALSE(is_workspace_owner({}, principal));
  // Members the reader has no use for, such as the email, the workspace name and the recovery code
  // count, do not cause a refusal here, unlike in the reset status.
  auto me = read_me_reply(R"({"user":{"id":"u1","email":"e"},"device":{"device_id":"D1"},)"
                          R"("workspaces":[{"id":"w","role":"member","name":"n"}],"recovery_codes_left":3})");
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->user_id, "u1");
  EXPECT_EQ(me->device_id, "D1");
  ASSERT_EQ(me->workspaces.size(), 1u);
  EXPECT_EQ(me->workspaces[0].role, "member");
  // A user without an id, a workspace without a role and a repeated user member each make the
  // whole reply unreadable; no partial account is returned.
  EXPECT_FALSE(read_me_reply(R"({"user":{},"device":{"device_id":"D1"},"workspaces":[]})"));
  EXPECT_FALSE(read_me_reply(R"({"user":{"id":"u1"},"device":{"device_id":"D1"},"workspaces":[{"id":"w"}]})"));
  EXPECT_FALSE(read_me_reply(R"({"user":{"id":"u1"},"user":{"id":"u2"},"device":{"device_id":"D1"},"workspaces":[]})"));
}

}  // namespace
}  // namespace zelk::desktop::native_sync
