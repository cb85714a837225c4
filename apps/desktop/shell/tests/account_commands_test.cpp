// The account requests: their reply readers and compact writers by tables, the bodies the cloud
// stand-in records (white space trimmed where it must be, passwords exactly as typed), the device
// path and its refusals, the management token's road, and the frame's one repair and retry, with
// the repair run under the frame's own hold of the hand-over lock against the real daemon
// stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "app/account_commands.hpp"
#include "cloud/account.hpp"
#include "handover/adoption.hpp"
#include "handover_rig.hpp"
#include "session_cloud_rig.hpp"

namespace zelk::desktop {
namespace {

namespace json = common::json;
using cloud::testing::RecordedRequest;
using commands::CommandError;
using session::testing::CloudRig;
using session::testing::kCloudAccount;

// The compact text the page gets for a reply, or the reader's fault.
template <class T>
std::string read_and_write(std::string_view input) {
  // The "error: " prefix marks a reader's fault, so the table below can tell it from written JSON.
  auto read = json::read_document<T>(input);
  if (!read) return "error: " + read.error().text();
  return json::write_document(*read);
}

// One row of the reader table. The reader is held as a std::function so that rows for different
// reply types can share one vector.
struct ReaderCase {
  const char* name;
  std::function<std::string(std::string_view)> reader;
  std::string input;
  std::string expected;  // the written text, or a fragment of the fault after "error: "
};

// A device with its optional members left out; kDeviceOut is the same device once written, with
// those members added as null. kUser and kUserOut form the same kind of pair.
constexpr std::string_view kDevice =
    R"({"device_id":"D","platform":"linux","app_version":"1.0","first_seen":"f","last_seen":"l"})";
constexpr std::string_view kDeviceOut =
    R"({"device_id":"D","platform":"linux","app_version":"1.0","first_seen":"f","last_seen":"l","free_workspace_id":null,"hw_hash":null})";
constexpr std::string_view kUser =
    R"({"id":"u","email":"e@x","email_verified":true,"totp_enabled":false,"created_at":"c"})";
constexpr std::string_view kUserOut =
    R"({"id":"u","email":"e@x","email_verified":true,"totp_enabled":false,"created_at":"c","last_login_at":null,"locale":null})";

// A std::string and a string_view do not join with "+", so the shared JSON pieces are copied into
// strings first.
std::string s(std::string_view v) { return std::string(v); }

// Pins the rules the readers share: an absent list, count or flag may get a default but an
// explicit null there is refused, optional members accept both, integers take no fraction, and a
// repeated key is a fault even when the key is unknown.
TEST(AccountReplies, ReadersAndCompactWritersFollowTheRecordRules) {
  const auto me = read_and_write<cloud::MeReply>;
  const auto user = read_and_write<cloud::User>;
  const auto plan = read_and_write<cloud::Plan>;
  const auto ws = read_and_write<cloud::Workspace>;
  const auto list = read_and_write<cloud::DeviceListReply>;
  const auto setup = read_and_write<cloud::TotpSetupReply>;
  const auto confirm = read_and_write<cloud::TotpConfirmReply>;
  const auto signup = read_and_write<cloud::SignupReply>;
  // Two rows worth tracing: 9223372036854775807 is the largest signed 64-bit value and is kept,
  // while one more is refused. In the quoted-codes row the text value ends at character 49 of the
  // input, which is the column the fault gives.
  const std::vector<ReaderCase> cases = {
      {"profile: missing list and count give [] and 0, unknown keys dropped", me,
       R"({"extra":{"a":[1,2]},"user":)" + s(kUser) + R"(,"device":)" + s(kDevice) + "}",
       R"({"user":)" + s(kUserOut) + R"(,"workspaces":[],"device":)" + s(kDeviceOut) + R"(,"recovery_codes_left":0})"},
      {"profile: null workspaces refused", me,
       R"({"user":)" + s(kUser) + R"(,"workspaces":null,"device":)" + s(kDevice) + "}", "error: invalid type: null"},
      {"profile: null count refused", me,
       R"({"user":)" + s(kUser) + R"(,"device":)" + s(kDevice) + R"(,"recovery_codes_left":null})", "error: invalid type: null"},
      {"profile: missing device named", me, R"({"user":)" + s(kUser) + "}", "error: missing field `device`"},
      {"profile: a key twice", me,
       R"({"user":)" + s(kUser) + R"(,"user":)" + s(kUser) + R"(,"device":)" + s(kDevice) + "}",
       "error: duplicate field `user`"},
      {"profile: array form", me, "[" + s(kUser) + ",[]," + s(kDevice) + ",2]",
       R"({"user":)" + s(kUserOut) + R"(,"workspaces":[],"device":)" + s(kDeviceOut) + R"(,"recovery_codes_left":2})"},
      {"profile: array form too long", me, "[" + s(kUser) + ",[]," + s(kDevice) + ",2,3]", "error: trailing characters"},
      {"profile: anything after the value", me, R"({"user":)" + s(kUser) + R"(,"device":)" + s(kDevice) + "} x",
       "error: trailing characters"},
      {"user: array form with the optional members left off", user, R"(["u","e@x",true,false,"c"])", s(kUserOut)},
      {"user: array form short of a required member", user, R"(["u","e@x",true,false])",
       "error: invalid length 4, expected struct User with 7 elements"},
      {"user: boolean member takes only a boolean", user,
       R"({"id":"u","email":"e","email_verified":1,"totp_enabled":false,"created_at":"c"})", "error: invalid type"},
      {"user: keys are case-sensitive", user,
       R"({"ID":"u","email":"e","email_verified":true,"totp_enabled":false,"created_at":"c"})",
       "error: missing field `id`"},
      {"workspace: absent and null optionals written as null", ws, R"({"id":"w","name":"n","plan":null,"seats":null})",
       R"({"id":"w","name":"n","role":null,"status":null,"plan":null,"seats":null,"seats_extra":null,"period_end":null,"grace_until":null,"created_at":null})"},
      {"plan: i64 bounds kept exactly", plan,
       R"({"id":"p","name":"n","profiles":9223372036854775807,"seats":-9223372036854775808})",
       R"({"id":"p","name":"n","profiles":9223372036854775807,"seats":-9223372036854775808,"features":[]})"},
      {"plan: past i64 refused", plan, R"({"id":"p","name":"n","profiles":9223372036854775808,"seats":1})",
       "error: invalid value"},
      {"plan: a fraction refused", plan, R"({"id":"p","name":"n","profiles":1.0,"seats":1})", "error: invalid type"},
      {"plan: null features refused", plan, R"({"id":"p","name":"n","profiles":1,"seats":1,"features":null})",
       "error: invalid type: null"},
      {"devices: a negative limit passed on", list, R"({"devices":[)" + s(kDevice) + R"(],"max_devices":-1})",
       R"({"devices":[)" + s(kDeviceOut) + R"(],"max_devices":-1})"},
      {"devices: 3.0 refused", list, R"({"devices":[],"max_devices":3.0})", "error: invalid type"},
      {"devices: null limit refused", list, R"({"devices":[],"max_devices":null})", "error: invalid type: null"},
      {"devices: missing limit", list, R"({"devices":[]})", "error: missing field `max_devices`"},
      {"devices: a device without last_seen fails the list", list,
       R"({"devices":[{"device_id":"D","platform":"p","app_version":"v","first_seen":"f"}],"max_devices":1})",
       "error: missing field `last_seen`"},
      {"set-up: array form and extra keys", setup, R"(["S","otpauth://x"])", R"({"secret":"S","otpauth_url":"otpauth://x"})"},
      {"set-up: extra key dropped", setup, R"({"secret":"S","x":1,"otpauth_url":"u"})", R"({"secret":"S","otpauth_url":"u"})"},
      {"confirm: absent codes give []", confirm, R"({"enabled":true})", R"({"enabled":true,"recovery_codes":[]})"},
      {"confirm: null codes refused", confirm, R"({"enabled":true,"recovery_codes":null})", "error: invalid type: null"},
      {"confirm: an object only", confirm, R"([true,[]])", "error: invalid type: sequence"},
      {"confirm: enabled required", confirm, R"({"recovery_codes":["a"]})", "error: missing field `enabled`"},
      // The codes are secrets: a refusal names what it found, never the text of it.
      {"confirm: codes given as one text are not quoted", confirm, R"({"enabled":true,"recovery_codes":"ABCD-EFGH-2345"})",
       "error: invalid type: string, expected a sequence at line 1 column 49"},
      {"confirm: a code in place of enabled is not quoted", confirm, R"({"enabled":"ABCD-EFGH-2345","recovery_codes":[]})",
       "error: invalid type: string, expected a boolean"},
      {"set-up: the secret in place of the address is not quoted", setup, R"({"secret":"S","otpauth_url":["JBSWY3DP"]})",
       "error: invalid type: sequence, expected a string"},
      // A key that is skipped may not be given twice either, even with the same value.
      {"me: an unknown key twice", me, R"({"user":)" + s(kUser) + R"(,"x":1,"device":)" + s(kDevice) + R"(,"x":1})",
       "error: duplicate field `x`"},
      {"user: an unknown key twice", user, R"({"id":"u","x":{},"email":"e@x","email_verified":true,"x":[],"totp_enabled":false,"created_at":"c"})",
       "error: duplicate field `x`"},
      {"devices: an unknown key twice inside a device", list,
       R"({"devices":[{"device_id":"D","platform":"p","app_version":"v","first_seen":"f","last_seen":"l","y":1,"y":2}],"max_devices":1})",
       "error: duplicate field `y`"},
      {"sign-up: an unknown key twice", signup, R"({"user_id":"u","x":1,"x":2})", "error: duplicate field `x`"},
      {"sign-up: verify_required defaults to false", signup, R"({"user_id":"u","x":[]})",
       R"({"user_id":"u","verify_required":false})"},
      {"sign-up: null verify_required refused", signup, R"({"user_id":"u","verify_required":null})",
       "error: invalid type: null"},
      {"sign-up: array of one", signup, R"(["u"])", R"({"user_id":"u","verify_required":false})"},
  };
  for (const auto& c : cases) {
    const std::string got = c.reader(c.input);
    // Faults are compared by their beginning only, so a row may leave off the tail, such as the
    // position. Written JSON must match in full, including member order and the lack of spaces.
    if (c.expected.starts_with("error: ")) EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    else EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(AccountRequests, DevicePathEncodesByteByByteAndRefusesWhatIsNotADeviceId) {
  // Form encoding turns a space into "+" and a slash into "%2F", so an id cannot add a path
  // segment of its own.
  EXPECT_EQ(cloud::form_encode("a b/c"), "a+b%2Fc");
  // The two UTF-8 bytes of one letter are escaped separately.
  EXPECT_EQ(cloud::form_encode("\xC3\xA9"), "%C3%A9");
  // Form rules differ from ordinary URI escaping: "*" stays as it is and "~" is escaped. A literal
  // "+" becomes "%2B", or it would read back as a space.
  EXPECT_EQ(cloud::form_encode("*-._%+~"), "*-._%25%2B%7E");
  const std::string id(26, 'A');
  EXPECT_EQ(*cloud::device_path(id), "/v1/devices/" + id);

  // Nothing of these may reach the cloud: the empty id and the dot segments would name the
  // collection or its parent once dot segments were removed on the way.
  CloudRig rig;
  const auto store = rig.open();
  // The last three entries are near misses: 25 characters instead of 26, then the full length with
  // a lower-case letter or the digit 1 at the end. They show that length and alphabet are both
  // checked.
  const std::vector<std::string> refused = {"", ".", "..", "a b/c", "../" + id, id + "/..", id.substr(1),
                                            id.substr(0, 25) + "a", id.substr(0, 25) + "1"};
  for (const auto& bad : refused) {
    auto done = cloud::remove_device(*store->cloud(), common::SecretString("token"), bad);
    ASSERT_FALSE(done) << bad;
    EXPECT_EQ(done.error().code, "device.invalid_id") << bad;
    // Status 0 means that no HTTP reply stands behind the error.
    EXPECT_EQ(done.error().status, 0) << bad;
  }
  // An empty record proves the refusals happen before anything is sent, not after an answer from
  // the cloud.
  EXPECT_TRUE(rig.cloud().requests().empty());
}

// --- against the cloud stand-in ---------------------------------------------------------------------

class AccountCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions = rig.open();
    rig.sign_in(*sessions);
    rig.cloud().reset();
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rig.run(std::move(task));
  }
  // Expects exactly one recorded request for the path. On a miss it returns an empty record, so
  // the test fails on its expectations instead of reading past the end of an empty list. A test
  // that calls the same path again must reset the record in between.
  RecordedRequest only(std::string_view path) {
    auto found = rig.requests(path);
    EXPECT_EQ(found.size(), 1u) << path;
    return found.empty() ? RecordedRequest{} : found.back();
  }
  std::string bearer_of(const RecordedRequest& r) {
    auto values = r.header_values("authorization");
    return values.empty() ? "<none>" : values.front();
  }
  // Asks the session for its token after the request under test, so comparisons rely on the
  // session handing out the same token again. A failure gives an empty text, which then does not
  // match the recorded header.
  std::string access_token() {
    auto grant = rig.token_request(*sessions);
    return grant ? std::string(grant->token.view()) : "";
  }

  // Declared before the session manager because members are destroyed in reverse order: the
  // fixture lets go of its sessions before the rig goes away.
  CloudRig rig;
  std::shared_ptr<session::SessionManager> sessions;
};

TEST_F(AccountCloud, ProfileComesBackWithTheLocaleSetAndUpdatesTheSession) {
  // Absent means null; the empty text is sent as it is.
  ASSERT_TRUE(run(sessions->set_locale(rig.runtime(), std::nullopt)));
  EXPECT_EQ(only("/v1/me").body, R"({"locale":null})");
  // Without this reset the next only() would find two requests for the same path.
  rig.cloud().reset();
  ASSERT_TRUE(run(sessions->set_locale(rig.runtime(), std::string())));
  EXPECT_EQ(only("/v1/me").body, R"({"locale":""})");
  ASSERT_TRUE(run(sessions->set_locale(rig.runtime(), std::string("fr-CA"))));

  auto me = run(sessions->fetch_me(rig.runtime()));
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ(me->user.locale, "fr-CA");
  EXPECT_EQ(me->user.id, kCloudAccount);
  // Two PATCH requests and the GET are on record for this path by now, so the last one is taken
  // instead of calling only().
  const auto get = rig.requests("/v1/me").back();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(bearer_of(get), "Bearer " + access_token());
  EXPECT_TRUE(get.body.empty());
  // The ASSERT inside the lambda returns from the lambda alone, which is enough to keep the next
  // line from dereferencing an absent session.
  sessions->with_state([](const session::SessionState& st) {
    ASSERT_TRUE(st.session);
    EXPECT_EQ(st.session->principal_user_id, kCloudAccount);
  });
}

TEST_F(AccountCloud, ProfileOfAnotherAccountThanTheGrantsIsRefusedAndWritesNothing) {
  // The reply is a complete, readable profile that differs in its user id, so the refusal comes
  // from comparing accounts and not from a parse fault.
  rig.cloud().script("GET", "/v1/me",
                     {json::Value{{"json",
                                   {{"user",
                                     {{"id", "1b6f1c6e-3c1d-4a57-9d1e-2f5a7b9c1d2e"},
                                      {"email", "other@example.com"},
                                      {"email_verified", true},
                                      {"totp_enabled", false},
                                      {"created_at", "c"}}},
                                    {"device", json::read_value(kDevice).value()}}}}});
  auto me = run(sessions->fetch_me(rig.runtime()));
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().code, "auth.native.unavailable");
  // The scripted reply sets no status of its own, so this 503 is made on the client's side and not
  // passed on from the cloud.
  EXPECT_EQ(me.error().status, 503);
  sessions->with_state([](const session::SessionState& st) { EXPECT_EQ(st.session->email, "user@example.com"); });
}

TEST_F(AccountCloud, BodiesTrimUnicodeWhiteSpaceAroundCodesAndAddressesButNeverTouchPasswords) {
  // The UTF-8 forms of U+00A0, U+3000 and U+2028. A trim that knows only ASCII white space would
  // leave them in place.
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", line_sep = "\xE2\x80\xA8";
  const auto client = sessions->cloud();

  ASSERT_TRUE(run(sessions->totp_setup(rig.runtime())));
  EXPECT_EQ(only("/v1/auth/2fa/setup").body, "{}");
  // A no-break space in front and a newline behind are both cut, so the body carries just
  // "123456".
  auto confirmed = run(sessions->confirm_totp(rig.runtime(), nbsp + "123456\n"));
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_TRUE(confirmed->enabled);
  EXPECT_EQ(confirmed->recovery_codes.size(), 8u);
  EXPECT_EQ(only("/v1/auth/2fa/confirm").body, R"({"code":"123456"})");

  ASSERT_TRUE(run(sessions->disable_totp(rig.runtime(), common::SecretString("  pass word\t"), ideographic + "654321 ")));
  const auto disable = only("/v1/auth/2fa/disable");
  // The password keeps its two leading spaces and its tab, which JSON writes as \t, while the code
  // sent beside it is trimmed.
  EXPECT_EQ(disable.body, "{\"password\":\"  pass word\\t\",\"totp\":\"654321\"}");
  EXPECT_EQ(bearer_of(disable), "Bearer " + access_token());

  // The password routes send no token at all.
  ASSERT_TRUE(cloud::forgot_password(*client, " \t" + line_sep));
  EXPECT_EQ(only("/v1/auth/password/forgot").body, R"({"email":""})");
  EXPECT_EQ(bearer_of(only("/v1/auth/password/forgot")), "<none>");
  // Address and code are trimmed and the new password is not. The body's members are in
  // alphabetical order, not in the order of the arguments.
  ASSERT_TRUE(cloud::reset_password(*client, " a@b.c ", "\n 42 ", " new pass "));
  EXPECT_EQ(only("/v1/auth/password/reset").body, R"({"code":"42","email":"a@b.c","new_password":" new pass "})");

  auto signed_up = run(sessions->signup(rig.runtime(), nbsp + "new@example.com\n", common::SecretString(" p "),
                                        common::SecretString(" t ")));
  ASSERT_TRUE(signed_up) << signed_up.error().message;
  EXPECT_TRUE(signed_up->verify_required);
  const auto signup = only("/v1/auth/signup");
  // Sign-up carries no token even though this fixture already has an account signed in.
  EXPECT_EQ(bearer_of(signup), "<none>");
  auto device = sessions->require_saved_device_id();
  ASSERT_TRUE(device);
  // The device part is built with the program's own writer, so this line checks where it is placed
  // and that it belongs to the saved device, not what it contains.
  EXPECT_EQ(signup.body, R"({"email":"new@example.com","password":" p ","turnstile_token":" t ","device":)" +
                             std::string(cloud::registration_json(*device).view()) + "}");
  // Since the expected text above comes from that same writer, this member is looked for
  // separately; its loss would otherwise change both sides alike and go unseen.
  EXPECT_NE(signup.body.find(R"("kx_guard":true)"), std::string::npos);
}

TEST_F(AccountCloud, ReplyFaultsBecomeInvalidResponseOrTheFallbackWithTheReplysStatus) {
  // Two answers used up in order by the two calls below: valid JSON followed by a stray "x", then
  // an error whose body is not JSON at all.
  rig.cloud().script("POST", "/v1/auth/2fa/setup",
                     {json::Value{{"body", R"({"secret":"s","otpauth_url":"u"} x)"}},
                      json::Value{{"status", 500}, {"body", "<html>"}}});
  auto bad = run(sessions->totp_setup(rig.runtime()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalid_response");
  // The error keeps the status of the reply, so a 200 with an unreadable body is still reported as
  // 200.
  EXPECT_EQ(bad.error().status, 200);
  EXPECT_TRUE(bad.error().message.starts_with("/v1/auth/2fa/setup: response is not the expected JSON ("));
  auto failed = run(sessions->totp_setup(rig.runtime()));
  ASSERT_FALSE(failed);
  // With no JSON in the body to supply an error code, the code is built from the status: 500 gives
  // "http_500".
  EXPECT_EQ(failed.error().code, "http_500");
  EXPECT_EQ(failed.error().message, "/v1/auth/2fa/setup answered 500");

  // A removal succeeds on any 2xx whatever its body; set_locale needs a whole User.
  const std::string other(26, 'Q');
  rig.cloud().script("DELETE", "/v1/devices/" + other, {json::Value{{"status", 200}, {"body", "not json"}}});
  EXPECT_TRUE(run(sessions->remove_device(rig.runtime(), other, std::nullopt)));
  // A user with only an id lacks required members, so the call fails although the cloud answered
  // with success.
  rig.cloud().script("PATCH", "/v1/me", {json::Value{{"json", {{"id", "u"}}}}});
  auto locale = run(sessions->set_locale(rig.runtime(), std::string("de")));
  ASSERT_FALSE(locale);
  EXPECT_EQ(locale.error().code, "invalid_response");
}

TEST_F(AccountCloud, DeviceListAndRemovalWithTheAccountsTokenOrAManagementToken) {
  const std::string other = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // A second device under different keys gives the test something to remove without touching the
  // device it runs as.
  rig.cloud().register_device(cloud::testing::test_keys(2), other, "install-2");
  auto listed = run(sessions->list_devices(rig.runtime()));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->max_devices, 5);
  EXPECT_EQ(std::count_if(listed->devices.begin(), listed->devices.end(),
                          [&](const cloud::Device& d) { return d.device_id == other; }),
            1);

  // With nullopt in place of a management token the request carries the account's own access
  // token.
  ASSERT_TRUE(run(sessions->remove_device(rig.runtime(), other, std::nullopt)));
  const auto removal = only("/v1/devices/" + other);
  EXPECT_EQ(removal.method, "DELETE");
  // The id is all upper-case letters, so encoding changes nothing and the target is the plain
  // path.
  EXPECT_EQ(removal.target, "/v1/devices/" + other);
  EXPECT_EQ(bearer_of(removal), "Bearer " + access_token());
  listed = run(sessions->list_devices(rig.runtime()));
  ASSERT_TRUE(listed);
  for (const auto& d : listed->devices) EXPECT_NE(d.device_id, other);

  // A management token is used as given and the session is never asked: with nobody signed in
  // the removal still goes out, and the daemon-session code comes back unchanged.
  CloudRig signed_out;
  auto nobody = signed_out.open();
  signed_out.cloud().script("DELETE", "/v1/devices/" + other,
                            {json::Value{{"status", 409},
                                         {"json", {{"error", "workspace.daemon_session_missing"}, {"message", "m"}}}}});
  // The frame gets an empty repair function here. The 409 carries the very code that would set off
  // a repair, yet it has to come back as the result.
  auto done = signed_out.run(app::in_account_frame<void>(
      *nobody,
      [&] { return nobody->remove_device(signed_out.runtime(), other, common::SecretString("manage-1")); },
      app::RepairUnderHold{}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "workspace.daemon_session_missing");
  auto sent = signed_out.requests("/v1/devices/" + other);
  // One request only: without a repair there is no second try.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header_values("authorization"), std::vector<std::string>{"Bearer manage-1"});
  // The free function takes the token directly, so it works on a store where nobody is signed in.
  auto listing = cloud::list_devices(*nobody->cloud(), common::SecretString("manage-2"));
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(signed_out.requests("/v1/devices").back().header_values("authorization"),
            std::vector<std::string>{"Bearer manage-2"});
  // Without one, a signed-out store answers with its own refusal and sends nothing.
  signed_out.cloud().reset();
  EXPECT_FALSE(signed_out.run(nobody->list_devices(signed_out.runtime())));
  EXPECT_TRUE(signed_out.cloud().requests().empty());
}

// The 409 answer that sets off the frame's repair. The code is a parameter so that a near miss can
// be sent in the same shape.
json::Value missing_session(std::string_view code = "workspace.daemon_session_missing") {
  return json::Value{{"status", 409}, {"json", {{"error", code}, {"message", "the daemon has no session"}}}};
}

// Each row scripts the cloud's answers and then counts repairs and requests, because the result
// alone would not show a repair that ran without need or a retry too many.
TEST_F(AccountCloud, FrameRepairsOnceAndRetriesOnceOnExactlyTheDaemonSessionCode) {
  struct Case {
    const char* name;
    // Rows end with a good answer even where it must not be reached. In the second row a third
    // attempt would succeed and give an empty code, so one retry too many shows up in the result
    // as well as in the count.
    std::vector<json::Value> answers;  // of POST /v1/auth/2fa/setup
    bool repair_fails;
    std::string code;  // of the result; empty: success
    int repairs;
    std::size_t requests;
  };
  const json::Value ok{{"json", {{"secret", "S"}, {"otpauth_url", "u"}}}};
  const std::vector<Case> cases = {
      {"repaired then answered", {missing_session(), ok}, false, "", 1, 2},
      {"the same code again is the result", {missing_session(), missing_session(), ok}, false,
       "workspace.daemon_session_missing", 1, 2},
      {"a failed repair replaces the first error", {missing_session(), ok}, true, "repair.failed", 1, 1},
      {"a code that only begins alike is no trigger", {missing_session("workspace.daemon_session_missing_x"), ok}, false,
       "workspace.daemon_session_missing_x", 0, 1},
      {"another failure at once", {json::Value{{"status", 401}, {"json", {{"error", "auth.expired"}}}}, ok}, false,
       "auth.expired", 0, 1},
  };
  for (const auto& c : cases) {
    // Clears the record so that the request count of each row starts from zero.
    rig.cloud().reset();
    rig.cloud().script("POST", "/v1/auth/2fa/setup", json::Value(c.answers));
    int repairs = 0;
    bool held_during_repair = false;
    // The lambdas capture locals by reference, and the repair is a coroutine. That holds because
    // run() finishes the whole frame before this statement ends.
    auto result = run(app::in_account_frame<cloud::TotpSetupReply>(
        *sessions, [&] { return sessions->totp_setup(rig.runtime()); },
        [&](const session::LockHold& hold) -> boost::asio::awaitable<std::expected<void, CommandError>> {
          ++repairs;
          // Three facts in one: the hold passed in belongs to this very lock, the lock cannot be
          // taken a second time, and the refresh gate can. What the gate's try_lock returns is a
          // temporary, so the probe does not keep the gate.
          held_during_repair = hold.holds(sessions->handover_lock()) && !sessions->handover_lock().try_lock() &&
                               sessions->refresh_gate().try_lock().has_value();
          // A failed repair ends the frame with its own error and no retry, hence one request in
          // that row.
          if (c.repair_fails) co_return std::unexpected(CommandError{"repair.failed", "no", 0, std::nullopt});
          co_return std::expected<void, CommandError>{};
        }));
    // Success is mapped to the empty code, so one comparison covers both outcomes.
    EXPECT_EQ(result ? std::string() : result.error().code, c.code) << c.name;
    EXPECT_EQ(repairs, c.repairs) << c.name;
    EXPECT_EQ(rig.requests("/v1/auth/2fa/setup").size(), c.requests) << c.name;
    // The repair runs with the hand-over lock held by the frame and the refresh gate free.
    if (c.repairs) {
      EXPECT_TRUE(held_during_repair) << c.name;
    }
    // The frame must let go of the lock on each way out: success, a repeated error, a failed
    // repair, or no repair at all.
    EXPECT_TRUE(sessions->handover_lock().try_lock().has_value()) << c.name;
  }
}

// The program's repair under the frame's hold: the guarded reconciliation and a hand-over step,
// both real, against the daemon stand-in while the frame holds the single-permit lock; a repair
// that took the lock again would never finish (the rig gives up and fails the test).
TEST(AccountRepair, RepairUnderTheFramesHoldRunsAHandOverStepWithoutWaitingOnItself) {
  handover::testing::HandoverRig rig("account-repair");
  rig.put_session(handover::testing::password_session());
  auto& sessions = rig.open();
  auto identity = sessions.device_id();
  ASSERT_TRUE(identity) << identity.error();
  handover::Context ctx = rig.context();
  // The real guarded reconciliation: the daemon adopts a replacement session for the workspace.
  std::atomic<int> reconciled{0};
  // Counts the call and passes it on to the free function of the same name; the namespace in front
  // keeps it from calling itself. The lambda is stored inside the context it refers to, so ctx
  // must stay where it is while the repair runs.
  ctx.run_boxed_handover_steps = [&]() -> boost::asio::awaitable<std::expected<void, CommandError>> {
    ++reconciled;
    co_return co_await handover::run_boxed_handover_steps(ctx);
  };
  rig.cloud().cloud().script("GET", "/v1/me", {missing_session()});

  auto me = rig.run(app::in_account_frame<cloud::MeReply>(
      sessions, [&] { return sessions.fetch_me(*ctx.runtime); },
      [&ctx](const session::LockHold& hold) { return app::recover_daemon_session(ctx, hold); }));
  ASSERT_TRUE(me) << me.error().code << ": " << me.error().message;
  EXPECT_EQ(reconciled.load(), 1);
  // The first request met the 409 and the second is the frame's retry.
  EXPECT_EQ(rig.cloud_requests("/v1/me").size(), 2u);
  // The repair reached the daemon: a session was minted for it and the daemon holds one now.
  EXPECT_GE(rig.cloud_requests("/v1/auth/sessions").size(), 1u);
  EXPECT_EQ(rig.daemon_session()["signed_in"], true) << rig.daemon_session().dump();

  // Handed no hold of the hand-over lock, the repair refuses instead of taking it.
  auto unheld = rig.run([&]() -> boost::asio::awaitable<std::expected<void, CommandError>> {
    // The refresh gate yields the same LockHold type, so the compiler accepts it as the argument.
    // The repair has to check at run time which lock the hold belongs to.
    session::LockHold gate = co_await sessions.refresh_gate().lock();
    co_return co_await app::recover_daemon_session(ctx, gate);
  }());
  ASSERT_FALSE(unheld);
  EXPECT_EQ(unheld.error().code, "internal");
  // Still one: the refusal came before the reconciliation was started.
  EXPECT_EQ(reconciled.load(), 1);
}

}  // namespace
}  // namespace zelk::desktop
