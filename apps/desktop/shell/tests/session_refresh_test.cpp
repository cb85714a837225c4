// Token freshness and the refresh round of the session store against the cloud stand-in: the
// freshness margin, one refresh on the wire for many concurrent callers, the grant refresh sent
// again byte for byte after a restart, the rotation age limit, an expired token after a resend,
// and an altered stored body. The round's own cases are in session_round_test.cpp.
#include <gtest/gtest.h>

#include <thread>

#include "session_cloud_rig.hpp"

namespace zelk::desktop::session::testing {
namespace {

using std::chrono::seconds;
constexpr std::string_view kNativeRefresh = "/v1/auth/native/refresh";
constexpr std::string_view kPasswordRefresh = "/v1/auth/refresh";

// Copies the token text while still inside with_state, so the result stays usable after a refresh
// replaces the session. It dereferences session and access without checking, so both must be
// present.
std::string session_token(SessionManager& m) {
  return m.with_state([](const SessionState& s) { return std::string(s.session->access->view()); });
}

// Dereferences the parse result unchecked, so it is only for requests whose body is known to be
// JSON.
json::Value body_json(const cloud::testing::RecordedRequest& r) { return *json::read_value(r.body); }

// A password session whose stored token expires `expires_in_s` from the rig's now (none: no
// expiry), in the stand-in's workspace.
void put_password_session(CloudRig& rig, std::optional<std::int64_t> expires_in_s, bool with_access = true) {
  // The file has to be written before rig.open() for the manager to start from it. The expiry is
  // absolute, counted from the rig's clock: 30 means the token runs out 30 s after the rig's
  // present time.
  json::Value session = password_json();
  session["refresh"] = "password-refresh";
  session["workspace"] = {{"id", kCloudWorkspace}, {"name", "Personal"}};
  if (with_access) session["access"] = token({{"sub", kCloudAccount}, {"ws", kCloudWorkspace}});
  if (expires_in_s) session["access_exp"] = rig.now_s() + *expires_in_s;
  put_json(rig.store().folder(), kSessionFile, session);
}

TEST(SessionTokenFreshness, StoredTokenAgainstTheMarginWithoutAndWithACloudCall) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> expires_in_s;
    bool with_access;
    bool force;
    std::size_t refreshes;
  };
  // The margin is inclusive at 30 s: with 31 s left the stored token is handed out, with exactly
  // 30 s left it is replaced. A missing expiry never counts as stale, while a missing token or
  // force causes a refresh even with 900 s left.
  const Case cases[] = {
      {"expiring in 31 s: used as it is", 31, true, false, 0},
      {"expiring in 30 s: refreshed", 30, true, false, 1},
      {"already expired: refreshed", -5, true, false, 1},
      {"no expiry: used however old", std::nullopt, true, false, 0},
      {"no access token: refreshed", 900, false, false, 1},
      {"forced: refreshed though fresh", 900, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudRig rig;
    put_password_session(rig, c.expires_in_s, c.with_access);
    auto m = rig.open();
    // Establishes the device identity first. Without it a request that needs a refresh ends in
    // device.fingerprint_unavailable, and known_device_id() below is expected to hold the id that
    // was sent.
    ASSERT_TRUE(m->device_id());
    // session_token would dereference an absent access token, so the case without one must not
    // call it.
    const std::string stored = c.with_access ? session_token(*m) : "";
    auto got = rig.token_request(*m, c.force);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(got->reconciled);
    const auto sent = rig.requests(kPasswordRefresh);
    // Fatal on a mismatch because sent[0] is indexed below.
    ASSERT_EQ(sent.size(), c.refreshes);
    if (c.refreshes == 0) {
      EXPECT_EQ(got->token.view(), stored);
    } else {
      // The token handed out is the one the session now holds, saved to the file too.
      EXPECT_NE(got->token.view(), stored);
      EXPECT_EQ(got->token.view(), session_token(*m));
      auto on_disk = SessionFile::deserialize(*payload_of(rig.store().folder(), kSessionFile));
      ASSERT_TRUE(on_disk);
      EXPECT_EQ(on_disk->access->view(), got->token.view());
      EXPECT_EQ(body_json(sent[0])["refresh"], "password-refresh");
      EXPECT_EQ(body_json(sent[0])["device_id"], *m->known_device_id());
    }
  }
}

TEST(SessionTokenFreshness, RefusalsBeforeAnyCloudCall) {
  {
    SCOPED_TRACE("no device id: nothing is sent");
    CloudRig rig;
    // 5 s is inside the margin, so a refresh is due and the empty request list shows a refusal
    // rather than a token that was still fresh.
    put_password_session(rig, 5);
    auto m = rig.open();  // the identity is never established
    auto got = rig.token_request(*m);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "device.fingerprint_unavailable");
    EXPECT_EQ(got.error().message, "no device id");
    EXPECT_EQ(got.error().status, 0);
    EXPECT_TRUE(rig.requests(kPasswordRefresh).empty());
  }
  {
    SCOPED_TRACE("a password session while the file is out of step");
    CloudRig rig;
    // With 900 s left the token would be served as it stands, so the 503 comes from the
    // out-of-step mark and not from a failed refresh.
    put_password_session(rig, 900);
    auto m = rig.open();
    m->set_file_out_of_step();
    auto got = rig.token_request(*m);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "auth.native.unavailable");
    EXPECT_EQ(got.error().status, 503);
  }
  {
    SCOPED_TRACE("removed: refused, and the round records nothing");
    CloudRig rig;
    put_password_session(rig, 5);
    auto m = rig.open();
    m->with_state([](SessionState& s) { s.removed = true; });
    auto got = rig.token_request(*m);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "local sign-out is pending");
    EXPECT_EQ(got.error().status, 401);
    // The same removed state that gives a token request a 401 leaves the round's status without an
    // error and without a refresh time.
    const AccountStatus status = rig.refresh_round(*m);
    EXPECT_FALSE(status.last_error);
    EXPECT_FALSE(status.last_refresh_at);
    EXPECT_TRUE(rig.requests(kPasswordRefresh).empty());
  }
  {
    SCOPED_TRACE("a token request without the gate");
    CloudRig rig;
    put_password_session(rig, 900);
    auto m = rig.open();
    // A default LockHold holds no lock. The manager is called directly with it, and the request
    // fails even though the token has 900 s left, so the gate is required for fresh tokens too.
    LockHold none;
    auto got = rig.run(m->valid_access_token(rig.runtime(), false, none));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "internal");
  }
}

TEST(SessionGrantRefresh, ManyConcurrentCallersOfAnExpiredTokenMakeOneRefresh) {
  CloudRig rig;
  auto m = rig.open();
  rig.sign_in(*m, 20);  // within the margin
  const std::string stored = session_token(*m);
  constexpr int kCallers = 8;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // reallocates, so no lock is needed. The index is captured by value because the loop changes it.
  std::vector<std::string> tokens(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto got = rig.token_request(*m);
      // A failure is stored as text and judged after the joins. Should all callers fail alike, the
      // strings would still match each other, but not the session's token compared further down.
      tokens[i] = got ? std::string(got->token.view()) : "error: " + got.error().text();
    });
  }
  for (auto& t : callers) t.join();
  const auto sent = rig.requests(kNativeRefresh);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].proof, "valid");
  for (const auto& t : tokens) {
    EXPECT_EQ(t, tokens[0]);
    EXPECT_NE(t, stored);
  }
  EXPECT_EQ(tokens[0], session_token(*m));
  // The answered rotation is gone from the file, which holds the new grant.
  auto on_disk = SessionFile::deserialize(*payload_of(rig.store().folder(), kSessionFile));
  ASSERT_TRUE(on_disk && on_disk->native);
  EXPECT_FALSE(on_disk->native->rotation);
  EXPECT_EQ(on_disk->access->view(), tokens[0]);
}

TEST(SessionGrantRefresh, ARotationWithoutAnswerIsSentAgainByteForByteAfterARestart) {
  CloudRig rig;
  std::string first_body;
  {
    // This manager lives only in the inner block, so it is destroyed before the second one opens
    // the same folder.
    auto m = rig.open();
    rig.sign_in(*m, 900);
    rig.cloud().script("POST", kNativeRefresh, {json::Value{{"reset", true}}});
    // Forced, because the token has 900 s left and would otherwise be returned without starting a
    // rotation.
    auto got = rig.token_request(*m, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "auth.native.unavailable");
    EXPECT_EQ(got.error().status, 503);
    // Persisted before it was sent.
    auto on_disk = SessionFile::deserialize(*payload_of(rig.store().folder(), kSessionFile));
    ASSERT_TRUE(on_disk && on_disk->native && on_disk->native->rotation);
    first_body = std::string(on_disk->native->rotation->body.view());
    ASSERT_EQ(rig.requests(kNativeRefresh).size(), 1u);
    EXPECT_EQ(rig.requests(kNativeRefresh)[0].body, first_body);
  }
  // A new store over the same folder: the pending rotation forces the refresh although the stored
  // token is fresh, and the very same body goes out.
  rig.clock().advance(seconds(1));
  auto m = rig.open();
  ASSERT_TRUE(m->device_id());
  auto got = rig.token_request(*m);
  ASSERT_TRUE(got) << got.error().text();
  const auto sent = rig.requests(kNativeRefresh);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, first_body);
  EXPECT_EQ(sent[1].proof, "valid");
  auto on_disk = SessionFile::deserialize(*payload_of(rig.store().folder(), kSessionFile));
  ASSERT_TRUE(on_disk && on_disk->native);
  EXPECT_FALSE(on_disk->native->rotation);
}

TEST(SessionGrantRefresh, AnExpiredTokenAfterAResendIsStoredAndFollowedByOneFreshRotation) {
  for (const bool second_expired_too : {false, true}) {
    SCOPED_TRACE(second_expired_too ? "the fresh rotation's token expired too" : "the fresh rotation answers");
    CloudRig rig;
    auto m = rig.open();
    rig.sign_in(*m, 20);
    rig.cloud().script("POST", kNativeRefresh, {json::Value{{"reset", true}}});
    ASSERT_FALSE(rig.token_request(*m));
    // The resend succeeds but delivers a token that ran out 10 s ago, so storing the grant alone
    // cannot satisfy the caller.
    rig.cloud().script("POST", kNativeRefresh, {json::Value{{"native_grant", {{"expires_in_s", -10}}}}});
    if (second_expired_too)
      rig.cloud().script("POST", kNativeRefresh, {json::Value{{"native_grant", {{"expires_in_s", -10}}}}});
    auto got = rig.token_request(*m);
    const auto sent = rig.requests(kNativeRefresh);
    // Three in both variants: the unanswered rotation, its resend, and one fresh rotation. When
    // that one's token has expired too, the request ends with 503 instead of rotating again.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].body, sent[0].body);
    EXPECT_NE(body_json(sent[2])["rotation_id"], body_json(sent[1])["rotation_id"]);
    // The fresh rotation refreshes with the refresh token of the grant stored from the resend.
    EXPECT_NE(body_json(sent[2])["refresh"], body_json(sent[1])["refresh"]);
    if (second_expired_too) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "auth.native.unavailable");
      EXPECT_EQ(got.error().status, 503);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->token.view(), session_token(*m));
    }
  }
}

TEST(SessionGrantRefresh, APendingRotationIsSentUpTo86399SecondsAndRefusedAfter) {
  CloudRig rig;
  auto m = rig.open();
  rig.sign_in(*m, 20);
  // Two resets, one for each request expected to go out, so the rotation is still unanswered when
  // the age limit is reached.
  rig.cloud().script("POST", kNativeRefresh, {json::Value{{"reset", true}}, json::Value{{"reset", true}}});
  ASSERT_FALSE(rig.token_request(*m));
  rig.clock().advance(seconds(86'399));
  ASSERT_FALSE(rig.token_request(*m));
  ASSERT_EQ(rig.requests(kNativeRefresh).size(), 2u);
  EXPECT_EQ(rig.requests(kNativeRefresh)[1].body, rig.requests(kNativeRefresh)[0].body);
  // The age now totals 86,399 + 1 = 86,400 s, a full day since the rotation was made. The resend
  // one second earlier did not restart the count, otherwise this request would go out as well.
  rig.clock().advance(seconds(1));
  auto got = rig.token_request(*m);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "auth.native.unavailable");
  EXPECT_EQ(got.error().status, 401);
  EXPECT_EQ(rig.requests(kNativeRefresh).size(), 2u);
  // The rotation stays: it is never silently replaced by a new one.
  EXPECT_TRUE(m->with_state([](const SessionState& s) { return s.session->native->rotation.has_value(); }));
}

TEST(SessionGrantRefresh, AStoredBodyAlteredByOneSpaceIsRefusedWithoutACall) {
  CloudRig rig;
  auto m = rig.open();
  rig.sign_in(*m, 20);
  rig.cloud().script("POST", kNativeRefresh, {json::Value{{"reset", true}}});
  ASSERT_FALSE(rig.token_request(*m));
  m->with_state([](SessionState& s) {
    auto& body = s.session->native->rotation->body;
    // A trailing space leaves the JSON meaning the same, so the refusal shows that the exact bytes
    // are checked and not the parsed fields.
    body = cloud::AnyText(std::string(body.view()) + " ");
  });
  // Calls the grant refresh itself to see its NativeErrorCode; a token request reports failures as
  // a text code with a status instead.
  auto got = rig.native_grant_refresh(*m);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), NativeErrorCode::invalid_proof);
  EXPECT_EQ(rig.requests(kNativeRefresh).size(), 1u);
}

}  // namespace
}  // namespace zelk::desktop::session::testing
