// The native sync-key request against the zelkd stand-in: the vault is re-delivered first (the
// request goes out only to the daemon generation that accepted it, over that very connection),
// every kind of daemon answer maps to its command error by table, the strict key state, the
// reply the page gets, and a daemon restart between delivery and request.
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "native_sync/sync_keys.hpp"
#include "native_sync_support.hpp"
#include "support/daemon_rig.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::native_sync {
namespace {

namespace json = common::json;
namespace asio = boost::asio;
using daemon::testing::DaemonRig;
using commands::CommandError;

const std::string kCode = "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFYY-DENB-WHA5-DYPQ";
// Serves both as the daemon's input and as the expected output, so its fields must stay in the
// order in which the state is serialised.
const std::string kState =
    R"({"workspace_id":"w1","state":"pending_confirmation","active_key_version":3,"missing_versions":[1],"unconfirmed_versions":[2,3]})";

// One daemon serves the whole suite, since starting it is the slow part, while the vault hand-over
// is made anew for each test. Scripted replies and the request log live in the daemon, so a test
// scripts what it needs before it posts.
class SyncKeyRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new DaemonRig("sync-keys");
    ASSERT_EQ(daemon_->start().state, daemon::DaemonState::Running);
  }
  static void TearDownTestSuite() {
    daemon_->stop();
    delete daemon_;
  }
  void SetUp() override {
    handover_ = std::make_unique<testing::VaultHandOver>(*daemon_);
    vault_ = handover_->vault();
  }

  // The two callbacks are the steps of a request: redeliver hands over the vault, and send uses
  // the connection it is given. They capture this, so the result must not outlive the fixture.
  SyncKeyRequestEnv env() {
    SyncKeyRequestEnv env;
    env.redeliver = [this] { return handover_->redeliver(); };
    env.send = [this](const daemon::DaemonConnection& connection, const api::ApiRequest& request) {
      return handover_->send(connection, request);
    };
    return env;
  }

  // Runs the asynchronous request to its end on the daemon rig's runtime. A test can pass its own
  // environment to change one step, as the restart test does.
  std::expected<SyncKeyState, CommandError> post(std::string path = "/v1/sync/keys/setup",
                                                 json::Value body = json::Value{{"recovery_code", kCode}},
                                                 std::optional<SyncKeyRequestEnv> with = std::nullopt) {
    return daemon_->runtime().block_on(post_sync_key_request(with ? std::move(*with) : env(), std::move(path), std::move(body)));
  }
  // setup_reply is inserted as raw JSON, so it must be a complete object. The unlock status
  // decides the vault delivery that precedes the request; 204 means accepted.
  static void script(const std::string& setup_reply, int unlock_status = 204) {
    daemon_->control(R"({"replies":{"POST /v1/sync/keys/unlock":{"status":)" + std::to_string(unlock_status) +
                     R"(},"POST /v1/sync/keys/setup":)" + setup_reply + "}}");
  }
  // Flattens a result to one line: the serialised state, or code, message and status. Details are
  // marked only when present, so unexpected ones would fail the comparison.
  static std::string text(const std::expected<SyncKeyState, CommandError>& r) {
    if (r) return "state " + SyncKeysReply{false, *r}.serialize();
    return r.error().code + " | " + r.error().message + " | " + std::to_string(r.error().status) +
           (r.error().details ? " | details" : "");
  }

  static DaemonRig* daemon_;
  std::unique_ptr<testing::VaultHandOver> handover_;
  std::shared_ptr<sync_vault::SyncVault> vault_;
};
DaemonRig* SyncKeyRequest::daemon_ = nullptr;

TEST_F(SyncKeyRequest, EachDaemonAnswerMapsToItsResult) {
  // The page gets status 500 and one fixed text, whichever part of the state was wrong.
  const std::string invalid = "sync.native_recovery_failed | daemon returned an invalid public sync-key state | 500";
  // The only daemon answer in the table with an error code of its own, so the page can tell a
  // wrong recovery code from a failure.
  const std::string outdated = "sync.recovery_outdated | the current recovery code was rejected by the sync key | 400";
  auto rejected = [](int status) {
    return "sync.native_recovery_failed | daemon rejected the native sync request (HTTP " + std::to_string(status) +
           ") | 500";
  };
  // Encodes the body as a JSON string, so the daemon can be made to send text that is not valid
  // JSON itself.
  auto reply = [](int status, const std::string& text) {
    return R"({"status":)" + std::to_string(status) + R"(,"text":)" + json::dump_compact(json::Value(text)) + "}";
  };
  struct Case {
    std::string reply;
    std::string outcome;
  };
  // Only status 200 is read as a state; 201 with a good body is still a rejection. An absent
  // active_key_version becomes null, but both version lists are required. Extra or repeated
  // fields, negative or fractional versions and trailing text are refused, trailing white space is
  // not. In other answers the code is looked for in "code", in "error" as text, or in "code"
  // inside "error". A top-level "code" comes first, so sync.other hides the recovery code beside
  // it.
  const std::vector<Case> cases = {
      {reply(200, R"({"key":)" + kState + "}"), "state {\"cancelled\":false,\"key\":" + kState + "}"},
      {reply(200, R"({"key":{"workspace_id":"w1","state":"ready","missing_versions":[],"unconfirmed_versions":[]}})"),
       R"(state {"cancelled":false,"key":{"workspace_id":"w1","state":"ready","active_key_version":null,"missing_versions":[],"unconfirmed_versions":[]}})"},
      {reply(200, R"({"key":{"workspace_id":"w1","state":"disabled","active_key_version":null,"missing_versions":[],"unconfirmed_versions":[]}})"),
       R"(state {"cancelled":false,"key":{"workspace_id":"w1","state":"disabled","active_key_version":null,"missing_versions":[],"unconfirmed_versions":[]}})"},
      {reply(200, R"({"key":)" + kState + R"(,"extra":1})"), invalid},
      {reply(200, R"({"key":{"workspace_id":"w1","state":"ready","unconfirmed_versions":[]}})"), invalid},
      {reply(200, R"({"key":{"workspace_id":"w1","state":"locked","missing_versions":[],"unconfirmed_versions":[]}})"), invalid},
      {reply(200, R"({"key":{"workspace_id":"w1","state":"ready","active_key_version":-1,"missing_versions":[],"unconfirmed_versions":[]}})"), invalid},
      {reply(200, R"({"key":{"workspace_id":"w1","state":"ready","missing_versions":[1.5],"unconfirmed_versions":[]}})"), invalid},
      {reply(200, R"({"key":{"workspace_id":"w1","workspace_id":"w2","state":"ready","missing_versions":[],"unconfirmed_versions":[]}})"), invalid},
      {reply(200, R"({"key":)" + kState + "} x"), invalid},
      {reply(200, R"({"key":)" + kState + "}  \n"), "state {\"cancelled\":false,\"key\":" + kState + "}"},
      {reply(200, ""), invalid},
      {reply(409, R"({"error":{"code":"sync.recovery_invalid","message":"no"}})"), outdated},
      {reply(400, R"({"code":"sync.recovery_invalid"})"), outdated},
      {reply(422, R"({"error":"sync.recovery_invalid"})"), outdated},
      {reply(409, R"({"code":"sync.other","error":"sync.recovery_invalid"})"), rejected(409)},
      {reply(409, R"(["sync.recovery_invalid"])"), rejected(409)},
      {reply(503, ""), rejected(503)},
      {reply(500, "not json"), rejected(500)},
      {reply(201, R"({"key":)" + kState + "}"), rejected(201)},
      {R"({"status":204})", rejected(204)},
  };
  for (const auto& c : cases) {
    // The reply must be in place before the post, which reaches the daemon at once.
    script(c.reply);
    EXPECT_EQ(text(post()), c.outcome) << c.reply;
  }
  // Each request went to the daemon, right after its own vault delivery, with its body.
  const auto unlocks = daemon_->requests_to("/v1/sync/keys/unlock");
  const auto setups = daemon_->requests_to("/v1/sync/keys/setup");
  // Exactly one setup request for each case, so nothing was retried, not even after a rejection.
  // The log belongs to the shared daemon, so a setup request sent earlier would be counted too.
  ASSERT_EQ(setups.size(), cases.size());
  EXPECT_GE(unlocks.size(), cases.size());
  // Compared as text, so the body must be compact JSON with nothing added.
  EXPECT_EQ(setups.back()["body"], R"({"recovery_code":")" + kCode + R"("})");
}

TEST_F(SyncKeyRequest, TheStandInRoutesAnswerTheirOwnState) {
  daemon_->control(R"({"replies":{"POST /v1/sync/keys/unlock":{"status":204}},"sync_key_state":)" + kState + "}");
  EXPECT_EQ(text(post("/v1/sync/keys/rotation-code")), "state {\"cancelled\":false,\"key\":" + kState + "}");
  EXPECT_EQ(text(post("/v1/sync/keys/recover",
                      json::Value{{"recovery_code", kCode}, {"replacement_recovery_code", kCode}})),
            "state {\"cancelled\":false,\"key\":" + kState + "}");
  EXPECT_EQ(text(post("/v1/sync/keys/recover", json::Value{{"recovery_code", kCode}})),
            "sync.recovery_outdated | the current recovery code was rejected by the sync key | 400");
  // A cancelled reply leaves the key out altogether instead of sending null.
  EXPECT_EQ((SyncKeysReply{true, std::nullopt}.serialize()), R"({"cancelled":true})");
  // The state alone, as the key set-up reads it from a longer reply.
  ASSERT_TRUE(SyncKeyState::deserialize(kState));
  EXPECT_EQ(SyncKeyState::deserialize(kState)->unconfirmed_versions, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_FALSE(SyncKeyState::deserialize(R"({"workspace_id":"w1","state":"ready","missing_versions":[],"unconfirmed_versions":[],"x":1})"));
  // The values are right and in order, but only an object with named fields is accepted.
  EXPECT_FALSE(SyncKeyState::deserialize(R"(["w1","ready",null,[],[]])"));
}

TEST_F(SyncKeyRequest, NothingIsSentWhenTheVaultWasNotAccepted) {
  const auto before = daemon_->requests_to("/v1/sync/keys/setup").size();
  // The setup reply is scripted as 200 with an empty object, which would give the invalid-state
  // error. The delivery error below therefore shows that the setup request did not decide the
  // result.
  script(R"({"status":200,"text":"{}"})", 403);  // the daemon refuses the vault
  EXPECT_EQ(text(post()), "sync.native_recovery_failed | the daemon did not accept the protected sync vault | 500");
  // The user's lock is lifted by the ceremony's re-delivery, whatever the daemon then says.
  script(R"({"status":200,"text":"{}"})", 204);
  // The setup reply is still unusable, so the post fails. The lock must be gone all the same,
  // because the re-delivery lifted it before the request was answered.
  vault_->lock_by_user();
  EXPECT_EQ(text(post()), "sync.native_recovery_failed | daemon returned an invalid public sync-key state | 500");
  EXPECT_EQ(vault_->state(), (sync_vault::VaultState{false, std::nullopt}));
  // Two posts but one new request: the first stopped at the refused vault.
  EXPECT_EQ(daemon_->requests_to("/v1/sync/keys/setup").size(), before + 1);
}

TEST_F(SyncKeyRequest, ADaemonRestartAfterTheDeliveryFailsTheRequestWithTheClientsText) {
  script(R"({"status":200,"text":"{}"})");
  auto with = env();
  // Copied before with.send is replaced, so the new callback calls the original step and not
  // itself.
  auto send = with.send;
  with.send = [send](const daemon::DaemonConnection& connection, const api::ApiRequest& request) {
    // By now the vault has been delivered and the connection chosen. The restarted daemon never
    // accepted that vault, so the request must fail and not move over to it.
    daemon_->stop();
    EXPECT_EQ(daemon_->start().state, daemon::DaemonState::Running);
    return send(connection, request);
  };
  EXPECT_EQ(text(post("/v1/sync/keys/setup", json::Value{{"recovery_code", kCode}}, std::move(with))),
            "sync.native_recovery_failed | " + std::string(api::CONNECTION_CHANGED) + " | 500");
  // And with no daemon at all the supervisor's text is the error.
  daemon_->stop();
  auto down = text(post());
  // Only the start is compared, since the rest is the supervisor's own wording.
  EXPECT_TRUE(down.starts_with("sync.native_recovery_failed | daemon ")) << down;
  // The daemon is shared, so it has to run again for the tests that follow.
  ASSERT_EQ(daemon_->start().state, daemon::DaemonState::Running);
}

// The daemon's state text is quoted in the refusal, cut after 128 bytes as every quoted text.
TEST(SyncKeyStateText, AnUnknownStateIsQuotedWithinBounds) {
  auto state = [](const std::string& s) {
    return R"({"workspace_id":"w1","state":")" + s + R"(","missing_versions":[],"unconfirmed_versions":[]})";
  };
  EXPECT_EQ(SyncKeyState::deserialize(state("gone")).error(), "unknown sync-key state `gone`");
  // Exactly 128 bytes still fit and are quoted whole, without an ellipsis.
  EXPECT_EQ(SyncKeyState::deserialize(state(std::string(128, 's'))).error(),
            "unknown sync-key state `" + std::string(128, 's') + "`");
  // Of 100000 bytes the first 128 are kept, and the ellipsis comes on top of them. The text passes
  // through read_reply unchanged, so the bound also holds for a whole reply.
  EXPECT_EQ(read_reply(R"({"key":)" + state(std::string(100000, 's')) + "}").error(),
            "unknown sync-key state `" + std::string(128, 's') + "\u2026`");
}

}  // namespace
}  // namespace zelk::desktop::native_sync
