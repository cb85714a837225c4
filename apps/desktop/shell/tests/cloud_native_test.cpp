// Signed native requests over TLS to the cloud stand-in, which checks every device proof against
// the registered key: the proof and headers as sent, what is refused before sending, each reply
// refusal by a table of scripted answers, and the sign-in transaction operations with their
// checks against the request and this device.
#include <gtest/gtest.h>

#include "cloud/transport_ops.hpp"
#include "cloud_support.hpp"
#include "zelk/common/clock.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::cloud {
namespace {

using testing::CloudStandin;
using testing::kInstallId;
using testing::kVersion;
namespace json = common::json;

constexpr std::string_view kDeviceId = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// One fixed id with several roles: it is the transaction id, and also the rotation, request and
// operation id where a call needs one.
constexpr std::string_view kTransaction = "6a1f0d2e-3b4c-4d5e-8f60-718293a4b5c6";
// The second id fills the roles that must differ from `kTransaction`, such as the grant, account
// and redemption ids. Put in place of the expected id, it also makes a reply that answers some
// other call.
constexpr std::string_view kOther = "0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0";
constexpr std::string_view kCode = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kKey32 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";

// Builds a grant that this device accepts with the default arguments. `audience`, `device_id` and
// `keys` can each be changed alone, so a refusal can be traced to one mismatch; passing other keys
// changes only `sign_pub`.
json::Value grant_value(const device::DeviceKeys& keys, std::string_view audience = "zelk-shell",
                        std::string_view device_id = kDeviceId, std::string_view grant_id = kOther) {
  return json::Value{{"grant_id", grant_id},
                     {"audience", audience},
                     {"account", {{"id", kOther}, {"email", "user@example.com"}}},
                     {"workspace", {{"id", kOther}, {"name", "Personal"}}},
                     {"install_id", kInstallId},
                     {"device_id", device_id},
                     {"sign_pub", testing::b64(keys.verifying_key)},
                     {"access", "h.p.s"},
                     {"refresh", kKey32},
                     {"access_expires_at", "2030-01-01T00:00:00.000Z"},
                     {"refresh_expires_at", "2030-02-01T00:00:00.000Z"}};
}

// Takes a JSON value, which suits replies that are well formed. Replies with doubled keys,
// trailing text or no JSON at all need `raw_reply`, because a value cannot express them.
json::Value reply(int status, const json::Value& body, json::Value headers = json::Value::array()) {
  return json::Value{{"status", status}, {"json", body}, {"headers", std::move(headers)}};
}
json::Value raw_reply(int status, std::string body, json::Value headers = json::Value::array()) {
  return json::Value{{"status", status}, {"body", std::move(body)}, {"headers", std::move(headers)}};
}
json::Value header(std::string_view name, std::string_view value) { return json::Value::array({name, value}); }

// The last argument becomes the rotation id. The cloud's reply must repeat it, and it is also sent
// as the idempotency key.
NativeRefreshRequest refresh_request() {
  return testing::refresh_request(kOther, kInstallId, kDeviceId, kKey32, kTransaction);
}

NativePollRequest poll_request() {
  return NativePollRequest{std::string(kTransaction), std::string(kInstallId), std::string(kDeviceId),
                           common::SecretString(kCode)};
}

struct CloudNative : ::testing::Test {
  CloudStandin standin;
  device::DeviceKeys keys = testing::test_keys();
  std::shared_ptr<const CloudClient> client = standin.client();
  CloudNative() { standin.register_device(keys); }
};

TEST_F(CloudNative, RefreshIsSignedOverTheExactBodyAndVerifiedByTheCloud) {
  // The request is kept in a variable so that the same object can be compared with the recorded
  // body and then signed again by another device.
  const auto request = refresh_request();
  auto answered = native_refresh(*client, request, keys);
  ASSERT_TRUE(answered) << to_string(answered.error());
  EXPECT_EQ(answered->rotation_id, kTransaction);
  EXPECT_EQ(answered->grant.grant_id, kOther);

  const auto sent = standin.only_request();
  EXPECT_EQ(sent.proof, "valid");
  EXPECT_EQ(sent.body, request.body().view());
  EXPECT_EQ(sent.header_values("idempotency-key"), std::vector<std::string>{std::string(kTransaction)});
  EXPECT_EQ(sent.header_values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(sent.header_values("accept"), std::vector<std::string>{"application/json"});
  // The refresh token is in the body and the proof is in its own header, so this call has no
  // bearer.
  EXPECT_TRUE(sent.header_values("authorization").empty());
  const auto proof = sent.header_values("x-zelk-device-proof");
  ASSERT_EQ(proof.size(), 1u);
  // v1.{time}.{nonce}.{86 characters of unpadded base64url}
  const auto& p = proof[0];
  ASSERT_TRUE(p.starts_with("v1."));
  // The search starts at index 3, behind "v1.", and finds the dot that ends the time. With a
  // ten-digit time that dot is at 13, the nonce starts at 14 and takes 36 characters, and the
  // signature starts at 14 + 37 = 51. The 86 characters checked below are what 64 bytes need in
  // unpadded base64url.
  const auto nonce_at = p.find('.', 3) + 1;
  EXPECT_TRUE(common::is_uuid_v4_text(p.substr(nonce_at, 36))) << p;
  EXPECT_EQ(p.size() - (nonce_at + 37), 86u);
  // The text the cloud verified: eight lines, the last line feed at its very end.
  EXPECT_EQ(std::count(sent.proof_text.begin(), sent.proof_text.end(), '\n'), 8);
  EXPECT_TRUE(sent.proof_text.ends_with('\n'));
  // A line is stored only when its line feed is met, so text after the last line feed would be
  // lost. The two checks above rule that out, and they also guarantee that the indexes used below
  // exist.
  std::vector<std::string> lines;
  std::string line;
  for (char c : sent.proof_text) {
    // `std::exchange` hands the finished line over and leaves an empty one behind for the next
    // characters.
    if (c == '\n') lines.push_back(std::exchange(line, {}));
    else line += c;
  }
  EXPECT_EQ(lines[0], "zelk-native-auth-request/v1");
  EXPECT_EQ(lines[1], kDeviceId);
  EXPECT_EQ(lines[2], kInstallId);
  EXPECT_EQ(lines[3], "POST");
  EXPECT_EQ(lines[4], "/v1/auth/native/refresh");
  EXPECT_EQ(lines[5], common::sha256_hex(common::byte_view(sent.body)));

  // Another device's key makes the same request fail the cloud's check.
  const auto stranger = testing::test_keys(2);
  auto refused = native_refresh(*client, request, stranger);
  ASSERT_FALSE(refused);
  // The refusal comes from a well-formed cloud reply, so the error has the kind Cloud and its
  // `cloud` part is filled in and may be read.
  EXPECT_EQ(refused.error().kind, NativeCallError::Kind::Cloud);
  EXPECT_EQ(refused.error().cloud->code, NativeErrorCode::invalid_proof);
  EXPECT_EQ(standin.requests().back().proof, "invalid");
}

TEST_F(CloudNative, RefreshReplyMustAnswerThisRotation) {
  // Puts a grant under a chosen rotation id. All of these replies have status 200, so only their
  // content can make them fail.
  auto body = [&](std::string_view rotation, const json::Value& grant) {
    return reply(200, json::Value{{"rotation_id", rotation}, {"grant", grant}});
  };
  // A correct reply with one member too many. The plain refresh call ignores unknown members, but
  // this signed one refuses them.
  auto extra = json::Value{{"rotation_id", kTransaction}, {"grant", grant_value(keys)}, {"x", 1}};
  // The refusals in order: another rotation, a grant for another device's key, a grant for the
  // daemon instead of the shell, an unknown member, and an empty 204.
  standin.script("POST", "/v1/auth/native/refresh",
                 {body(kOther, grant_value(keys)), body(kTransaction, grant_value(testing::test_keys(2))),
                  body(kTransaction, grant_value(keys, "zelk-daemon")), reply(200, extra),
                  raw_reply(204, "")});
  // A 204 is a success in HTTP but not the success this operation expects, so it counts as a bad
  // reply and keeps its own status.
  for (std::uint16_t status : {200, 200, 200, 200, 204}) {
    auto res = native_refresh(*client, refresh_request(), keys);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), NativeCallError::bad_reply(status));
  }
}

TEST_F(CloudNative, NothingIsSentWhenTheRequestCannotBeMadeSafely) {
  const auto body = poll_request().body();
  // The proof names a fixed path such as /v1/auth/native/refresh. An origin with a path, query or
  // fragment of its own would make the address differ from what was signed, so such an origin is
  // refused.
  for (std::string suffix : {"/api", "/?q=1", "/#f", ""}) {
    auto odd = standin.client(std::chrono::seconds(15), standin.origin() + suffix);
    // The empty suffix is the control case: the same call with a bare origin must succeed. It is
    // the first of the two requests counted at the end.
    if (suffix.empty()) {
      // A bare origin, and one with only "/", work.
      EXPECT_TRUE(send_native(*odd, NativeOp::poll, kDeviceId, kInstallId, body, std::nullopt, keys));
      continue;
    }
    EXPECT_EQ(send_native(*odd, NativeOp::poll, kDeviceId, kInstallId, body, std::nullopt, keys).error(),
              NativeCallError::not_sent())
        << suffix;
  }
  auto with_user = standin.client(std::chrono::seconds(15), "https://user@127.0.0.1:" + std::to_string(standin.port()));
  EXPECT_EQ(send_native(*with_user, NativeOp::poll, kDeviceId, kInstallId, body, std::nullopt, keys).error(),
            NativeCallError::not_sent());
  // The permission for plain http is given here, but it covers loopback hosts only. The next
  // client has the opposite fault: a loopback host without the permission.
  auto plain = CloudClient::create("http://cloud.example.invalid", kVersion, standin.http(), true);
  EXPECT_EQ(send_native(*plain, NativeOp::poll, kDeviceId, kInstallId, body, std::nullopt, keys).error(),
            NativeCallError::not_sent());
  auto no_loopback = CloudClient::create("http://127.0.0.1:9", kVersion, standin.http(), false);
  EXPECT_EQ(send_native(*no_loopback, NativeOp::poll, kDeviceId, kInstallId, body, std::nullopt, keys).error(),
            NativeCallError::not_sent());

  // A body of exactly 16384 bytes goes out; one byte more does not.
  auto sized = [](std::size_t n) { return common::SecretString("\"" + std::string(n - 2, 'x') + "\""); };
  // The answer is scripted because the oversized text is no real poll request. The test is only
  // about whether the body leaves the client.
  standin.script("POST", "/v1/auth/native/poll", {reply(200, json::Value::object())});
  EXPECT_TRUE(send_native(*client, NativeOp::poll, kDeviceId, kInstallId, sized(kNativeBodyCap), std::nullopt, keys));
  EXPECT_EQ(send_native(*client, NativeOp::poll, kDeviceId, kInstallId, sized(kNativeBodyCap + 1), std::nullopt, keys)
                .error(),
            NativeCallError::not_sent());

  // No random nonce, or a clock before 1970: no proof, nothing sent.
  auto broke = std::make_shared<CloudClient>(*client);
  // The random source fails at the first draw, so no nonce can be made. Sending a proof with a
  // fixed or empty nonce instead would be wrong, and the call must stop.
  auto random = common::ScriptedRandom::failing_after(0);
  broke->random = &random;
  EXPECT_EQ(send_native(*broke, NativeOp::poll, kDeviceId, kInstallId, body, std::nullopt, keys).error(),
            NativeCallError::not_sent());
  // Five seconds before the epoch, where the time in seconds is negative.
  common::ManualClock before(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  auto early = std::make_shared<CloudClient>(*client);
  early->clock = &before.wall();
  EXPECT_FALSE(new_proof_nonce(*early));
  // The two requests are the one from the bare origin and the one with the body of exactly 16384
  // bytes. Every refused call above would raise this number if it had reached the network.
  EXPECT_EQ(standin.requests().size(), 2u);
}

TEST_F(CloudNative, RepliesReadOrRefusedByTheirStatusHeadersAndBody) {
  // A null `details` means that the member is left out of the envelope, not that it is sent as
  // null.
  auto envelope = [](std::string_view code, std::string message, json::Value details = nullptr) {
    json::Value v{{"error", code}, {"message", std::move(message)}};
    if (!details.is_null()) v["details"] = std::move(details);
    return v;
  };
  // 240 characters of two bytes each, 480 bytes in all. The table accepts this message and refuses
  // 241 plain letters, so the limit counts characters and not bytes.
  std::string multibyte;
  for (int i = 0; i < 240; ++i) multibyte += "\u00E9";
  // An empty optional stands for success, so the table can hold good and refused replies in one
  // column.
  auto ok = std::optional<NativeCallError>{};
  // Builds the error for a well-formed refusal by the cloud. The status appears twice because both
  // the call error and its cloud part carry it, and the comparison covers both.
  auto cloud = [](NativeErrorCode code, std::uint16_t status, std::optional<std::uint32_t> retry = std::nullopt,
                  std::optional<std::string> fingerprint = std::nullopt) {
    return std::optional<NativeCallError>(
        NativeCallError{NativeCallError::Kind::Cloud, status, NativeCloudError{code, status, retry, fingerprint}});
  };
  auto bad = [](std::uint16_t s) { return std::optional<NativeCallError>(NativeCallError::bad_reply(s)); };
  // Nested arrays, opened and closed the same number of times, so both texts are well-formed JSON.
  // 127 levels are accepted and 128 are not, and only the depth can be the reason.
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  auto sized = [](std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };
  const std::string fp(64, 'a');
  struct Case {
    std::string name;
    json::Value answer;
    std::optional<NativeCallError> expected;
  };
  // A refused reply is sorted by what is wrong with it. A known status with an unfit body or
  // headers is a bad reply, while 418 and 500 are bad statuses. For slow_down, header and details
  // must both be there and agree: 30 with 30 passes, but "030", a doubled header, 0 and 86401 do
  // not. An unfit fingerprint does not spoil the error; it comes back as an empty string, which
  // stays distinct from no fingerprint at all.
  const std::vector<Case> cases = {
      {"plain object", reply(200, json::Value{{"status", "pending"}}), ok},
      {"duplicate key at depth", raw_reply(200, R"({"a":{"b":[{"c":1,"c":2}]}})"), bad(200)},
      {"trailing text", raw_reply(200, R"({"a":1} x)"), bad(200)},
      {"white space after", raw_reply(200, "{\"a\":1} \r\n\t"), ok},
      {"127 levels", raw_reply(200, deep127), ok},
      {"128 levels", raw_reply(200, deep128), bad(200)},
      {"empty body", raw_reply(200, ""), bad(200)},
      {"65536 bytes", raw_reply(200, sized(kReplyCap)), ok},
      {"65537 bytes announced", raw_reply(200, sized(kReplyCap + 1)), bad(200)},
      {"chunked past the cap", json::Value{{"status", 200}, {"body", sized(kReplyCap + 9000)}, {"chunked", true}},
       bad(200)},
      {"chunked within the cap", json::Value{{"status", 200}, {"body", sized(20000)}, {"chunked", true}}, ok},
      {"conforming 404", reply(404, envelope("auth.native.not_found", "No such transaction.")),
       cloud(NativeErrorCode::not_found, 404)},
      {"HTML 404", raw_reply(404, "<html>not here</html>", json::Value::array({header("content-type", "text/html")})),
       bad(404)},
      {"teapot", raw_reply(418, ""), std::optional<NativeCallError>(NativeCallError::bad_status(418))},
      {"server error", raw_reply(500, "{}"), std::optional<NativeCallError>(NativeCallError::bad_status(500))},
      {"redirect", raw_reply(302, "", json::Value::array({header("location", "https://127.0.0.1:1/x")})), bad(302)},
      {"slow down", reply(429, envelope("auth.native.slow_down", "Slow down.", {{"retry_after_s", 30}}),
                          json::Value::array({header("Retry-After", "30")})),
       cloud(NativeErrorCode::slow_down, 429, 30)},
      {"retry header 030", reply(429, envelope("auth.native.slow_down", "Slow down.", {{"retry_after_s", 30}}),
                                 json::Value::array({header("Retry-After", "030")})),
       bad(429)},
      {"two retry headers", reply(429, envelope("auth.native.slow_down", "Slow down.", {{"retry_after_s", 30}}),
                                  json::Value::array({header("Retry-After", "30"), header("Retry-After", "30")})),
       bad(429)},
      {"no retry header", reply(429, envelope("auth.native.slow_down", "Slow down.", {{"retry_after_s", 30}})),
       bad(429)},
      {"retry 0", reply(429, envelope("auth.native.slow_down", "Slow down.", {{"retry_after_s", 0}}),
                        json::Value::array({header("Retry-After", "0")})),
       bad(429)},
      {"retry 86401", reply(429, envelope("auth.native.slow_down", "Slow down.", {{"retry_after_s", 86401}}),
                            json::Value::array({header("Retry-After", "86401")})),
       bad(429)},
      {"header without details", reply(429, envelope("auth.native.rate_limited", "Later."),
                                       json::Value::array({header("Retry-After", "5")})),
       bad(429)},
      {"code under the wrong status", reply(403, envelope("auth.native.unauthorized", "No.")), bad(403)},
      {"unknown code", reply(409, envelope("auth.native.other", "No.")), bad(409)},
      {"empty message", reply(409, envelope("auth.native.busy", "")), bad(409)},
      {"241 characters", reply(409, envelope("auth.native.busy", std::string(241, 'm'))), bad(409)},
      {"240 multi-byte characters", reply(409, envelope("auth.native.busy", multibyte)),
       cloud(NativeErrorCode::busy, 409)},
      {"fingerprint kept", reply(409, envelope("device.kx_conflict", "Key.", {{"registered_kx_fingerprint", fp}})),
       cloud(NativeErrorCode::kx_conflict, 409, std::nullopt, fp)},
      {"upper-case fingerprint", reply(409, envelope("device.kx_conflict", "Key.",
                                                     {{"registered_kx_fingerprint", std::string(64, 'A')}})),
       cloud(NativeErrorCode::kx_conflict, 409, std::nullopt, std::string())},
      {"duplicate key in an envelope", raw_reply(409, R"({"error":"auth.native.busy","message":"a","message":"b"})"),
       bad(409)},
      {"reset", json::Value{{"reset", true}}, std::optional<NativeCallError>(NativeCallError::no_reply())},
  };
  // All answers are queued before the first call and used up in order. Each case must therefore
  // send exactly one request; a case that sent none, or tried again, would shift the answers of
  // all cases after it.
  json::Value answers = json::Value::array();
  for (const auto& c : cases) answers.push_back(c.answer);
  standin.script("POST", "/v1/auth/native/poll", answers);
  const auto body = poll_request().body();
  for (const auto& c : cases) {
    auto res = send_native(*client, NativeOp::poll, kDeviceId, kInstallId, body, std::nullopt, keys);
    // The failure text reads `res.error()`, which exists only on failure; GoogleTest evaluates it
    // only when the expectation fails.
    if (!c.expected)
      EXPECT_TRUE(res) << c.name << ": " << to_string(res.error());
    else
      EXPECT_EQ(res ? std::nullopt : std::optional(res.error()), c.expected) << c.name;
  }
  // An answer that comes after the time-out is no reply at all.
  standin.script("POST", "/v1/auth/native/poll",
                 {json::Value{{"status", 200}, {"json", json::Value::object()}, {"delay_ms", 6000}}});
  // The delay of 6000 ms is four times this client's limit of 1500 ms. The late reply would have
  // been a valid one, so the time-out alone causes the error.
  auto impatient = standin.client(std::chrono::milliseconds(1500));
  EXPECT_EQ(send_native(*impatient, NativeOp::poll, kDeviceId, kInstallId, body, std::nullopt, keys).error(),
            NativeCallError::no_reply());
}

TEST_F(CloudNative, SuccessStatusIsTheOperations) {
  // Logout succeeds with 204 and no body. A 200 with a valid JSON object, which is fine for a
  // poll, is refused here, so the accepted status belongs to the operation.
  standin.script("POST", "/v1/auth/native/logout", {raw_reply(200, "{}"), raw_reply(204, "")});
  // A poll body serves here because the replies are scripted and only their status is under test.
  const auto body = poll_request().body();
  EXPECT_EQ(send_native(*client, NativeOp::logout, kDeviceId, kInstallId, body, std::string(kOther), keys).error(),
            NativeCallError::bad_reply(200));
  EXPECT_TRUE(send_native(*client, NativeOp::logout, kDeviceId, kInstallId, body, std::string(kOther), keys));
  // Both requests were signed correctly, so the first call failed because of its reply and not
  // because of its proof.
  for (const auto& sent : standin.requests()) EXPECT_EQ(sent.proof, "valid");
}

// The device part is built from `keys`, and the signing keys passed to `native_create` must match
// it. `expected_account_id` is not set, and the body then shows it as null.
NativeCreateRequest create_request(const device::DeviceKeys& keys) {
  NativeCreateRequest r;
  r.request_id = std::string(kTransaction);
  r.install_id = std::string(kInstallId);
  r.device = testing::this_device(keys);
  r.device_name = "workstation";
  return r;
}

TEST_F(CloudNative, CreateTransaction) {
  auto request = create_request(keys);
  // The final brace is missing so that a reply can be closed as it is or get another member first.
  const std::string created = R"({"transaction_id":")" + std::string(kTransaction) + R"(","transaction_code":")" +
                              std::string(kCode) + R"(","expires_at":"2030-01-01T00:00:00.000Z","user_code":"ABCDE-FGH23")";
  // Swaps the first occurrence of `from` in a good reply, so one value is wrong and all others
  // stay right. `from` must occur in the text: `find` would otherwise give `npos`, and `replace`
  // throws for a position past the end.
  auto with = [&](std::string_view from, std::string_view to, int status = 200) {
    std::string text = created + "}";
    text.replace(text.find(from), from.size(), to);
    return raw_reply(status, text);
  };
  // The second reply has an additional member and is still accepted, unlike the refresh reply. The
  // other four each break one value: a letter O in the user code, a digit 1 in it, a transaction
  // code one character too long, and a time without milliseconds.
  standin.script("POST", "/v1/auth/native/transactions",
                 {raw_reply(200, created + "}"), raw_reply(200, created + R"(,"interval":5})"),
                  with("ABCDE", "ABCDO"), with("ABCDE-FGH23", "ABCD1-FGH23"),
                  with(kCode, std::string(kCode) + "A", 201), with(".000Z", "Z")});
  auto first = native_create(*client, keys, request);  // 201 from the stand-in's own route comes later
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_EQ(first->user_code, "ABCDE-FGH23");
  EXPECT_TRUE(native_create(*client, keys, request));
  // The statuses follow the four broken replies, the third of which was scripted with 201. An
  // accepted status does not excuse an unfit value, and the error reports the status that came.
  for (std::uint16_t status : {200, 200, 201, 200})
    EXPECT_EQ(native_create(*client, keys, request).error(), NativeCallError::bad_reply(status));
  auto answered_201 = native_create(*client, keys, request);
  ASSERT_TRUE(answered_201) << to_string(answered_201.error());

  const auto sent = standin.requests();
  // Two accepted calls, four refused replies and the final 201 make seven.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0].proof, "valid");
  EXPECT_EQ(sent[0].header_values("idempotency-key"), std::vector<std::string>{std::string(kTransaction)});
  // The body is compared as text, so the order of its members is fixed as well.
  // `expected_account_id` is written as null and not left out.
  const std::string expected_body =
      R"({"protocol":"zelk-native-auth/v2","request_id":")" + std::string(kTransaction) + R"(","install_id":")" +
      std::string(kInstallId) + R"(","client":"desktop","device":)" + json::write_document(request.device) +
      R"(,"device_name":"workstation","expected_account_id":null})";
  EXPECT_EQ(sent[0].body, expected_body);

  // Keys in another encoding, or another device's keys: refused before anything is sent.
  auto url_form = create_request(keys);
  // The bytes of the key are the same and only their text form differs from the one `this_device`
  // writes. The client compares before it signs, so the cloud never has to judge the mismatch.
  url_form.device.sign_pub = WirePublicKey(common::base64url_encode(keys.verifying_key));
  EXPECT_EQ(native_create(*client, keys, url_form).error(), NativeCallError::not_sent());
  // Here the request is right and the signing keys are wrong: the body would name one key while
  // the proof was made with another.
  EXPECT_EQ(native_create(*client, testing::test_keys(2), request).error(), NativeCallError::not_sent());
  EXPECT_EQ(standin.requests().size(), 7u);
}

TEST_F(CloudNative, PollTransaction) {
  // `transaction_id` may be absent or null in a poll reply, but if it is there it must be the
  // polled one. `status` is required. The third reply lacks it and the fourth names another
  // transaction, so both are refused.
  standin.script("POST", "/v1/auth/native/poll",
                 {raw_reply(200, R"({"status":"approved"})"), raw_reply(200, R"({"status":"paused","transaction_id":null})"),
                  raw_reply(200, R"({"transaction_id":")" + std::string(kTransaction) + "\"}"),
                  raw_reply(200, R"({"status":"pending","transaction_id":")" + std::string(kOther) + "\"}")});
  auto approved = native_poll(*client, keys, poll_request());
  ASSERT_TRUE(approved) << to_string(approved.error());
  EXPECT_EQ(approved->state(), TransactionStatus::Approved);
  // A status word the client does not know is no error. It reads as Unknown, so the call succeeds
  // and the caller decides what to do.
  EXPECT_EQ(native_poll(*client, keys, poll_request())->state(), TransactionStatus::Unknown);
  EXPECT_EQ(native_poll(*client, keys, poll_request()).error(), NativeCallError::bad_reply(200));
  EXPECT_EQ(native_poll(*client, keys, poll_request()).error(), NativeCallError::bad_reply(200));
  // The stand-in's own answer names the polled transaction.
  EXPECT_TRUE(native_poll(*client, keys, poll_request()));
  for (const auto& sent : standin.requests()) {
    // A poll changes nothing that would need protection against a repeat, and it sends no
    // idempotency key, unlike create and redeem.
    EXPECT_TRUE(sent.header_values("idempotency-key").empty());
    EXPECT_EQ(sent.proof, "valid");
  }
  EXPECT_EQ(standin.requests()[0].body, R"({"transaction_id":")" + std::string(kTransaction) + R"(","install_id":")" +
                                            std::string(kInstallId) + R"(","device_id":")" + std::string(kDeviceId) +
                                            R"(","transaction_code":")" + std::string(kCode) + "\"}");
}

NativeRedeemRequest redeem_request() {
  return NativeRedeemRequest{std::string(kTransaction), std::string(kInstallId), std::string(kDeviceId),
                             common::SecretString(kCode), std::string(kOther)};
}

TEST_F(CloudNative, RedeemTransaction) {
  // The top level repeats the protocol, the transaction and the redemption id. The reply is
  // accepted only if these match the request and the grant inside fits this device.
  auto redeemed = [&](json::Value grant) {
    return json::Value{{"protocol", "zelk-native-auth/v2"}, {"transaction_id", kTransaction},
                       {"redemption_id", kOther},           {"status", "active"},
                       {"grant", std::move(grant)}};
  };
  // Sets one top-level member of a good reply. A name that is not there yet, such as `extra`, is
  // added, which gives the case with an unknown member.
  auto changed = [&](std::string_view key, json::Value value) {
    auto v = redeemed(grant_value(keys));
    v[std::string(key)] = std::move(value);
    return reply(200, v);
  };
  // One good reply, then seven that are each wrong in one point: protocol, status, an unknown
  // member, the grant's audience, its device id, its signing key, and the transaction id.
  standin.script("POST", "/v1/auth/native/redeem",
                 {reply(200, redeemed(grant_value(keys))), changed("protocol", "zelk-native-auth/v1"),
                  changed("status", "pending"), changed("extra", 1),
                  reply(200, redeemed(grant_value(keys, "zelk-daemon"))),
                  reply(200, redeemed(grant_value(keys, "zelk-shell", "ZYXWVUTSRQPONMLKJIHGFEDCBA"))),
                  reply(200, redeemed(grant_value(testing::test_keys(2)))), changed("transaction_id", kOther)});
  auto ok = native_redeem(*client, keys, redeem_request());
  ASSERT_TRUE(ok) << to_string(ok.error());
  EXPECT_EQ(ok->grant.audience, NativeAudience::shell);
  // All seven give the same error, so the index is printed to tell which scripted reply was
  // accepted by mistake.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(native_redeem(*client, keys, redeem_request()).error(), NativeCallError::bad_reply(200)) << i;
  EXPECT_TRUE(native_redeem(*client, keys, redeem_request()));  // the stand-in's own grant
  const auto sent = standin.requests().front();
  // The idempotency key is the redemption id and not the transaction id, so a repeated redemption
  // can be recognised as the same one.
  EXPECT_EQ(sent.header_values("idempotency-key"), std::vector<std::string>{std::string(kOther)});
  EXPECT_TRUE(sent.body.ends_with(R"(,"redemption_id":")" + std::string(kOther) + "\"}"));
}

TEST_F(CloudNative, CancelLegacyAndCurrent) {
  const NativeCancelRequest request{std::string(kTransaction), std::string(kInstallId), std::string(kDeviceId),
                                    common::SecretString(kCode), std::string(kOther)};
  const std::string cancelled = R"({"transaction_id":")" + std::string(kTransaction) + R"(","status":"cancelled")";
  // The first three replies are for `native_cancel` and the last three for `native_cancel_v2`. The
  // older call wants exactly the transaction id and the status "cancelled", so "expired" and an
  // unknown member are refused.
  standin.script("POST", "/v1/auth/native/cancel",
                 {raw_reply(200, cancelled + "}"),
                  raw_reply(200, R"({"transaction_id":")" + std::string(kTransaction) + R"(","status":"expired"})"),
                  raw_reply(200, cancelled + R"(,"x":1})"), raw_reply(200, "{}"),
                  raw_reply(200, R"({"transaction_id":null,"note":"gone"})"),
                  raw_reply(200, R"({"transaction_id":")" + std::string(kOther) + "\"}")});
  EXPECT_TRUE(native_cancel(*client, keys, request));
  EXPECT_EQ(native_cancel(*client, keys, request).error(), NativeCallError::bad_reply(200));
  EXPECT_EQ(native_cancel(*client, keys, request).error(), NativeCallError::bad_reply(200));
  // The newer call also accepts an empty object, a null transaction id and unknown members. It
  // still refuses a reply that names another transaction.
  EXPECT_TRUE(native_cancel_v2(*client, keys, request));
  EXPECT_TRUE(native_cancel_v2(*client, keys, request));
  EXPECT_EQ(native_cancel_v2(*client, keys, request).error(), NativeCallError::bad_reply(200));
  const auto sent = standin.requests().front();
  EXPECT_EQ(sent.header_values("idempotency-key"), std::vector<std::string>{std::string(kOther)});
  EXPECT_EQ(sent.proof, "valid");
}

TEST_F(CloudNative, DaemonGrant) {
  const common::SecretString access("access-token");
  // Only the operation id and the audience vary. The grant belongs to this device each time, so
  // the refusals below come from one of these two.
  auto granted = [&](std::string_view op, std::string_view audience) {
    return reply(200, json::Value{{"op_id", op}, {"grant", grant_value(keys, audience)}});
  };
  // The accepted audience is the reverse of the one for redeem and refresh: here "zelk-daemon"
  // passes and "zelk-shell" is refused. The third reply has the right audience but answers another
  // operation.
  standin.script("POST", "/v1/auth/native/daemon-grant",
                 {granted(kTransaction, "zelk-daemon"), granted(kTransaction, "zelk-shell"),
                  granted(kOther, "zelk-daemon")});
  auto ok = native_daemon_grant(*client, keys, kTransaction, access, kDeviceId, kInstallId);
  ASSERT_TRUE(ok) << to_string(ok.error());
  EXPECT_EQ(ok->grant.audience, NativeAudience::daemon);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(native_daemon_grant(*client, keys, kTransaction, access, kDeviceId, kInstallId).error(),
              NativeCallError::bad_reply(200));
  // A token with a line feed cannot be put in a header. The count of three below shows that this
  // fourth call sent nothing.
  EXPECT_EQ(native_daemon_grant(*client, keys, kTransaction, common::SecretString("tok\nen"), kDeviceId, kInstallId)
                .error(),
            NativeCallError::not_sent());
  const auto sent = standin.requests();
  ASSERT_EQ(sent.size(), 3u);
  // The body holds only the protocol and the operation id. The device and install ids are passed
  // to the call but do not appear here; the signed proof text is where they are named.
  EXPECT_EQ(sent[0].body, R"({"protocol":"zelk-native-auth/v2","op_id":")" + std::string(kTransaction) + "\"}");
  // Besides the proof, this call carries the access token as a bearer, which the refresh call does
  // not.
  EXPECT_EQ(sent[0].header_values("authorization"), std::vector<std::string>{"Bearer access-token"});
  EXPECT_EQ(sent[0].header_values("idempotency-key"), std::vector<std::string>{std::string(kTransaction)});
  EXPECT_EQ(sent[0].proof, "valid");
}

// The transport's operations run the same calls on the blocking pool and hand back their results.
TEST_F(CloudNative, TransportOperationsAwaitTheCloudCalls) {
  webshell::AsyncRuntime runtime(1, 1);
  auto created = runtime.block_on(create_transaction(runtime, client, keys.copy(), create_request(keys)));
  ASSERT_TRUE(created) << to_string(created.error());
  // The id and code come from the create reply, not from the constants, so each later step works
  // on the transaction that was really made. The texts are copied out because the request is moved
  // into the operation while `created` is needed again.
  NativePollRequest poll{std::string(created->transaction_id.view()), std::string(kInstallId), std::string(kDeviceId),
                         common::SecretString(created->transaction_code.view())};
  auto polled = runtime.block_on(poll_transaction(runtime, client, keys.copy(), std::move(poll)));
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->state(), TransactionStatus::Approved);
  NativeRedeemRequest redeem{std::string(created->transaction_id.view()), std::string(kInstallId),
                             std::string(kDeviceId), common::SecretString(created->transaction_code.view()),
                             std::string(kOther)};
  // The redeem call relies on the poll before it having reported the transaction as approved.
  auto redeemed = runtime.block_on(redeem_transaction(runtime, client, keys.copy(), std::move(redeem)));
  ASSERT_TRUE(redeemed) << to_string(redeemed.error());
  NativeCancelRequest cancel{std::string(created->transaction_id.view()), std::string(kInstallId),
                             std::string(kDeviceId), common::SecretString(created->transaction_code.view()),
                             std::string(kOther)};
  EXPECT_TRUE(runtime.block_on(cancel_transaction(runtime, client, keys.copy(), std::move(cancel), true)));
  // Refresh and daemon grant do not depend on the transaction created above and use the fixed ids.
  EXPECT_TRUE(runtime.block_on(refresh_grant(runtime, client, keys.copy(), refresh_request())));
  EXPECT_TRUE(runtime.block_on(daemon_grant(runtime, client, keys.copy(), std::string(kTransaction),
                                            common::SecretString("access"), std::string(kDeviceId),
                                            std::string(kInstallId))));
  for (const auto& sent : standin.requests()) EXPECT_EQ(sent.proof, "valid") << sent.path;
  // One request for each of the six operations: create, poll, redeem, cancel, refresh and daemon
  // grant. A repeated or skipped call would change the number.
  EXPECT_EQ(standin.requests().size(), 6u);
  runtime.shutdown();
}

}  // namespace
}  // namespace zelk::desktop::cloud
