// The plain cloud requests over TLS to the cloud stand-in: the headers and bodies it records, the
// error envelope, the token and registration replies, the time-out, redirects left unfollowed,
// the reply cap and the scheme rule.
#include <gtest/gtest.h>

#include "cloud_support.hpp"
#include "config/build_settings.hpp"

namespace zelk::desktop::cloud {
namespace {

using testing::CloudStandin;
using testing::kVersion;
namespace json = common::json;

// The body goes out as the given text and not as a JSON value, so a script can hold empty, cut or
// malformed replies. `headers` is an array of name and value pairs, and the default sends none of
// its own.
json::Value answer(int status, std::string body, json::Value headers = json::Value::array()) {
  return json::Value{{"status", status}, {"body", std::move(body)}, {"headers", std::move(headers)}};
}

// The origin is given with two extra slashes, and the client must store it without them. Otherwise
// a path such as /v1/unrouted would follow a doubled slash and the recorded path would differ.
TEST(CloudClient, SendJsonHeadersAndBodyAsRecorded) {
  CloudStandin standin;
  auto client = standin.client(std::chrono::seconds(15), standin.origin() + "//");
  EXPECT_EQ(client->origin, standin.origin());
  EXPECT_EQ(client->user_agent, "ZelkDesktop/0.3.21 (linux)");
  const common::SecretString bearer("tok-123");
  const common::SecretString body("{\"locale\":\"de\"}");
  // The body is already JSON text and is handed over as it is. The comparison with `body.view()`
  // below would fail if the client parsed it and wrote it again.
  auto reply = send_json(*client, "PATCH", "/v1/unrouted", &body, &bearer);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 404);  // no such route in the stand-in; any status is a reply
  const auto sent = standin.only_request();
  EXPECT_EQ(sent.method, "PATCH");
  EXPECT_EQ(sent.path, "/v1/unrouted");
  EXPECT_EQ(sent.body, body.view());
  EXPECT_EQ(sent.header_values("authorization"), std::vector<std::string>{"Bearer tok-123"});
  EXPECT_EQ(sent.header_values("accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(sent.header_values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(sent.header_values("user-agent"), std::vector<std::string>{"ZelkDesktop/0.3.21 (linux)"});
}

TEST(CloudClient, InvalidHeaderTextsNeverReachTheNetwork) {
  CloudStandin standin;
  auto client = standin.client();
  // A line feed inside a header value would end that header and start a new one, here a header
  // called Injected. The request must therefore be refused as a whole, not sent with a shortened
  // token.
  const common::SecretString bearer("tok\nInjected: 1");
  auto refused = send_json(*client, "GET", "/v1/me", nullptr, &bearer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "internal");
  EXPECT_EQ(refused.error().message, "bearer token has invalid bytes");
  EXPECT_EQ(refused.error().status, 0);
  EXPECT_TRUE(standin.requests().empty());

  // A user agent with a line feed is replaced by the bare product word; no bearer, no header.
  auto odd = CloudClient::create(standin.origin(), "1\n2", standin.http(), true);
  // Unlike a bad bearer, a bad version does not stop the request. With no body there is also no
  // content-type header, because both optional headers depend on their pointer being set.
  ASSERT_TRUE(send_json(*odd, "GET", "/v1/me", nullptr, nullptr));
  const auto sent = standin.only_request();
  EXPECT_EQ(sent.header_values("user-agent"), std::vector<std::string>{"ZelkDesktop"});
  EXPECT_TRUE(sent.header_values("authorization").empty());
  EXPECT_TRUE(sent.header_values("content-type").empty());
}

TEST(CloudClient, ErrorFromReplyByBodyShape) {
  // `details` is optional around a JSON value so that two cases stay apart: `nullopt` for a reply
  // without the member, and a JSON null for a reply that carries `"details":null`.
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string code;
    std::string message;
    std::optional<json::Value> details;
  };
  // A missing or unusable code becomes http_ and the status, and a missing message becomes the
  // path and the status. In an error object without a string code the message is dropped too, so
  // `{"message":"x"}` gives "/p answered 403". Texts are cut at 128 bytes and then get an
  // ellipsis. With 127 letters and a two-byte é the text has 129 bytes; cutting at 128 would split
  // the é, so 127 letters stay.
  const std::vector<Case> cases = {
      {401, R"({"error":"unauthorized"})", "unauthorized", "/p answered 401", std::nullopt},
      {401, R"({"error":"unauthorized","message":"Sign in again.","details":{"a":[1]}})", "unauthorized",
       "Sign in again.", json::Value{{"a", {1}}}},
      {401, R"({"error":"unauthorized","details":null})", "unauthorized", "/p answered 401", json::Value(nullptr)},
      {403, R"({"error":{"code":"device.limit","message":"Too many devices."}})", "device.limit", "Too many devices.",
       std::nullopt},
      {403, R"({"error":{"message":"x"}})", "http_403", "/p answered 403", std::nullopt},
      {403, R"({"error":{"code":7}})", "http_403", "/p answered 403", std::nullopt},
      {403, R"({"error":7})", "http_403", "/p answered 403", std::nullopt},
      {502, "<html><body>Bad gateway</body></html>", "http_502", "/p answered 502", std::nullopt},
      {500, "", "http_500", "/p answered 500", std::nullopt},
      {500, "[1]", "http_500", "/p answered 500", std::nullopt},
      {400, R"({"error":"bad","message":")" + std::string(128, 'x') + R"("})", "bad", std::string(128, 'x'), std::nullopt},
      {400, R"({"error":"bad","message":")" + std::string(127, 'x') + "\u00e9" + R"("})", "bad",
       std::string(127, 'x') + "\u2026", std::nullopt},
      // The code is cut alike, in either form of the error.
      {400, R"({"error":")" + std::string(128, 'c') + R"("})", std::string(128, 'c'), "/p answered 400", std::nullopt},
      {400, R"({"error":")" + std::string(129, 'c') + R"("})", std::string(128, 'c') + "\u2026", "/p answered 400",
       std::nullopt},
      {400, R"({"error":{"code":")" + std::string(5000, 'c') + R"("}})", std::string(128, 'c') + "\u2026",
       "/p answered 400", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto e = error_from_reply("/p", c.status, c.body);
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.details, c.details) << c.body;
  }
  // The one-line form puts the message first, then the code and the HTTP status in brackets. It
  // also shows that an empty body still names the path that failed.
  EXPECT_EQ(error_from_reply("/v1/auth/refresh", 502, "").text(),
            "/v1/auth/refresh answered 502 (http_502, HTTP 502)");
}

TEST(CloudClient, TokenRequestRepliesReadOrRefused) {
  CloudStandin standin;
  auto client = standin.client();
  // The JSON is well formed but names `access` twice. Taking either the first or the last value
  // would be a guess about which token is meant, so the reply has to be refused.
  const std::string dup = R"({"access":"a","refresh":"r","access":"b"})";
  standin.script("POST", "/v1/auth/refresh",
                 {answer(200, R"({"access":"a1","refresh":"r1","workspace":{"id":1},"access_expires_at":"t"})"),
                  answer(200, ""), answer(200, dup), answer(200, R"({"access":"a","refresh":"r"} x)"),
                  answer(200, R"({"access":"a"})"), answer(502, "<html>down</html>"),
                  answer(401, R"({"error":"auth.expired","message":"Expired."})")});
  auto ok = refresh(*client, "refresh-token", "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->access.view(), "a1");
  EXPECT_EQ(ok->refresh.view(), "r1");
  struct Expect {
    std::string code;
    std::string message_start;
    std::uint16_t status;
  };
  // Only the start of each message is compared, because the reader's own detail follows it. The
  // refusals with status 200 keep that status: the HTTP exchange worked and only the body was
  // unusable. The last two show an error status, where the envelope or its fallback decides the
  // code.
  const std::vector<Expect> refusals = {
      {"invalid_response", "/v1/auth/refresh: response is not the expected JSON (", 200},
      {"invalid_response", "/v1/auth/refresh: response is not the expected JSON (duplicate field `access`", 200},
      {"invalid_response", "/v1/auth/refresh: response is not the expected JSON (trailing characters", 200},
      {"invalid_response", "/v1/auth/refresh: response is not the expected JSON (missing field `refresh`", 200},
      {"http_502", "/v1/auth/refresh answered 502", 502},
      {"auth.expired", "Expired.", 401},
  };
  for (const auto& r : refusals) {
    auto res = refresh(*client, "refresh-token", "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, r.code);
    EXPECT_TRUE(res.error().message.starts_with(r.message_start)) << res.error().message;
    EXPECT_EQ(res.error().status, r.status);
  }
  // All seven calls send the same request, so looking at the first is enough. The refresh token
  // travels in the body, and no bearer header may go with it.
  const auto sent = standin.requests().front();
  EXPECT_EQ(sent.body, R"({"device_id":"ABCDEFGHIJKLMNOPQRSTUVWXYZ","refresh":"refresh-token"})");
  EXPECT_TRUE(sent.header_values("authorization").empty());
}

TEST(CloudClient, PostWithoutContentAndCheckStatus) {
  CloudStandin standin;
  auto client = standin.client();
  standin.script("POST", "/v1/auth/password/forgot",
                 {answer(204, ""), answer(302, "", json::Value::array({json::Value::array({"location", standin.origin() + "/elsewhere"})})),
                  answer(302, R"({"error":"moved","message":"Moved."})"),
                  answer(429, R"({"error":{"code":"rate.limited","message":")" + std::string(200, 'm') + "\u00e9\"}}")});
  const common::SecretString body(R"({"email":"a@b.c"})");
  EXPECT_TRUE(post_json_no_content(*client, "/v1/auth/password/forgot", &body, nullptr));
  // A redirect is returned, not followed.
  auto moved = post_json_no_content(*client, "/v1/auth/password/forgot", &body, nullptr);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, "http_302");
  EXPECT_EQ(moved.error().message, "/v1/auth/password/forgot answered 302");
  // This redirect carries an error envelope, and its code wins over the fallback http_302. The
  // call still fails, since a 302 is not a success whatever its body says.
  EXPECT_EQ(post_json_no_content(*client, "/v1/auth/password/forgot", &body, nullptr).error().code, "moved");
  // The cloud's own message is passed on, cut after 128 bytes.
  auto limited = post_json_no_content(*client, "/v1/auth/password/forgot", &body, nullptr);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, "rate.limited");
  // The scripted message has 200 letters and an é. The cut falls between plain letters here, so
  // exactly 128 of them stay before the ellipsis.
  EXPECT_EQ(limited.error().message, std::string(128, 'm') + "\u2026");
  // A followed redirect would show up here as a request for /elsewhere.
  for (const auto& r : standin.requests()) EXPECT_EQ(r.path, "/v1/auth/password/forgot");
}

TEST(CloudClient, DeviceRegistrationBodyAndReplies) {
  CloudStandin standin;
  auto client = standin.client();
  const auto keys = testing::test_keys();
  // The closing brace is left off on purpose, so that each reply below can end the object at once
  // or add members first.
  const std::string device =
      R"({"device_id":"D","platform":"linux","app_version":"1","first_seen":"f","last_seen":"l")";
  // Eight answers for eight calls: two good ones, four that cannot be read, then the conflict and
  // the HTML page. The unreadable ones are an empty 201, a device without `last_seen`, a null
  // `first_seen` and a doubled `device`. In the second answer the additional members, both inside
  // and outside `device`, have to be ignored.
  standin.script(
      "POST", "/v1/devices",
      {answer(200, R"({"device":)" + device + "}}"),
       answer(200, R"({"device":)" + device + R"(,"free_workspace_id":null,"hw_hash":"h","x":[1]},"extra":{"a":1}})"),
       answer(201, ""), answer(200, R"({"device":{"device_id":"D","platform":"linux","app_version":"1","first_seen":"f"}})"),
       answer(200, R"({"device":{"device_id":"D","platform":"linux","app_version":"1","first_seen":null,"last_seen":"l"}})"),
       answer(200, R"({"device":)" + device + R"(},"device":)" + device + "}}"),
       answer(409, R"({"error":{"code":"device.kx_conflict","message":"Another key is registered."}})"),
       answer(502, "<html>bad gateway</html>")});
  const common::SecretString bearer("access");
  auto plain = register_device(*client, &bearer, testing::this_device(keys, false));
  ASSERT_TRUE(plain) << plain.error().text();
  // Both members are absent from the first reply, and an absent optional member must read as empty
  // instead of failing the whole reply.
  EXPECT_FALSE(plain->device.free_workspace_id);
  EXPECT_FALSE(plain->device.hw_hash);
  // This call differs from the one before in two ways, checked at the end: no bearer, and the last
  // argument true, which adds `kx_guard` to the body.
  auto full = register_device(*client, nullptr, testing::this_device(keys, true));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->device.hw_hash, "h");
  // The four entries are the same because only their number matters: one call for each unreadable
  // answer in the script.
  for (std::string_view expected : {"invalid_response", "invalid_response", "invalid_response", "invalid_response"}) {
    auto res = register_device(*client, &bearer, testing::this_device(keys));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, expected);
    EXPECT_TRUE(res.error().message.starts_with("/v1/devices: response is not the expected JSON (")) << res.error().message;
  }
  // The cloud's own code and message must come through unchanged, so that a caller can tell this
  // conflict from other refusals with status 409.
  auto conflict = register_device(*client, &bearer, testing::this_device(keys));
  EXPECT_EQ(conflict.error().code, "device.kx_conflict");
  EXPECT_EQ(conflict.error().message, "Another key is registered.");
  EXPECT_EQ(conflict.error().status, 409);
  auto html = register_device(*client, &bearer, testing::this_device(keys));
  EXPECT_EQ(html.error().code, "http_502");
  EXPECT_EQ(html.error().message, "/v1/devices answered 502");

  const auto sent = standin.requests();
  // The six members that both bodies share, in the order they are sent, again without the closing
  // brace. The bodies are compared as text, so a change in member order fails the test just like a
  // changed value.
  const std::string six = R"({"device_id":"ABCDEFGHIJKLMNOPQRSTUVWXYZ","sign_pub":")" + testing::b64(keys.verifying_key) +
                          R"(","kx_pub":")" + testing::b64(keys.kx_public) +
                          R"(","hw_hash":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",)"
                          R"("platform":"linux","app_version":"0.3.21")";
  EXPECT_EQ(sent[0].body, six + "}");
  // `kx_guard` is written only when it is set. The first body ends right after `app_version` and
  // does not say `"kx_guard":false`.
  EXPECT_EQ(sent[1].body, six + R"(,"kx_guard":true})");
  EXPECT_EQ(sent[0].header_values("authorization"), std::vector<std::string>{"Bearer access"});
  EXPECT_TRUE(sent[1].header_values("authorization").empty());
}

// Plain replies are capped like native ones: a body past the cap is not read whole, and then
// counts as unreadable.
TEST(CloudClient, PlainRepliesAreCappedBeforeParsing) {
  CloudStandin standin;
  auto client = standin.client();
  const std::string head = R"({"access":"a","refresh":"r","pad":")";
  // Builds a valid token reply of exactly `total` bytes; the 2 stands for the closing quote and
  // brace. `head` has 35 bytes, so a total of 100 gets 63 letters: 35 + 63 + 2 = 100.
  auto padded = [&](std::size_t total) { return head + std::string(total - head.size() - 2, 'x') + "\"}"; };
  // The first reply fills the cap exactly and the second is one byte over. The third is chunked
  // and so announces no length, which means the cap must also hold while the bytes arrive. The
  // last is an error reply whose padding alone is as long as the cap.
  standin.script("POST", "/v1/auth/refresh",
                 {answer(200, padded(kReplyCap)), answer(200, padded(kReplyCap + 1)),
                  json::Value{{"status", 200}, {"body", padded(kReplyCap + 5000)}, {"chunked", true}},
                  answer(403, R"({"error":"device.limit","pad":")" + std::string(kReplyCap, 'x') + "\"}")});
  // A reply exactly as long as the cap is still read, and the unknown `pad` member does not
  // disturb it.
  EXPECT_TRUE(refresh(*client, "r", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  for (int i = 0; i < 2; ++i) {
    auto res = refresh(*client, "r", "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, "invalid_response");
    EXPECT_EQ(res.error().status, 200);
  }
  // The body would have given the code device.limit, but past the cap it is not used. The status
  // is still known, so the fallback code is built from it.
  EXPECT_EQ(refresh(*client, "r", "ABCDEFGHIJKLMNOPQRSTUVWXYZ").error().code, "http_403");
}

// https only; plain http only for a loopback host, and only where the client allows it (test
// builds), so tokens and passwords never travel unencrypted.
TEST(CloudClient, OriginSchemeRule) {
  struct Case {
    std::string url;
    bool loopback_allowed;
    bool accepted;
  };
  // Each http row that is accepted needs both a loopback host and the permission; either one alone
  // is refused. The ftp row shows that a loopback host does not open the door to other schemes.
  const std::vector<Case> cases = {
      {"https://api.example.com", false, true},   {"http://api.example.com", false, false},
      {"http://api.example.com", true, false},    {"http://127.0.0.1:9", true, true},
      {"http://127.0.0.1:9", false, false},       {"http://localhost:9", true, true},
      {"http://[::1]:9", true, true},             {"ftp://127.0.0.1", true, false},
  };
  for (const auto& c : cases) {
    auto parts = net::parse_url(c.url);
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(scheme_allowed(*parts, c.loopback_allowed), c.accepted) << c.url;
  }
  // The password request must fail on the scheme alone. The message names the https rule and not a
  // connection failure, which shows that the refusal is not the result of the host being
  // unreachable.
  auto bare = CloudClient::create("http://api.example.invalid", kVersion, net::ClientOptions{}, false);
  const common::SecretString password(R"({"password":"secret"})");
  auto refused = send_json(*bare, "POST", "/v1/auth/password/reset", &password, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "network");
  EXPECT_EQ(refused.error().message, "http://api.example.invalid: the cloud API address must use https");
  // The production client allows plain loopback only in builds that honour test settings.
  EXPECT_EQ(CloudClient::create("https://api.example.com", kVersion)->allow_plain_loopback, config::build::test_hooks);
  EXPECT_EQ(CloudClient::create("https://api.example.com", kVersion)->http.total_timeout, std::chrono::seconds(15));
}

TEST(CloudClient, TransportFailuresNameTheOrigin) {
  CloudStandin standin;
  // The limit of 1500 ms is well below the scripted delay of 4000 ms. The message gives whole
  // seconds rounded down, so 1500 ms reads as "1 s".
  auto client = standin.client(std::chrono::milliseconds(1500));
  standin.script("GET", "/v1/me", {json::Value{{"status", 200}, {"body", "{}"}, {"delay_ms", 4000}},
                                   json::Value{{"reset", true}}});
  auto slow = send_json(*client, "GET", "/v1/me", nullptr, nullptr);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, "network");
  EXPECT_EQ(slow.error().status, 0);
  EXPECT_EQ(slow.error().message, standin.origin() + ": no answer within 1 s");
  auto reset = send_json(*client, "GET", "/v1/me", nullptr, nullptr);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().code, "network");
  // Only the origin at the start is fixed here; the text after it depends on how the transport
  // reports a reset connection.
  EXPECT_TRUE(reset.error().message.starts_with(standin.origin() + ": ")) << reset.error().message;

  const std::string closed = "https://127.0.0.1:1";
  auto nowhere = CloudClient::create(closed, kVersion, standin.http(), true);
  auto refused = send_json(*nowhere, "GET", "/v1/me", nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, closed + ": connection failed");

  // Without the test CA the stand-in's certificate is not trusted.
  auto untrusted = CloudClient::create(standin.origin(), kVersion, net::ClientOptions{}, true);
  auto tls = send_json(*untrusted, "GET", "/v1/me", nullptr, nullptr);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().code, "network");
}

}  // namespace
}  // namespace zelk::desktop::cloud

namespace zelk::desktop::cloud {
namespace {

// Builds that honour test settings trust the CA bundle that ZELK_TEST_CLOUD_CA names.
TEST(CloudClient, TestBuildsTrustTheNamedCaBundle) {
  // Without the test hooks the variable below would have no effect, so the test stops here instead
  // of failing later with a confusing TLS error.
  ASSERT_TRUE(config::build::test_hooks);
  CloudStandin standin;
  ::setenv("ZELK_TEST_CLOUD_CA", standin.ca_file().c_str(), 1);
  // The variable is read while the client is created. It is removed again before the request is
  // sent, and the request still works because the client keeps the path in its options.
  auto client = CloudClient::create(standin.origin(), kVersion);
  ::unsetenv("ZELK_TEST_CLOUD_CA");
  EXPECT_EQ(client->http.ca_file, standin.ca_file());
  auto reply = send_json(*client, "GET", "/v1/me", nullptr, nullptr);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(standin.requests().size(), 1u);
  // The environment belongs to the whole process. A client made after the variable is gone must
  // not have the bundle, or one test's setting would leak into the next client.
  EXPECT_FALSE(CloudClient::create(standin.origin(), kVersion)->http.ca_file);
}

}  // namespace
}  // namespace zelk::desktop::cloud
