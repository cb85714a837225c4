// The automation request runner and the daemon client against the zelkd stand-in as the real
// child of the real supervisor: the snapshot checks before and after every request (a daemon
// restart, a workspace change and a sign-out between the two), the provisioning and context
// route rules, the one-key requests fenced by context reads with the daemon's context changing
// in the middle of a command, and the mapping of the daemon's refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "automation_keys/daemon_client.hpp"
#include "automation_keys/runner.hpp"
#include "automation_keys_support.hpp"
#include "support/command_rig.hpp"

namespace zelk::desktop::automation_keys {
namespace {

namespace json = common::json;
using daemon::testing::DaemonRig;
using namespace testing;

// A well-formed lowercase id that differs from the one in key_record() only in its last digit, so
// a reply carrying it is refused for naming the wrong key and not for bad syntax.
constexpr std::string_view kOtherKey = "3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91";

// Members are destroyed in reverse order of declaration, so the request runtime and the rig go
// before the daemon they use. Keep zelkd first.
class AutomationDaemonTest : public ::testing::Test {
 protected:
  DaemonRig zelkd{"automation-daemon"};
  // Optional because the rig is built from a daemon that already runs, which is only the case once
  // SetUp has started it.
  std::optional<desktop::testing::CommandRig> rig;
  // Shared with the app, so a test can change the identity or the sign-in state under a snapshot
  // it has already taken.
  std::shared_ptr<TestAccount> account = std::make_shared<TestAccount>();
  // The requests run here, apart from the rig's run time, so that a hook may stop and start the
  // daemon through the rig while a request waits.
  webshell::AsyncRuntime runtime{2, 2};

  // The key list is scripted before the start, so the daemon knows the key from its first request
  // on. The rig and the account follow once it runs. If the start fails, the fatal assertion ends
  // SetUp and gtest skips the test body, so no test touches an empty rig.
  void SetUp() override {
    zelkd.control(R"({"automation_keys":[)" + write_key(key_record()) + "]}");
    const auto started = zelkd.start();
    ASSERT_EQ(started.state, daemon::DaemonState::Running) << started.serialize();
    rig.emplace(zelkd);
    rig->app().manage(std::static_pointer_cast<SignedInAccount>(account));
  }

  // Two functions share the name context: with the app as argument it takes the runner's snapshot,
  // without one it builds the expected identity of the fixtures. A refused snapshot throws its
  // code, which fails the test at that point instead of letting it go on without a snapshot.
  AutomationContext snapshot() {
    auto taken = context(rig->app());
    if (!taken) throw std::runtime_error(std::string(taken.error()));
    return std::move(*taken);
  }
  // Goes through the runner alone: a refusing HTTP status comes back as a reply, and only the
  // runner's own refusals become codes. Blocking until the request ends keeps the referenced
  // snapshot and request alive for it.
  AutomationResult<api::ApiResponse> send(const AutomationContext& snap, const api::ApiRequest& request) {
    return runtime.block_on(send_request(snap, request));
  }
  // The whole one-key command, with its context reads and its mapping of refusals. The result has
  // two layers: an error code, or success that may hold no record, as after a 204. The default
  // expected identity is a temporary that lives until the call returns, which is enough because
  // the call blocks.
  AutomationResult<std::optional<KeyMetadata>> key_request(const AutomationContext& snap, std::string_view id,
                                                           std::string_view method,
                                                           std::optional<std::string_view> name = std::nullopt,
                                                           const Context& expected = context()) {
    return runtime.block_on(daemon_key_request(snap, id, method, expected, name));
  }
  // The fragment also matches inside a longer path: "/provision" counts requests to "/provision/"
  // too. Tests that compare counts have to allow for that and for requests sent earlier in the
  // same test.
  std::size_t sent_to(std::string_view fragment) const { return zelkd.requests_to(fragment).size(); }
};

api::ApiRequest request_of(std::string_view method, std::string_view path,
                           std::optional<json::Value> body = std::nullopt) {
  api::ApiRequest request;
  request.method = std::string(method);
  request.path = std::string(path);
  request.body = std::move(body);
  return request;
}

// Object form of the identity, used both as the context the daemon is told to report and as the
// expected member of a provisioning body.
json::Value context_value(const Context& c) {
  return json::Value::object({{"user_id", c.user_id},
                              {"workspace_id", c.workspace_id},
                              {"device_id", c.device_id},
                              {"device_sign_pub", c.device_sign_pub}});
}

// Each step spoils one condition and then restores it, so that the code seen belongs to that
// condition alone. An account that is not loaded asks for sign-in, while a loaded one with no
// identity or a malformed one counts as a changed context.
TEST_F(AutomationDaemonTest, SnapshotNeedsADaemonASignedInAccountAndAValidIdentity) {
  EXPECT_TRUE(context(rig->app()));
  account->set_loaded(false);
  EXPECT_EQ(code_of(context(rig->app())), SIGN_IN);
  account->set_loaded(true);
  account->set(std::nullopt);
  EXPECT_EQ(code_of(context(rig->app())), CONTEXT_CHANGED);
  // Dropping the last character removes the "=" padding and leaves 43 characters, which the
  // identity rules refuse.
  Context unpadded = context();
  unpadded.device_sign_pub.pop_back();
  account->set(unpadded);
  EXPECT_EQ(code_of(context(rig->app())), CONTEXT_CHANGED);
  // The good identity goes back first, so that the stopped daemon is the only reason left for a
  // refusal.
  account->set(context());
  zelkd.stop();
  EXPECT_EQ(code_of(context(rig->app())), OFFLINE);
}

// fetch_context compares the daemon's answer with the snapshot and turns each failure into a code.
// A well-formed context of another user is a change, an unreadable one counts as OFFLINE, and an
// error status is mapped, with the context_changed error text in a 409 giving CONTEXT_CHANGED.
TEST_F(AutomationDaemonTest, ContextReadAgainstTheDaemon) {
  const AutomationContext snap = snapshot();
  auto read = runtime.block_on(fetch_context(snap));
  ASSERT_TRUE(read) << code_of(read);
  EXPECT_EQ(*read, context());
  EXPECT_EQ(sent_to("/context"), 1u);

  const struct {
    std::string control;
    std::string_view code;
  } cases[] = {
      {R"({"automation_context":)" + json::dump_compact(context_value(Context{std::string(kWorkspace), std::string(kWorkspace),
                                                                              std::string(kDevice), sign_pub()})) + "}",
       CONTEXT_CHANGED},                                               // another user
      {R"({"automation_context":{}})", OFFLINE},                        // no context at all
      {R"({"automation_context":"not json"})", OFFLINE},
      {R"({"automation_context_status":500})", UNCONFIRMED},
      {R"({"automation_context_status":401})", SIGN_IN},
      {R"({"automation_context_status":409,"automation_context":{"error":"automation.context_changed"}})", CONTEXT_CHANGED},
  };
  for (const auto& c : cases) {
    zelkd.control(c.control);
    auto failed = runtime.block_on(fetch_context(snap));
    ASSERT_FALSE(failed) << c.control;
    EXPECT_EQ(code_of(failed), c.code) << c.control;
  }
  // The runner itself hands a refused context read back unchanged for the caller to map.
  zelkd.control(R"({"automation_context_status":500})");
  auto raw = send(snap, request_of("GET", CONTEXT_PATH));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 500);
  // The same empty context that fetch_context reports as OFFLINE leaves the runner as RESPONSE, so
  // the two layers give different codes for one unusable answer.
  zelkd.control(R"({"automation_context":{}})");
  EXPECT_EQ(code_of(send(snap, request_of("GET", CONTEXT_PATH))), RESPONSE);
}

// Each command reads the context, sends its one key request and reads the context again. The four
// commands here therefore leave eight context reads in the daemon's log.
TEST_F(AutomationDaemonTest, OneKeyRequestsAreFencedByTwoContextReads) {
  const AutomationContext snap = snapshot();
  auto shown = key_request(snap, kKeyId, "GET");
  ASSERT_TRUE(shown) << code_of(shown);
  ASSERT_TRUE(*shown);
  EXPECT_EQ(**shown, key_record());
  EXPECT_EQ(sent_to("/context"), 2u);

  auto renamed = key_request(snap, kKeyId, "PATCH", "nightly build");
  ASSERT_TRUE(renamed && *renamed) << code_of(renamed);
  EXPECT_EQ((*renamed)->name, "nightly build");
  // The earlier GET went to the same key path, so the log holds both requests and the PATCH is the
  // last of them. Its body is compared as a parsed value, so only the members count, and there
  // must be no member besides the name.
  const auto patches = zelkd.requests_to(std::string(kKeyId));
  ASSERT_FALSE(patches.empty());
  EXPECT_EQ(json::read_value(patches.back()["body"].get<std::string>()).value(),
            json::Value::object({{"name", "nightly build"}}));

  // A DELETE may be answered in two ways: 204 gives success without a record, and 200 must bring
  // the record, here already with the revoked status.
  auto revoked = key_request(snap, kKeyId, "DELETE");
  ASSERT_TRUE(revoked) << code_of(revoked);
  EXPECT_FALSE(*revoked);  // 204: no record
  zelkd.control(R"({"automation_revoke_status":200})");
  auto revoked_again = key_request(snap, kKeyId, "DELETE");
  ASSERT_TRUE(revoked_again && *revoked_again);
  EXPECT_EQ((*revoked_again)->status, KeyStatus::revoked);
  EXPECT_EQ(sent_to("/context"), 8u);
}

// Refusals are tested in the order a command meets them: bad arguments, then a context that
// differs at the first read, then the reply to the key request itself.
TEST_F(AutomationDaemonTest, OneKeyRequestRefusals) {
  const AutomationContext snap = snapshot();
  // Arguments are checked before the daemon hears anything.
  Context unpadded = context();
  unpadded.device_sign_pub.pop_back();
  // Upper-case hex digits make this no valid key id. The calls after it fail on an unpadded public
  // key, a name containing the key prefix and a blank name.
  EXPECT_EQ(code_of(key_request(snap, "3F2A9C1E-7B4D-4E8F-9A61-0C5D2E7F8B90", "GET")), INVALID);
  EXPECT_EQ(code_of(key_request(snap, kKeyId, "GET", std::nullopt, unpadded)), INVALID);
  EXPECT_EQ(code_of(key_request(snap, kKeyId, "PATCH", "zelk_sk_ name")), INVALID);
  EXPECT_EQ(code_of(key_request(snap, kKeyId, "PATCH", " ")), INVALID);
  // The fragment covers the context route as well, so this shows that not even the first context
  // read was sent.
  EXPECT_TRUE(zelkd.requests_to("/automation/").empty());
  // The context the caller expects is not the daemon's.
  EXPECT_EQ(code_of(key_request(snap, kKeyId, "GET", std::nullopt, context(kOtherWorkspace))), CONTEXT_CHANGED);
  // The first context read already differs from what the caller expects, so the key request is
  // never sent.
  EXPECT_EQ(sent_to(std::string(kKeyId)), 0u);

  const std::string route = "GET /v1/automation/api-keys/" + std::string(kKeyId);
  const std::string key = write_key(key_record());
  // The reply text is embedded as a JSON string, which escapes its quotes. That lets a case script
  // a body that is itself broken JSON, such as one with trailing text, without breaking the
  // control message around it.
  auto scripted = [&](int status, const std::string& text) {
    return R"({"replies":{")" + route + R"(":{"status":)" + std::to_string(status) + R"(,"text":)" +
           json::dump_compact(json::Value(text)) + "}}}";
  };
  KeyMetadata other_workspace = key_record();
  other_workspace.workspace_id = std::string(kOtherWorkspace);
  KeyMetadata with_prefix_member = key_record();
  const struct {
    std::string control;
    std::string_view code;
  } cases[] = {
      {scripted(404, R"({"error":"automation.not_found"})"), UNCONFIRMED},
      {scripted(401, "{}"), SIGN_IN},
      {scripted(403, "{}"), DENIED},
      {scripted(409, R"({"error":"automation.context_changed"})"), CONTEXT_CHANGED},
      {scripted(409, R"({"error":15})"), UNCONFIRMED},
      {scripted(204, ""), RESPONSE},
      {scripted(200, R"({"key":)" + write_key(key_record(kOtherKey)) + "}"), RESPONSE},
      {scripted(200, R"({"key":)" + write_key(other_workspace) + "}"), RESPONSE},
      {scripted(200, R"({"key":)" + key + R"(,"extra":1})"), RESPONSE},
      {scripted(200, R"({"key":)" + key + R"(,"key":)" + key + "}"), RESPONSE},
      {scripted(200, R"({"key":)" + key + "} trailing"), RESPONSE},
      {scripted(200, R"({"key":)" + key + R"(,"note":{"zelk\u005Fsk_x":null}})"), RESPONSE},
  };
  for (const auto& c : cases) {
    zelkd.control(c.control);
    auto failed = key_request(snap, kKeyId, "GET");
    ASSERT_FALSE(failed) << c.control;
    EXPECT_EQ(code_of(failed), c.code) << c.control;
  }
}

TEST_F(AutomationDaemonTest, ContextChangingMidCommandEndsItAfterTheDaemonActed) {
  const AutomationContext snap = snapshot();
  // The daemon's context moves to another workspace after the first read of this command.
  zelkd.control(R"({"automation_keys":[)" + write_key(key_record()) + R"(],"automation_context_after":{"reads":1,"context":)" +
                 json::dump_compact(context_value(context(kOtherWorkspace))) + "}}");
  auto renamed = key_request(snap, kKeyId, "PATCH", "renamed meanwhile");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(code_of(renamed), CONTEXT_CHANGED);
  // The rename did reach the daemon, which acted: the next show of a fresh command sees it.
  zelkd.control(R"({"automation_context_after":null})");
  auto shown = key_request(snapshot(), kKeyId, "GET");
  ASSERT_TRUE(shown && *shown) << code_of(shown);
  EXPECT_EQ((*shown)->name, "renamed meanwhile");
}

// The runner compares the expected member of a provisioning body with the snapshot before it sends
// anything, so a credential is not handed to a daemon under another identity.
TEST_F(AutomationDaemonTest, ProvisioningBodyMustNameTheSnapshotIdentity) {
  const AutomationContext snap = snapshot();
  const CredentialFile cred = credential();
  auto create = json::Value::object({{"credential", std::string(cred.create.credential.view())},
                                     {"id", cred.create.id},
                                     {"lifetime_seconds", cred.create.lifetime_seconds},
                                     {"name", cred.create.name},
                                     {"scopes", json::Value::array({"status:read", "profiles:run"})}});
  // Four correct members plus a fifth: the identity has to match in shape too, not merely contain
  // the right values.
  json::Value fifth = context_value(context());
  fifth["extra"] = "x";
  const json::Value refused[] = {
      json::Value::object({{"create", create}}),
      json::Value::object({{"create", create}, {"expected", fifth}}),
      json::Value::object({{"create", create}, {"expected", context_value(context(kOtherWorkspace))}}),
      json::Value::object({{"create", create}, {"expected", "text"}}),
      json::Value::array({create}),
  };
  for (const auto& body : refused) {
    EXPECT_EQ(code_of(send(snap, request_of("POST", PROVISION_PATH, body))), CONTEXT_CHANGED) << body.dump();
  }
  // A request with no body at all names no identity either and is refused the same way. The count
  // below shows that none of the refused bodies reached the daemon.
  EXPECT_EQ(code_of(send(snap, request_of("POST", PROVISION_PATH))), CONTEXT_CHANGED);
  EXPECT_EQ(sent_to("/provision"), 0u);

  // The path followed by "/" is another route: its body is not examined.
  auto other_route = send(snap, request_of("POST", std::string(PROVISION_PATH) + "/", refused[0]));
  // What the daemon answers on this route does not matter here. The test needs only that the
  // runner did not refuse, and the request count proves that it was sent.
  EXPECT_NE(code_of(other_route), CONTEXT_CHANGED);
  EXPECT_EQ(sent_to("/provision/"), 1u);

  // Named as an array of the four strings, the identity passes the runner (this daemon wants
  // the object and refuses it itself).
  const Context c = context();
  auto as_array = json::Value::array({c.user_id, c.workspace_id, c.device_id, c.device_sign_pub});
  auto passed = send(snap, request_of("POST", PROVISION_PATH, json::Value::object({{"create", create}, {"expected", as_array}})));
  // The daemon's 409 arrives as an ordinary reply, because the runner does not turn statuses into
  // codes.
  ASSERT_TRUE(passed) << code_of(passed);
  EXPECT_EQ(passed->status, 409);
  // Two, because the fragment also matches the earlier request to "/provision/".
  EXPECT_EQ(sent_to("/provision"), 2u);
  // As the object, the daemon provisions the key, and its record matches the credential.
  auto reply = send(snap, request_of("POST", PROVISION_PATH,
                                     json::Value::object({{"create", create}, {"expected", context_value(c)}})));
  ASSERT_TRUE(reply) << code_of(reply);
  EXPECT_EQ(reply->status, 200);
  auto key = read_key_reply(*reply);
  ASSERT_TRUE(key) << code_of(key);
  EXPECT_TRUE(check_record(cred.terms(), *key));
  // The create value holds the credential as plain text, so its strings are wiped once the last
  // body has been built from it.
  api::wipe_strings(create);
}

// The runner checks the account once before sending and once after the reply. A hook on the second
// check therefore acts when the daemon has already answered, which is how each change is placed
// between the two.
TEST_F(AutomationDaemonTest, SnapshotIsCheckedAgainAfterTheReply) {
  const AutomationContext snap = snapshot();
  const auto show = request_of("GET", std::string(KEYS_PATH) + "/" + std::string(kKeyId));
  ASSERT_TRUE(send(snap, show));

  // The workspace switched while the request was under way: the reply is dropped.
  account->at_check(2, [this] { account->set(context(kOtherWorkspace)); });
  const auto before = sent_to(std::string(kKeyId));
  EXPECT_EQ(code_of(send(snap, show)), CONTEXT_CHANGED);
  // One more request than before: it was sent and answered, and only its reply was withheld.
  EXPECT_EQ(sent_to(std::string(kKeyId)), before + 1);
  account->set(context());
  // The same identity read again under a new revision (it was replaced) is not the snapshot's.
  EXPECT_EQ(code_of(send(snap, show)), CONTEXT_CHANGED);
  // Putting the identity back does not revive the old snapshot, so the following steps need a new
  // one.
  const AutomationContext fresh = snapshot();

  // Signed out meanwhile.
  account->at_check(2, [this] { account->set_loaded(false); });
  EXPECT_EQ(code_of(send(fresh, show)), SIGN_IN);
  account->set_loaded(true);

  // The daemon restarted after answering: its answer belongs to a daemon that is gone.
  account->at_check(2, [this] {
    zelkd.stop();
    zelkd.start();
  });
  EXPECT_EQ(code_of(send(fresh, show)), CONTEXT_CHANGED);
  const AutomationContext after_restart = snapshot();
  // A daemon stopped after the snapshot: refused before anything is sent.
  zelkd.stop();
  // Counts requests of every kind, so a context read sent ahead of the refusal would show up as
  // well. For a snapshot already taken, a stopped daemon is a changed context, whereas taking a
  // new snapshot then gives OFFLINE.
  const auto sent = zelkd.requests().size();
  EXPECT_EQ(code_of(send(after_restart, show)), CONTEXT_CHANGED);
  EXPECT_EQ(zelkd.requests().size(), sent);
}

TEST_F(AutomationDaemonTest, TransportFailureIsOfflineUnlessTheIdentityChangedMeanwhile) {
  const AutomationContext snap = snapshot();
  const std::string route = "GET /v1/automation/api-keys/" + std::string(kKeyId);
  // The reply declares 4096 bytes but its text has only two, so the body cannot be read to its end
  // and the transport fails after the daemon has been reached.
  zelkd.control(R"({"replies":{")" + route + R"(":{"status":200,"text":"{}","declared_length":4096}}})");
  const auto show = request_of("GET", std::string(KEYS_PATH) + "/" + std::string(kKeyId));
  EXPECT_EQ(code_of(send(snap, show)), OFFLINE);
  // The same identity is set again at the second check, after the transport has failed. The check
  // still runs then, and its CONTEXT_CHANGED takes precedence over OFFLINE.
  account->at_check(2, [this] { account->set(context(), true); });
  EXPECT_EQ(code_of(send(snap, show)), CONTEXT_CHANGED);
}

// The snapshot remembers the daemon's home and compares it by path components: extra slashes
// change nothing, a subdirectory is another home. Restoring the path makes the same snapshot
// usable again, so a mismatch leaves no lasting mark on it.
TEST_F(AutomationDaemonTest, AnotherDaemonHomeIsAnotherContext) {
  const AutomationContext snap = snapshot();
  auto& supervisor = zelkd.supervisor();
  const auto home = supervisor.home();
  const auto source = supervisor.home_source();
  const auto show = request_of("GET", std::string(KEYS_PATH) + "/" + std::string(kKeyId));
  supervisor.set_home(home.string() + "//", source);
  EXPECT_TRUE(send(snap, show));
  supervisor.set_home(home / "elsewhere", source);
  EXPECT_EQ(code_of(send(snap, show)), CONTEXT_CHANGED);
  supervisor.set_home(home, source);
  EXPECT_TRUE(send(snap, show));
}

// "/home/u/dat" is a textual prefix of "/home/u/data" but a different last component, and the path
// without a leading slash is relative. Both must differ, while repeated or trailing slashes must
// not matter.
TEST(AutomationDaemonErrors, SameHomeComparesComponents) {
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"/home/u/data", "/home/u/data", true},   {"/home/u/data/", "/home/u//data", true},
      {"/home/u/data", "/home/u/dat", false},   {"/home/u/data", "home/u/data", false},
      {"/home/u/data", "/home/u/data/x", false}, {"/", "//", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_home(c.a, c.b), c.same) << c.a << " " << c.b;
}

// The error text is looked at before the status, so a 401 or 503 that names context_changed still
// gives CONTEXT_CHANGED. Only a string in the top-level error member counts: a number, an array, a
// nested object or the altered "context_changed!" falls back to the status. Then 401 gives
// SIGN_IN, 403 gives DENIED and the other statuses here UNCONFIRMED. A body that is not valid JSON
// is no obstacle to that fallback.
TEST(AutomationDaemonErrors, MapDaemonError) {
  const struct {
    std::uint16_t status;
    std::string_view body;
    std::string_view code;
  } cases[] = {
      {401, "", SIGN_IN},
      {403, "{}", DENIED},
      {404, R"({"error":"automation.not_found"})", UNCONFIRMED},
      {500, "not json", UNCONFIRMED},
      {409, R"({"error":"automation.context_changed"})", CONTEXT_CHANGED},
      {401, R"({"error":"context_changed"})", CONTEXT_CHANGED},
      {503, R"({"error":"workspace.context_changed"})", CONTEXT_CHANGED},
      {409, R"({"error":"context_changed!"})", UNCONFIRMED},
      {409, R"({"error":15})", UNCONFIRMED},
      {409, R"(["context_changed"])", UNCONFIRMED},
      {409, R"({"detail":{"error":"context_changed"}})", UNCONFIRMED},
      {401, R"({"error":null})", SIGN_IN},
      {403, R"({"error":"automation.denied"} trailing)", DENIED},
  };
  for (const auto& c : cases) {
    api::ApiResponse reply{c.status, {}, common::SecretString(c.body)};
    EXPECT_EQ(map_daemon_error(reply), c.code) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace zelk::desktop::automation_keys
