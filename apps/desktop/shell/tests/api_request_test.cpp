// api_request through the program's command handler to the zelkd stand-in: what the daemon
// receives (as the stand-in records it), what is refused before anything is sent, the native-only
// answer, the reply bounds at and past 64 MiB, a daemon that changes mid-request and the
// automation key guard.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/api_request.hpp"
#include "app/commands.hpp"
#include "commands/runtime_checks.hpp"
#include "daemon/paths.hpp"
#include "ownership/acceptance.hpp"
#include "support/command_rig.hpp"
#include "support/scratch.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/text.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop {
namespace {

namespace json = common::json;
using daemon::testing::DaemonRig;
using testing::Answer;
using testing::CommandRig;
using namespace std::chrono_literals;

std::string request_args(const json::Value& req) { return json::dump_compact(json::Value::object({{"req", req}})); }

// The headers the daemon received, names lower-cased, in order.
std::vector<std::pair<std::string, std::string>> headers_of(const json::Value& recorded) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : recorded["headers"]) {
    std::string name = h[0].get<std::string>();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(name, h[1].get<std::string>());
  }
  return out;
}

std::vector<std::string> values_of(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (n == name) out.push_back(v);
  return out;
}

TEST(DaemonUrl, OnlyAPlainHttpLoopbackOriginIsABase) {
  const std::string refused = "daemon endpoint must be a plain HTTP loopback origin";
  struct Case {
    std::string base;
    std::string outcome;  // the URL, or the refusal
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:27100", "http://127.0.0.1:27100/v1/x?a+b=x%26y"},
           {"http://127.0.0.1:27100///", "http://127.0.0.1:27100/v1/x?a+b=x%26y"},
           {"http://[::1]:27101", "http://[::1]:27101/v1/x?a+b=x%26y"},
           {"http://LOCALHOST:27100", "http://localhost:27100/v1/x?a+b=x%26y"},
           {"https://127.0.0.1:27100", refused},
           {"http://10.0.0.1:27100", refused},
           {"http://user@127.0.0.1:27100", refused},
           {"http://127.0.0.1:27100/api", refused},
           {"http://example.com:27100", refused},
           {"not a url", "invalid daemon URL: relative URL without a base"},
       }) {
    auto url = api::daemon_url(c.base, "/v1/x", api::Pairs{{"a b", "x&y"}});
    EXPECT_EQ(url ? url->url : url.error(), c.outcome) << c.base;
  }
  EXPECT_EQ(api::daemon_url("http://127.0.0.1:1", "/v1/x", api::Pairs{})->target, "/v1/x");
  EXPECT_EQ(api::decode_path("/v1//team/./folders/").value(), "/v1/team/folders");
}

class ApiRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new DaemonRig("api-request");
    daemon_->control(R"({"echo":true})");
    ASSERT_EQ(daemon_->start().state, daemon::DaemonState::Running);
    rig_ = new CommandRig(*daemon_);
  }
  static void TearDownTestSuite() {
    delete rig_;
    daemon_->stop();
    delete daemon_;
  }
  // Scripted replies by route, on top of the echo.
  static void script(const std::string& replies) { daemon_->control(R"({"echo":true,"replies":)" + replies + "}"); }
  static std::string token() { return std::string(daemon::read_token(daemon_->home()).value().value().view()); }
  static Answer send(const json::Value& req) { return rig_->invoke("api_request", request_args(req)); }

  static DaemonRig* daemon_;
  static CommandRig* rig_;
};
DaemonRig* ApiRequest::daemon_ = nullptr;
CommandRig* ApiRequest::rig_ = nullptr;

TEST_F(ApiRequest, TheDaemonReceivesTheNormalisedRequestWithOnlyTheAllowedHeadersAndOneContentType) {
  auto answer = send(json::read_value(R"({"method":" patch ","path":"/v1/team/./members/abc",
      "query":[["a b","x&y"]],
      "headers":[["Content-Type","application/merge-patch+json"],["Authorization","Bearer forged"],
                 ["X-Other","1"],[" Idempotency-Key ","k1"],["accept","text/plain"],["ACCEPT"," application/json "]],
      "body":{"token":"s3cret","n":[1,2.5,null]}})").value());
  ASSERT_TRUE(answer.ok) << answer.body;
  const auto reply = answer.value();
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["headers"], json::read_value(R"([["content-type","application/json"]])").value());
  const auto seen = json::read_value(reply["body"].get<std::string>()).value();
  EXPECT_EQ(seen["method"], "PATCH");
  EXPECT_EQ(seen["url"], "/v1/team/members/abc?a+b=x%26y");
  EXPECT_EQ(seen["body"], R"({"n":[1,2.5,null],"token":"s3cret"})");
  const auto headers = headers_of(seen);
  EXPECT_EQ(values_of(headers, "content-type"), std::vector<std::string>{"application/merge-patch+json"});
  EXPECT_EQ(values_of(headers, "authorization"), std::vector<std::string>{"Bearer " + token()});
  EXPECT_EQ(values_of(headers, "accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(values_of(headers, "idempotency-key"), std::vector<std::string>{"k1"});
  EXPECT_TRUE(values_of(headers, "x-other").empty());

  // Without a caller's content type the body brings its own, once; without an accept, */*; the
  // idempotency key passes only on its routes (an empty id segment is not one).
  for (const auto& [method, path, key_passes] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"POST", "/v1/team/invites/abc/revoke", true},
           {"POST", "/v1/team/invites//revoke", false},
           {"PUT", "/v1/team/folders/abc", false},
           {"DELETE", "/v1/team/folders/abc", true},
           {"POST", "/v1/profiles", false}}) {
    json::Value req = {{"method", method}, {"path", path}, {"headers", json::Value::array({json::Value::array({"idempotency-key", "k2"})})}, {"body", false}};
    auto sent = send(req);
    ASSERT_TRUE(sent.ok) << path << ": " << sent.body;
    const auto echoed = json::read_value(sent.value()["body"].get<std::string>()).value();
    const auto h = headers_of(echoed);
    EXPECT_EQ(values_of(h, "content-type"), std::vector<std::string>{"application/json"}) << path;
    EXPECT_EQ(values_of(h, "accept"), std::vector<std::string>{"*/*"}) << path;
    EXPECT_EQ(values_of(h, "idempotency-key").size(), key_passes ? 1u : 0u) << method << " " << path;
    EXPECT_EQ(echoed["body"], "false");
  }

  // A null body is no body: no content type and nothing sent after the head.
  auto bare = send(json::read_value(R"({"method":"GET","path":"/v1/profiles","query":[],"body":null})").value());
  ASSERT_TRUE(bare.ok) << bare.body;
  const auto echoed = json::read_value(bare.value()["body"].get<std::string>()).value();
  EXPECT_EQ(echoed["url"], "/v1/profiles");
  EXPECT_EQ(echoed["body"], "");
  EXPECT_TRUE(values_of(headers_of(echoed), "content-type").empty());
}

TEST_F(ApiRequest, NativeOnlyRoutesAreAnsweredWith423AndNothingReachesTheDaemon) {
  const std::string locked =
      R"({"status":423,"headers":[["content-type","application/json"]],"body":"{\"error\":\"sync.locked\",\"message\":\"this secret-bearing operation is native-only\"}"})";
  for (std::string path : {"/v1/sync/keys/lock", "/v1//sync/keys/./lock", "/v1/sync/keys/lock/", "/v1/sync/keys/%6Cock",
                           "v1/sync/keys/lock", "/v1/events/context", "/v1/team/ownership-transfers/accept",
                           "/v1/daemon/token/rotate", "/v1/automation/api-keys/provision"}) {
    for (std::string method : {"GET", "POST", "DELETE"}) {
      auto answer = send({{"method", method}, {"path", path}, {"body", {{"x", 1}}}});
      ASSERT_TRUE(answer.ok) << path;
      EXPECT_EQ(answer.body, locked) << method << " " << path;
    }
  }
  EXPECT_TRUE(rig_->requests_to("/sync/").empty());
  EXPECT_TRUE(rig_->requests_to("/events/context").empty());
  EXPECT_TRUE(rig_->requests_to("ownership-transfers").empty());
  EXPECT_TRUE(rig_->requests_to("/token/rotate").empty());
  EXPECT_TRUE(rig_->requests_to("/provision").empty());

  // Neighbours are not native-only and go out.
  EXPECT_EQ(send({{"method", "GET"}, {"path", "/v1/sync/keys/lockx"}}).value()["status"], 200);
  EXPECT_EQ(send({{"method", "GET"}, {"path", "/v1/events"}}).value()["status"], 200);
  EXPECT_EQ(rig_->requests_to("/v1/sync/keys/lockx").size(), 1u);
}

TEST_F(ApiRequest, APathJudgedAsOneRouteButSentAsAnotherIsRefusedAndNothingReachesTheDaemon) {
  // Each is judged, once decoded, as a harmless route, while the daemon would receive a guarded
  // one: a decoded "?" or "#" cut the judged form short, or an empty segment absorbed a "..".
  const auto before = rig_->requests().size();
  for (std::string path : {"/v1/x%3f/%2e%2e/sync/keys/unlock", "/v1/x%3F/%2E%2E/sync/keys/lock",
                           "/v1/sync/keys//%2e%2e/unlock", "/v1/x%23/%2e%2e/automation/api-keys",
                           "/v1/x%2523/%2e%2e/daemon/token/rotate", "/v1/automation/api-keys//%2e%2e/provision"}) {
    for (std::string method : {"GET", "POST"}) {
      auto answer = send({{"method", method}, {"path", path}, {"body", {{"x", 1}}}});
      ASSERT_TRUE(answer.handled);
      EXPECT_FALSE(answer.ok) << method << " " << path << " -> " << answer.body;
      EXPECT_EQ(answer.text(), "path \"" + path + "\" names another route than the one it would reach") << path;
    }
  }
  EXPECT_EQ(rig_->requests().size(), before);
  EXPECT_TRUE(rig_->requests_to("/sync/").empty());
  EXPECT_TRUE(rig_->requests_to("/automation/").empty());
  EXPECT_TRUE(rig_->requests_to("/token/rotate").empty());

  // Paths whose two forms agree still go out as the parser writes them.
  for (const auto& [path, received] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/a/%2e%2e/profiles", "/v1/profiles"}, {"/v1/team//folders", "/v1/team//folders"}}) {
    auto answer = send({{"method", "GET"}, {"path", path}});
    ASSERT_TRUE(answer.ok) << path << ": " << answer.body;
    EXPECT_EQ(json::read_value(answer.value()["body"].get<std::string>()).value()["url"], received);
  }
}

TEST_F(ApiRequest, APathQuotedInARefusalIsCutAfter128Bytes) {
  const std::string long_path = "/v2/" + std::string(300, 'a');
  auto answer = send({{"method", "GET"}, {"path", long_path}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.text(), "path \"" + long_path.substr(0, 128) + "\u2026\" is outside the daemon API (/v1/... or /openapi.json)");
  // A cut never splits a character.
  const std::string wide = "/v2/" + std::string(123, 'a') + "\u00e9\u00e9";  // the first é is bytes 128 and 129
  EXPECT_EQ(send({{"method", "GET"}, {"path", wide}}).text(),
            "path \"" + wide.substr(0, 127) + "\u2026\" is outside the daemon API (/v1/... or /openapi.json)");
}

TEST_F(ApiRequest, RequestsTheRulesRefuseFailWithTheirTextAndSendNothing) {
  const auto before = rig_->requests().size();
  struct Case {
    const char* args;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"req":{"method":"OPTIONS","path":"/v1/x"}})", R"(unsupported HTTP method "OPTIONS")"},
           {R"({"req":{"method":"","path":"/v1/x"}})", R"(unsupported HTTP method "")"},
           {R"({"req":{"method":"GET","path":"/v1/"}})", R"(path "/v1/" is outside the daemon API (/v1/... or /openapi.json))"},
           {R"({"req":{"method":"GET","path":"/openapi.json/"}})",
            R"(path "/openapi.json/" is outside the daemon API (/v1/... or /openapi.json))"},
           {R"({"req":{"method":"GET","path":"/v1/a?b"}})", "path must not contain a query or fragment; use `query`"},
           {R"({"req":{"method":"GET","path":"http://evil/v1/x"}})", "path must be relative to the daemon (no scheme or host)"},
           {R"({"req":{"method":"GET","path":"/v1/a/../b"}})", "path must not contain `..`"},
           {R"({"req":{"method":"GET","path":"/v1/a b"}})", "path contains invalid characters"},
           {R"({"req":{"method":"GET","path":"/v1/a\u00a0b"}})", "path contains invalid characters"},
           {R"({"req":{"method":"GET","path":"/v1/%2e%2e/x"}})", R"(path "/x" is outside the daemon API (/v1/... or /openapi.json))"},
           {R"({"req":{"method":"GET","path":"/v1/%252e%252e/%252e%252e/x"}})", "path escapes the daemon API"},
           {R"({"req":{"method":"GET","path":"/v1/%2525252561"}})", "path contains excessive or invalid percent encoding"},
           {R"({"req":{"method":"GET","path":"/v1/%zz"}})", "path contains invalid percent encoding"},
           {R"({"req":{"method":"GET","path":"/v1/x","headers":[["accept","a\nb"]]}})", "invalid value for header accept"},
           {R"({"req":{"method":"GET","path":"/v1/x","headers":[["accept","a","b"]]}})",
            "invalid args `req` for command `api_request`: invalid length 3, expected a tuple of size 2"},
           {R"({"req":"GET /v1/x"})",
            "invalid args `req` for command `api_request`: invalid type: string \"GET /v1/x\", expected struct ApiRequest"},
           {R"({"req":{"path":"/v1/x"}})", "invalid args `req` for command `api_request`: missing field `method`"},
           {R"({})", "invalid args `req` for command `api_request`: command api_request missing required key req"},
       }) {
    auto answer = rig_->invoke("api_request", c.args);
    ASSERT_TRUE(answer.handled);
    ASSERT_FALSE(answer.ok) << c.args << " -> " << answer.body;
    EXPECT_EQ(answer.text(), c.text) << c.args;
  }
  // A line feed at either end is trimmed, and on a header that is dropped anyway nothing fails.
  EXPECT_TRUE(rig_->invoke("api_request", R"({"req":["GET","/v1/x",null,[["accept","\ntext/plain\n"],["x-no","a\nb"]]]})").ok);
  EXPECT_EQ(rig_->requests().size(), before + 1);
}

TEST_F(ApiRequest, RepliesAreBoundedAt64MiBAndRedirectsRefused) {
  script(R"({
    "/v1/big/declared": {"declared_length": 67108865},
    "/v1/big/exact": {"size": 67108864, "chunked": true, "content_type": "text/plain"},
    "/v1/big/over": {"size": 67108865, "chunked": true},
    "/v1/moved": {"status": 302, "text": "{}", "headers": {"location": "/v1/elsewhere"}},
    "/v1/missing": {"status": 404, "text": "{\"error\":\"nope\"}", "content_type": "application/json\u00e9"},
    "/v1/broken": {"status": 500, "b64": "/3g="}
  })");
  EXPECT_EQ(send({{"method", "GET"}, {"path", "/v1/big/declared"}}).text(),
            "response body of 67108865 bytes exceeds the 67108864 byte limit");
  EXPECT_EQ(send({{"method", "GET"}, {"path", "/v1/big/over"}}).text(), "response body exceeds the 67108864 byte limit");
  auto exact = send({{"method", "GET"}, {"path", "/v1/big/exact"}});
  ASSERT_TRUE(exact.ok);
  const std::string head = R"({"status":200,"headers":[["content-type","text/plain"]],"body":")";
  EXPECT_EQ(exact.body.size(), head.size() + 67108864u + 2);
  EXPECT_TRUE(exact.body.starts_with(head + "aaaa"));
  EXPECT_TRUE(exact.body.ends_with("aaaa\"}"));
  EXPECT_EQ(send({{"method", "GET"}, {"path", "/v1/moved"}}).text(), "daemon API redirect refused");
  // Error statuses are replies; a content type with a control byte is not passed on.
  EXPECT_EQ(send({{"method", "GET"}, {"path", "/v1/missing"}}).body, R"({"status":404,"headers":[],"body":"{\"error\":\"nope\"}"})");
  auto broken = send({{"method", "GET"}, {"path", "/v1/broken"}}).value();
  EXPECT_EQ(broken["status"], 500);
  EXPECT_EQ(broken["body"], "\ufffdx");  // the byte 0xff is not UTF-8
  script("{}");
}

// The body reaches the page whole and escaped, the keys in their order, whether the reply's
// text is escaped where it was read (a body of declared length with few escapes), or written
// out again (more escapes than the room kept after it, a body of undeclared length, text that
// was not UTF-8, a content type longer than the room kept before it).
TEST_F(ApiRequest, ReplyBodiesReachThePageWholeAndEscaped) {
  std::string few(1048576 + 3, 'b');
  few[0] = '"';
  few[70000] = '\n';
  few[500001] = '\x01';
  few.back() = '\\';
  std::string dense;
  while (dense.size() < 200000) dense += R"({"id":"a\b","v":[1,2]},)";
  const std::string early = "\"\t" + std::string(3 * 1048576, 'c');
  const std::string long_type = "text/plain; x=" + std::string(1500, 'y');
  struct Case {
    std::string route;
    std::string body;
    bool chunked;
    std::string type = "application/octet-stream";
  };
  const std::vector<Case> cases{
      {"/v1/escape/few", few, false},          {"/v1/escape/few-chunked", few, true},
      {"/v1/escape/dense", dense, false},      {"/v1/escape/early", early, false},
      {"/v1/escape/plain", "plain", false, long_type},
      {"/v1/escape/empty", "", false},
  };
  json::Value replies = json::Value::object();
  for (const auto& c : cases)
    replies[c.route] = {{"b64", common::base64_encode(common::byte_view(c.body))}, {"chunked", c.chunked},
                        {"content_type", c.type}};
  script(json::dump_compact(replies));
  for (const auto& c : cases) {
    auto answer = send({{"method", "GET"}, {"path", c.route}});
    ASSERT_TRUE(answer.ok) << c.route << ": " << answer.body.substr(0, 200);
    std::string expected = R"({"status":200,"headers":[["content-type",)";
    json::append_escaped(expected, c.type);
    expected += "]],\"body\":";
    json::append_escaped(expected, c.body);
    expected += "}";
    EXPECT_TRUE(answer.body == expected) << c.route << ": " << answer.body.size() << " bytes, " << expected.size()
                                         << " expected";
  }
  // Bytes that are not UTF-8 are replaced before the text is escaped.
  script(R"({"/v1/escape/lossy": {"b64": "Iv9c", "content_type": "text/plain"}})");
  EXPECT_EQ(send({{"method", "GET"}, {"path", "/v1/escape/lossy"}}).body,
            "{\"status\":200,\"headers\":[[\"content-type\",\"text/plain\"]],\"body\":\"\\\"\xef\xbf\xbd\\\\\"}");
  script("{}");
}

TEST_F(ApiRequest, ADaemonThatChangesMidRequestEndsIt) {
  script(R"({"/v1/slow": {"size": 4194304, "slow_ms": 3000}})");
  const auto original = token();
  const auto before = rig_->requests_to("/v1/slow").size();
  std::thread changer([&] {
    // Once the daemon has the request, the token it answers with is replaced.
    for (int i = 0; i < 600 && rig_->requests_to("/v1/slow").size() == before; ++i) std::this_thread::sleep_for(10ms);
    test_support::write_file(daemon_->home() / "zelkd.token", std::string(64, 'f') + "\n");
  });
  auto answer = send({{"method", "GET"}, {"path", "/v1/slow"}});
  changer.join();
  test_support::write_file(daemon_->home() / "zelkd.token", original + "\n");
  EXPECT_EQ(answer.text(), "daemon connection changed; retry after the daemon reconnects");
  script("{}");
}

TEST_F(ApiRequest, ARequestEndsAtItsTimeOutAndAClosedPortCannotBeReached) {
  script(R"({"/v1/stall": {"size": 2097152, "slow_ms": 5000}})");
  api::ApiClient quick(api::ApiClient::Options{std::chrono::milliseconds(500), api::BODY_LIMIT});
  auto& supervisor = daemon_->supervisor();
  auto connection = supervisor.connection().value();
  api::ApiRequest stall;
  stall.method = "GET";
  stall.path = "/v1/stall";
  auto timed_out = daemon_->runtime().block_on(quick.send(supervisor, connection, stall));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "daemon request timed out");
  EXPECT_EQ(api::ApiClient().options().timeout, std::chrono::seconds(90));

  auto prepared = api::build_request("http://127.0.0.1:" + std::to_string(daemon::testing::free_port()), connection.token, stall);
  ASSERT_TRUE(prepared);
  auto refused = daemon_->runtime().block_on(quick.exchange(std::move(*prepared), [] { return true; }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot connect to the daemon");
  script("{}");
}

// Reply bodies wait for room in the client's reply budget: held room makes requests queue (first
// come, first served) after the daemon has answered their heads, they all complete once it is
// given back, never holding more than the budget at once, and a wait ends at the request's own
// deadline. Bodies of undeclared length past their first step take the overflow room one at a
// time, while small ones need none of it.
TEST_F(ApiRequest, RepliesWaitTheirTurnForRoomInTheReplyBudget) {
  constexpr std::size_t mib = 1048576;
  script(R"({"/v1/room/mib": {"size": 1048576}, "/v1/room/big": {"size": 3145728},
             "/v1/room/long": {"size": 2097152, "chunked": true},
             "/v1/room/short": {"text": "{\"ok\":true}", "chunked": true}})");
  const api::ApiClient client(api::ApiClient::Options{std::chrono::seconds(60), api::BODY_LIMIT, 2 * (mib + 1)});
  const auto& budget = client.budget();
  auto& supervisor = daemon_->supervisor();
  auto& runtime = daemon_->runtime();
  auto connection = supervisor.connection().value();
  using Reply = std::expected<api::ApiResponse, std::string>;
  auto get = [&](std::string path, api::ApiClient::Clock::time_point deadline) {
    return std::async(std::launch::async, [&, path, deadline]() -> Reply {
      api::ApiRequest req;
      req.method = "GET";
      req.path = path;
      return runtime.block_on(client.send(supervisor, connection, req, deadline));
    });
  };
  auto later = [] { return api::ApiClient::Clock::now() + std::chrono::seconds(60); };
  // Waits (real time, bounded) until `done` holds.
  auto until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  auto ready = [](std::future<Reply>& f) { return f.wait_for(0s) == std::future_status::ready; };

  auto held = runtime.block_on(budget.reserve(2 * (mib + 1), later()));
  ASSERT_TRUE(held);
  const auto before = rig_->requests_to("/v1/room/mib").size();
  std::vector<std::future<Reply>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(get("/v1/room/mib", later()));
  ASSERT_TRUE(until([&] { return budget.shared_figures().waiting == 3; })) << budget.shared_figures().waiting;
  EXPECT_EQ(rig_->requests_to("/v1/room/mib").size(), before + 3);
  for (auto& f : queued) EXPECT_FALSE(ready(f));

  // A request whose deadline passes while it waits ends with the time-out, and leaves the queue.
  auto impatient = get("/v1/room/mib", api::ApiClient::Clock::now() + 300ms);
  EXPECT_EQ(impatient.get().error(), "daemon request timed out");
  EXPECT_EQ(budget.shared_figures().waiting, 3u);

  // Two at a time get room; each reply is taken as it arrives and dropped, which lets the next in.
  held->release();
  std::size_t arrived = 0;
  EXPECT_TRUE(until([&] {
    for (auto& f : queued) {
      if (!f.valid() || !ready(f)) continue;
      auto reply = f.get();
      ++arrived;
      EXPECT_TRUE(reply) << reply.error();
      if (!reply) continue;
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body.view(), std::string(mib, 'a'));
    }
    return arrived == queued.size();
  }));
  auto figures = budget.shared_figures();
  EXPECT_EQ(figures.held, 0u);
  EXPECT_EQ(figures.peak, 2 * (mib + 1));  // never more than the budget, even with four waiting
  EXPECT_GE(figures.waited, 4u);

  // A body larger than the whole budget is let in alone.
  auto big = get("/v1/room/big", later()).get();
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->body.size(), 3 * mib);
  EXPECT_EQ(budget.shared_figures().held, 3 * mib + 1);  // held by the reply until it is dropped
  big = Reply(std::unexpected(std::string()));
  EXPECT_EQ(budget.shared_figures().held, 0u);

  // The overflow room is taken: a long body of undeclared length waits for it past its first
  // step, a short one does not need it.
  auto overflow = runtime.block_on(budget.reserve_overflow(later()));
  ASSERT_TRUE(overflow);
  auto waiting = get("/v1/room/long", later());
  ASSERT_TRUE(until([&] { return budget.overflow_figures().waiting == 1; }));
  auto short_reply = get("/v1/room/short", later()).get();
  ASSERT_TRUE(short_reply) << short_reply.error();
  EXPECT_EQ(short_reply->body.view(), R"({"ok":true})");
  EXPECT_FALSE(ready(waiting));
  overflow->release();
  auto long_reply = waiting.get();
  ASSERT_TRUE(long_reply) << long_reply.error();
  EXPECT_EQ(long_reply->body.size(), 2 * mib);
  // The replies' room goes with them.
  long_reply = Reply(std::unexpected(std::string()));
  short_reply = Reply(std::unexpected(std::string()));
  EXPECT_EQ(budget.shared_figures().held, 0u);
  EXPECT_EQ(budget.overflow_figures().held, 0u);
  script("{}");
}

// A reply's room in the budget is not given back when api_request answers: the answer carries
// it to the window shell, which holds it with the body until the page has read it. So replies on
// their way to the page count against the budget, and a later reply waits for their room.
TEST_F(ApiRequest, AReplysRoomStaysTakenUntilThePageHasItsReply) {
  constexpr std::size_t mib = 1048576;
  script(R"({"/v1/room/mib": {"size": 1048576}})");
  auto& supervisor = daemon_->supervisor();
  auto& runtime = daemon_->runtime();

  // Through the program's own command row: the answer holds the room until it is dropped.
  const auto& budget = rig_->app().state<api::ApiClient>().budget();
  const auto held_before = budget.shared_figures().held;
  auto answered = std::make_shared<std::promise<webshell::Responder::Reply>>();
  auto future_answer = answered->get_future();
  {
    webshell::Invocation call;
    call.name = "api_request";
    call.body = common::SecretBuffer(common::byte_view(request_args({{"method", "GET"}, {"path", "/v1/room/mib"}})));
    webshell::Responder responder(call.name, [answered](webshell::Responder::Reply r) { answered->set_value(std::move(r)); });
    ASSERT_TRUE(app::dispatch_command(rig_->app(), call, responder));
  }
  ASSERT_EQ(future_answer.wait_for(60s), std::future_status::ready);
  {
    auto page_reply = future_answer.get();
    ASSERT_TRUE(page_reply.ok);
    EXPECT_GT(page_reply.body.size(), mib);
    EXPECT_TRUE(page_reply.keep);
    EXPECT_EQ(budget.shared_figures().held, held_before + mib + 1);
  }
  EXPECT_EQ(budget.shared_figures().held, held_before);

  // A budget of one body: the second reply waits while the first is unread, then comes whole.
  const api::ApiClient client(api::ApiClient::Options{std::chrono::seconds(60), api::BODY_LIMIT, mib + 1});
  api::ApiRequest req;
  req.method = "GET";
  req.path = "/v1/room/mib";
  auto first = runtime.block_on(app::api_request(client, supervisor, req));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(client.budget().shared_figures().held, mib + 1);
  auto second = std::async(std::launch::async, [&] { return runtime.block_on(app::api_request(client, supervisor, req)); });
  for (int i = 0; i < 3000 && client.budget().shared_figures().waiting == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(client.budget().shared_figures().waiting, 1u);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  first = std::unexpected(std::string());  // the page has read the first reply
  auto next = second.get();
  ASSERT_TRUE(next) << next.error();
  const auto reply = json::read_value(std::string_view(reinterpret_cast<const char*>(next->text.data()), next->text.size())).value();
  EXPECT_EQ(reply["body"], std::string(mib, 'a'));
  EXPECT_EQ(client.budget().shared_figures().peak, mib + 1);
  next = std::unexpected(std::string());
  EXPECT_EQ(client.budget().shared_figures().held, 0u);
  script("{}");
}

// A large reply is answered as soon as its head is in, with a stream the body is written to as it
// is read; the stream's text is the whole reply's, and the reply keeps its room until it is read.
TEST_F(ApiRequest, ALargeReplyIsAnsweredWhileItsBodyIsReadAndKeepsItsRoom) {
  std::string mixed;
  while (mixed.size() < app::STREAM_FROM + 3) mixed += "a\"\\\n\x01\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xe2\x82";
  const std::string plain(app::STREAM_FROM, 'a');  // what the stand-in sends for a size
  json::Value replies = json::Value::object();
  replies["/v1/large/mixed"] = {{"b64", common::base64_encode(common::byte_view(mixed))}, {"content_type", "text/plain"}};
  replies["/v1/large/plain"] = {{"size", plain.size()}, {"content_type", "text/plain"}};
  script(json::dump_compact(replies));
  const auto& budget = rig_->app().state<api::ApiClient>().budget();
  const auto held_before = budget.shared_figures().held;
  for (const auto& [route, body] : {std::pair{"/v1/large/mixed", mixed}, std::pair{"/v1/large/plain", plain}}) {
    auto answered = std::make_shared<std::promise<webshell::Responder::Reply>>();
    auto future_answer = answered->get_future();
    {
      webshell::Invocation call;
      call.name = "api_request";
      call.body = common::SecretBuffer(common::byte_view(request_args({{"method", "GET"}, {"path", route}})));
      webshell::Responder responder(call.name, [answered](webshell::Responder::Reply r) { answered->set_value(std::move(r)); });
      ASSERT_TRUE(app::dispatch_command(rig_->app(), call, responder));
    }
    ASSERT_EQ(future_answer.wait_for(60s), std::future_status::ready);
    auto reply = future_answer.get();
    ASSERT_TRUE(reply.stream) << route;
    EXPECT_TRUE(reply.keep);
    EXPECT_EQ(budget.shared_figures().held, held_before + body.size() + 1);
    reply = webshell::read_stream_whole(std::move(reply));
    ASSERT_TRUE(reply.ok) << route;
    std::string expected = R"({"status":200,"headers":[["content-type","text/plain"]],"body":)";
    json::append_escaped(expected, common::to_utf8_lossy(body));
    expected += "}";
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(reply.body.data()), reply.body.size()) == expected)
        << route << ": " << reply.body.size() << " bytes, " << expected.size() << " expected";
    EXPECT_EQ(budget.shared_figures().held, held_before + body.size() + 1);
    reply = webshell::Responder::Reply();
    EXPECT_EQ(budget.shared_figures().held, held_before);
  }
  script("{}");
}

// The reply's text in pieces is the whole reply's text wherever the body is cut: inside an
// escape, inside a multi-byte character, inside an ill-formed sequence or at its very end.
TEST(ReplyTextPieces, PiecesMakeTheWholeReplysTextWhereverTheBodyIsCut) {
  const std::vector<std::string> bodies{
      "", "plain", "a\"b\\c\n\x01\x1f", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
      "\xff\xfe", "x\xe2\x82", "\xe2\x82" "A\xf0\x9f\x98", "\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80",
      "\xf0\x9f\x98\x80\xe2\x82\xac\xc3",
  };
  for (const auto& body : bodies) {
    api::ApiResponse whole;
    whole.status = 201;
    whole.headers.emplace_back("content-type", "text/plain");
    common::to_utf8_lossy(body, whole.body);
    const common::SecretBuffer expected_text = app::reply_json(std::move(whole));
    const std::string expected(reinterpret_cast<const char*>(expected_text.data()), expected_text.size());
    api::ApiResponse head;
    head.status = 201;
    head.headers.emplace_back("content-type", "text/plain");
    // Every cut into three pieces (empty ones included), and every byte a piece of its own.
    std::vector<std::vector<std::size_t>> cuts;
    for (std::size_t a = 0; a <= body.size(); ++a)
      for (std::size_t b = a; b <= body.size(); ++b) cuts.push_back({a, b});
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < body.size(); ++i) bytes.push_back(i);
    cuts.push_back(bytes);
    for (const auto& cut : cuts) {
      app::ReplyTextPieces pieces;
      std::string text;
      auto add = [&](const common::SecretBuffer& b) { text.append(reinterpret_cast<const char*>(b.data()), b.size()); };
      add(app::ReplyTextPieces::head(head));
      std::size_t from = 0;
      for (std::size_t to : cut) {
        add(pieces.body(common::byte_view(std::string_view(body).substr(from, to - from))));
        from = to;
      }
      add(pieces.body(common::byte_view(std::string_view(body).substr(from))));
      add(pieces.end());
      EXPECT_EQ(text, expected) << json::dump_compact(json::Value(common::to_utf8_lossy(body))) << " cut at "
                                << cut.front();
    }
  }
}

TEST_F(ApiRequest, AutomationKeyRepliesThatCouldCarryAKeyNeverReachThePage) {
  script(R"({
    "/v1/automation/api-keys": {"text": "{\"items\":[{\"name\":\"ZELK_SK_v1_x\"}]}"},
    "/v1/automation//api-keys/abc": {"text": "not json", "content_type": "text/plain"},
    "/v1/automation/api-keys/empty": {"status": 204, "text": ""},
    "/v1/automation/api-keys/typed": {"text": "{}", "content_type": "application/zelk_sk_"},
    "/v1/profiles": {"text": "{\"items\":[{\"name\":\"ZELK_SK_v1_x\"}]}"}
  })");
  for (std::string path : {"/v1/automation/api-keys", "/v1/automation//api-keys/abc", "/v1/automation/api-keys/typed"}) {
    auto refused = send({{"method", "GET"}, {"path", path}});
    EXPECT_EQ(refused.body, "\"automation.response\"") << path;
  }
  EXPECT_EQ(send({{"method", "GET"}, {"path", "/v1/automation/api-keys/empty"}}).value()["status"], 204);
  EXPECT_EQ(send({{"method", "GET"}, {"path", "/v1/profiles"}}).value()["body"], R"({"items":[{"name":"ZELK_SK_v1_x"}]})");
  // A reply large enough to go to the page while it is read is still checked whole first, so a
  // key at its very end keeps all of it from the page.
  const std::string large = R"({"pad":")" + std::string(app::STREAM_FROM, 'p') + R"(","name":"ZELK_SK_v1_x"})";
  script(json::dump_compact(json::Value::object({{"/v1/automation/api-keys/large", {{"text", large}}}})));
  EXPECT_EQ(send({{"method", "GET"}, {"path", "/v1/automation/api-keys/large"}}).body, "\"automation.response\"");
  script("{}");
}

TEST_F(ApiRequest, TheDispatcherMatchesNamesExactlyAndReadsArgumentsInOrder) {
  for (std::string name : {"daemon_Status", " daemon_status", "daemon_status2", ""})
    EXPECT_FALSE(rig_->invoke(name).handled) << name;
  // A command without arguments takes any payload, raw bytes included.
  auto status = rig_->invoke_bytes("daemon_status", "\x01\x02");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value()["state"], "running");
  EXPECT_EQ(rig_->invoke_bytes("api_request", "{}").text(),
            "invalid args `req` for command `api_request`: command api_request expected a value for key req but the IPC "
            "call used a bytes payload");
  EXPECT_EQ(rig_->invoke("telemetry_set_enabled", R"({"enabled":"false"})").text(),
            "invalid args `enabled` for command `telemetry_set_enabled`: invalid type: string \"false\", expected a boolean");
  EXPECT_EQ(rig_->invoke("change_data_dir", R"({"moveData":null})").text(),
            "invalid args `newDir` for command `change_data_dir`: command change_data_dir missing required key newDir");
  EXPECT_EQ(rig_->invoke("change_data_dir", R"({"newDir":"/x","moveData":null})").text(),
            "invalid args `moveData` for command `change_data_dir`: invalid type: null, expected a boolean");
  // Keys beside the ones a command reads are ignored.
  EXPECT_TRUE(rig_->invoke("api_request", R"({"other":1,"req":{"method":"GET","path":"/v1/x"}})").ok);

  auto connection = rig_->invoke("daemon_connection").value();
  EXPECT_EQ(connection["base_url"], daemon_->base_url());
  EXPECT_EQ(connection["connected"], true);
  EXPECT_EQ(connection["version"], "0.3.21");
  EXPECT_TRUE(connection["generation"].is_number_unsigned());
}

TEST_F(ApiRequest, TheCrashReportSwitchReachesTheDaemon) {
  const auto before = rig_->requests_to("/v1/telemetry").size();
  auto answer = rig_->invoke("telemetry_set_enabled", R"({"enabled":false})");
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.body, R"({"available":false,"enabled":false,"host":null,"release":"zelk-desktop@0.3.21","environment":"production"})");
  for (int i = 0; i < 500 && rig_->requests_to("/v1/telemetry").size() == before; ++i) std::this_thread::sleep_for(10ms);
  auto sent = rig_->requests_to("/v1/telemetry");
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back()["method"], "POST");
  EXPECT_EQ(sent.back()["body"], R"({"enabled":false})");
  EXPECT_FALSE(std::filesystem::exists(rig_->settings_file())) << "the switch never writes the settings";
  EXPECT_EQ(rig_->invoke("telemetry_test_event").text(), "test events are only available in debug builds");
}

TEST_F(ApiRequest, RuntimeDiagnosticsCheckThePayloadTheVersionAndTheDataFolder) {
  // The test program has no payload beside it.
  auto answer = rig_->invoke("runtime_diagnostics");
  ASSERT_TRUE(answer.ok) << answer.body;
  const auto reply = answer.value();
  ASSERT_EQ(reply["checks"].size(), 3u);
  EXPECT_EQ(reply["checks"][0]["id"], "payload");
  EXPECT_EQ(reply["checks"][0]["ok"], false);
  EXPECT_TRUE(reply["checks"][0].contains("code"));
  EXPECT_EQ(json::dump_compact(reply["checks"][1]), R"({"detail":"not checked: the payload did not verify","id":"version","ok":false})");
  EXPECT_EQ(json::dump_compact(reply["checks"][2]), R"({"id":"data_home","ok":true})");
  EXPECT_FALSE(reply["report"].get<std::string>().empty());

  // The rig's own installation: the signed payload of this version, and a data folder not made yet.
  const auto checks = commands::run_runtime_checks(daemon_->payload_root().parent_path().parent_path(), "0.3.21",
                                                   daemon_->folder() / "not-yet");
  ASSERT_EQ(checks.checks.size(), 3u);
  EXPECT_TRUE(checks.checks[0].ok) << checks.checks[0].code.value_or("") << " " << checks.checks[0].detail.value_or("");
  EXPECT_TRUE(checks.checks[1].ok);
  EXPECT_EQ(checks.checks[1].detail, "0.3.21");
  EXPECT_TRUE(checks.checks[2].ok);
  EXPECT_EQ(checks.checks[2].detail, "not created yet");
  const auto other = commands::run_runtime_checks(daemon_->payload_root().parent_path().parent_path(), "9.9.9", daemon_->home());
  EXPECT_FALSE(other.checks[0].ok);
  EXPECT_EQ(other.checks[1].detail, "not checked: the payload did not verify");
}

TEST_F(ApiRequest, OwnershipAcceptanceRepliesBecomeOutcomesOrCommandErrors) {
  std::string code;
  for (int i = 0; i < 13; ++i) code += (i ? "-" : "") + std::string("AAAA");
  const std::string ws = "0a1b2c3d-0000-4000-8000-00000000000a";
  const std::string accepted = R"({"workspace_id":")" + ws + R"(","owner_user_id":")" + ws + R"(","recovery_code":")" + code + R"("})";
  auto scripted = [&](const std::string& get, const std::string& post, const std::string& del) {
    script(R"({"GET /v1/team/ownership-transfers/accept":)" + get + R"(,"POST /v1/team/ownership-transfers/accept":)" +
           post + R"(,"DELETE /v1/team/ownership-transfers/accept":)" + del + "}");
  };
  auto text = [](const std::string& body) { return json::dump_compact(json::Value(body)); };
  api::ApiClient client;
  auto& supervisor = daemon_->supervisor();
  auto connection = supervisor.connection().value();
  auto lookup = [&] { return daemon_->runtime().block_on(ownership::get_acceptance(client, supervisor, "key-1", connection)); };

  scripted(R"({"status":409,"text":"{\"error\":\"ownership.conflict\"}"})", R"({"status":200,"text":)" + text(accepted) + "}",
           R"({"status":200,"text":""})");
  ASSERT_TRUE(lookup());
  EXPECT_TRUE(std::holds_alternative<ownership::Conflict>(*lookup()));
  auto posted = daemon_->runtime().block_on(ownership::post_acceptance(client, supervisor, "key-1", "tok", ws, connection));
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->workspace_id, ws);
  const auto sent = rig_->requests_to("/v1/team/ownership-transfers/accept").back();
  EXPECT_EQ(sent["body"], R"({"expected_workspace_id":")" + ws + R"(","token":"tok"})");
  EXPECT_EQ(values_of(headers_of(sent), "idempotency-key"), std::vector<std::string>{"key-1"});
  auto removed = daemon_->runtime().block_on(ownership::delete_acceptance(client, supervisor, "key-1", connection));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, "team.ownership_acceptance_failed");
  EXPECT_EQ(removed.error().status, 200);

  struct Case {
    std::string reply;
    std::string code;
    std::uint16_t status;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"status":409,"text":"{\"error\":\"sync.locked\",\"message\":\"x\"}"})", "sync.locked", 409},
           {R"({"status":409,"text":""})", "team.ownership_acceptance_failed", 409},
           {R"({"status":500,"text":"[\"sync.conflict\"]"})", "sync.conflict", 500},
           {R"({"status":403,"text":"{\"error\":\"team.unknown\"}"})", "team.ownership_acceptance_failed", 403},
           {R"({"status":200,"text":)" + text(common::replace_all(accepted, "0a1b", "0A1B")) + "}", "sync.invalid_response", 502},
           {R"({"status":200,"text":)" + text(accepted.substr(0, accepted.size() - 1) + R"(,"extra":"x"})") + "}",
            "sync.invalid_response", 502},
       }) {
    scripted(c.reply, "{}", "{}");
    auto found = lookup();
    ASSERT_FALSE(found) << c.reply;
    EXPECT_EQ(found.error().code, c.code) << c.reply;
    EXPECT_EQ(found.error().status, c.status) << c.reply;
    EXPECT_EQ(found.error().message, c.code == "sync.invalid_response"
                                         ? "the daemon returned an invalid ownership acceptance response"
                                         : "the daemon rejected ownership acceptance");
  }
  scripted(R"({"status":404,"text":"whatever"})", "{}", R"({"status":204,"text":""})");
  EXPECT_TRUE(std::holds_alternative<ownership::NoAcceptance>(lookup().value()));
  EXPECT_TRUE(daemon_->runtime().block_on(ownership::delete_acceptance(client, supervisor, "key-1", connection)));

  // A connection the supervisor no longer vouches for sends nothing and fails with status 0.
  auto stale = connection;
  stale.epoch += 1;
  auto gone = daemon_->runtime().block_on(ownership::get_acceptance(client, supervisor, "key-1", stale));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "team.ownership_acceptance_failed");
  EXPECT_EQ(gone.error().status, 0);
  EXPECT_EQ(gone.error().message, "daemon connection changed; retry after the daemon reconnects");
  script("{}");
}

}  // namespace
}  // namespace zelk::desktop
