// The team ownership acceptance against the zelkd stand-in: the argument rules before any dialog,
// the idempotency key by vectors computed apart, every road of the acceptance (a record found, a
// submission, conflicts and their withdrawal) and the recovery file saved before the daemon is
// told the acceptance is complete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/ownership_acceptance.hpp"
#include "app/redeliver_sync_vault.hpp"
#include "handover_rig.hpp"
#include "native_sync/recovery_code.hpp"
#include "support/scratch.hpp"
#include "support/scripted_dialogs.hpp"

namespace zelk::desktop::app {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using handover::testing::HandoverRig;
using handover::testing::kCloudWorkspace;
using native_sync::testing::ScriptedProvider;

// The argument rule wants exactly 43 characters, and this token has them; the malformed cases
// below are cut from it or extended from it.
inline constexpr std::string_view kToken = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
inline constexpr std::string_view kKey = "fc4501d4-26e6-4b10-bd98-033b5e925828";
// A canonical UUID other than kCloudWorkspace: it passes the argument rule and so reaches the
// workspace comparison.
inline constexpr std::string_view kTeam = "7c1e2d3f-4a5b-4c6d-9e7f-8a9b0c1d2e3f";

TEST(OwnershipAcceptance, TheIdempotencyKeyFollowsTheTokenAlone) {
  auto key = [](std::string_view token) { return ownership_idempotency_key(common::byte_view(token)); };
  EXPECT_EQ(key(kToken), kKey);
  EXPECT_EQ(key("abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE"), "2ece6306-5700-43e5-9794-6169a06bc2c8");
  // Repeating the call rules out a random part in the key. A second run could not find the record
  // of the first if the key changed between them.
  EXPECT_EQ(key(kToken), key(kToken));
}

// One hand-over step over a context of its own for as long as it runs.
boost::asio::awaitable<void> hand_over_step(HandoverRig* rig) {
  // The context is a local of the coroutine, so it stays alive while the hand-over is suspended,
  // after the lambda that started it has returned.
  const handover::Context ctx = rig->context();
  co_await handover::hand_over_to_daemon(ctx);
}

// A signed-in password session, the daemon aligned with it and holding this device's vault, a
// private folder for the recovery file and the scripted dialog.
class Acceptance {
 public:
  explicit Acceptance(std::string_view name) : rig_(name) {
    rig_.put_session(handover::testing::password_session());
    rig_.open();
    rig_.step();
    folder_ = dir_.path() / "files";
    // The mode of a new directory depends on the umask, so the chmod that follows sets owner-only
    // access whatever umask the test runs under.
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 0700);
    provider_->answer = native_sync::DialogResult{folder_ / "zelk-recovery.txt"};
  }

  // Wires the acceptance to the rig's own session, supervisor and API; only the dialog is
  // scripted. The closures keep a plain pointer to the rig, so the result must not outlive this
  // object.
  AcceptanceEnv env() {
    AcceptanceEnv env;
    const handover::Context ctx = rig_.context();
    env.sessions = ctx.sessions;
    env.supervisor = ctx.supervisor;
    env.api = ctx.api;
    // The closure shares the provider instead of copying its state, so an answer set later is the
    // one given and the calls counted here are visible to the test.
    env.dialog = [provider = provider_] {
      return native_sync::SaveDialogContext{provider, "Save", "Zelk recovery file", "zelk-recovery.txt", std::nullopt};
    };
    // Captured by value below. A reference to this local would dangle once env() returns.
    HandoverRig* rig = &rig_;
    env.redeliver = [rig] {
      VaultRedelivery redelivery;
      // Read on each call, so a redelivery takes the vault the session holds at that moment.
      redelivery.vault = rig->sessions().shared_sync_vault();
      redelivery.hand_over = [rig] { return hand_over_step(rig); };
      redelivery.connection = [rig] { return rig->daemon().supervisor().connection(); };
      redelivery.vault_delivered_to = [rig](std::uint64_t g) { return rig->sessions().vault_delivered_to(g); };
      return redeliver_sync_vault(std::move(redelivery));
    };
    // Holds its own copy of the context, since the local one ends with env().
    env.read_state = [ctx](const daemon::DaemonConnection& connection) {
      return handover::read_daemon_session_state(ctx, connection);
    };
    return env;
  }

  std::expected<std::string, commands::CommandError> accept(std::string_view token = kToken,
                                                            std::string_view workspace = kCloudWorkspace) {
    // Kept in a named local so that it lives until run() has driven the coroutine to its result.
    const AcceptanceEnv e = env();
    return rig_.run(team_accept_ownership(e, common::SecretString(token), std::string(workspace)));
  }

  // Adds the test's switches to live_session, with the test's value winning on the same key:
  // {"ownership_conflict":"post"} is sent as {"live_session":true,"ownership_conflict":"post"}.
  void control(const json::Value& extra) {
    json::Value all{{"live_session", true}};
    for (auto& [k, v] : extra.items()) all[k] = v;
    rig_.daemon().control(json::dump_compact(all));
  }
  // Filtered by the acceptance path, so the rig's other traffic with the daemon does not disturb
  // the counts. The counts add up over all runs within one test.
  std::vector<json::Value> requests(std::string_view method) {
    return rig_.daemon_requests(method, "/v1/team/ownership-transfers/accept");
  }
  std::size_t all_requests() { return requests("GET").size() + requests("POST").size() + requests("DELETE").size(); }
  // The stand-in's acceptance under the key: its state and record.
  json::Value acceptance() {
    std::ifstream in(rig_.daemon().home() / "zelkd-standin-ownership.json");
    if (!in) return nullptr;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto all = json::read_value(text);
    return all && all->contains(kKey) ? (*all)[std::string(kKey)] : json::Value(nullptr);
  }
  // No value means the file could not be opened; an empty file gives an empty string instead.
  std::optional<std::string> file_text(std::string_view name = "zelk-recovery.txt") {
    std::ifstream in(folder_ / std::string(name));
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Only changes the path the dialog will answer with; the file itself is not created here.
  void choose(std::string_view name) { provider_->answer = native_sync::DialogResult{folder_ / std::string(name)}; }

  HandoverRig& rig() { return rig_; }
  ScriptedProvider& provider() { return *provider_; }
  const fs::path& folder() const { return folder_; }

 private:
  HandoverRig rig_;
  test_support::ScratchDir dir_{"ownership"};
  fs::path folder_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
};

TEST(OwnershipAcceptance, MalformedArgumentsAreRefusedBeforeAnyDialog) {
  Acceptance a("own-args");
  struct Case {
    std::string token;
    std::string workspace;
    const char* message;
  };
  const std::string good(kToken);
  const std::string ws(kCloudWorkspace);
  // Each case breaks one argument and leaves the other valid, so the message shows which rule
  // fired. The tokens are 42 and 44 characters long, then 43 with "+" or "/", which base64url
  // replaces with "-" and "_". The workspaces are in upper case, without hyphens and empty.
  const std::vector<Case> cases{
      {good.substr(1), ws, "token must be 43 base64url characters"},
      {good + "A", ws, "token must be 43 base64url characters"},
      {good.substr(1) + "+", ws, "token must be 43 base64url characters"},
      {good.substr(1) + "/", ws, "token must be 43 base64url characters"},
      {good, "5D7E9F10-2A3B-4C5D-8E6F-7A8B9C0D1E2F", "expected_workspace_id must be a canonical UUID"},
      {good, "5d7e9f102a3b4c5d8e6f7a8b9c0d1e2f", "expected_workspace_id must be a canonical UUID"},
      {good, "", "expected_workspace_id must be a canonical UUID"},
  };
  for (const Case& c : cases) {
    auto refused = a.accept(c.token, c.workspace);
    ASSERT_FALSE(refused) << c.token << " " << c.workspace;
    EXPECT_EQ(refused.error().code, "validation_failed");
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().status, 400);
  }
  EXPECT_EQ(a.provider().calls, 0);
  EXPECT_EQ(a.all_requests(), 0u);
}

TEST(OwnershipAcceptance, CancellingTheDialogSendsNothing) {
  Acceptance a("own-cancel");
  // A default result carries no chosen path, which is how the dialog reports a cancel.
  a.provider().answer = native_sync::DialogResult{};
  auto reply = a.accept();
  ASSERT_TRUE(reply) << reply.error().text();
  // Cancelling is a successful reply, not an error. The flag tells it apart from a withdrawn
  // conflict, which also has a null acceptance but cancelled false.
  EXPECT_EQ(*reply, R"({"cancelled":true,"acceptance":null})");
  // Not even the lookup goes out, so the dialog comes before the first request.
  EXPECT_EQ(a.all_requests(), 0u);
}

TEST(OwnershipAcceptance, SubmitsSavesTheRecoveryFileThenCompletes) {
  Acceptance a("own-submit");
  auto reply = a.accept();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, R"({"cancelled":false,"acceptance":{"workspace_id":")" + std::string(kCloudWorkspace) +
                        R"(","owner_user_id":")" + std::string(handover::testing::kCloudAccount) + R"("}})");
  const auto posts = a.requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  // The body is compared as text, so the order of the fields and the compact form count too.
  EXPECT_EQ(posts[0]["body"], R"({"expected_workspace_id":")" + std::string(kCloudWorkspace) + R"(","token":")" +
                                  std::string(kToken) + R"("})");
  // One request of each kind: the GET looks for a record, the POST submits, and the DELETE
  // completes. All three must carry the same key, or the daemon could not tie them to one
  // acceptance.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    const auto sent = a.requests(method);
    ASSERT_EQ(sent.size(), 1u) << method;
    bool keyed = false;
    for (const auto& h : sent[0]["headers"]) keyed = keyed || (h[0] == "idempotency-key" && h[1] == kKey);
    EXPECT_TRUE(keyed) << method;
  }
  const json::Value record = a.acceptance();
  EXPECT_EQ(record["state"], "completed");
  auto saved = a.file_text();
  ASSERT_TRUE(saved);
  // A search rather than an equality, so the file may hold other text around the code.
  EXPECT_NE(saved->find(record["record"]["recovery_code"].get<std::string>()), std::string::npos);
}

TEST(OwnershipAcceptance, AFileThatHoldsAnotherCodeLeavesTheAcceptancePendingForTheNextRun) {
  Acceptance a("own-resume");
  // A genuine recovery code, so the file is refused for holding a different code and not for being
  // unreadable.
  auto other = native_sync::generate_recovery_code();
  ASSERT_TRUE(other);
  {
    // The inner scope closes the stream, so the code is on disk before the acceptance looks at the
    // file.
    std::ofstream out(a.folder() / "zelk-recovery.txt");
    out << other->view() << "\n";
  }
  ::chmod((a.folder() / "zelk-recovery.txt").c_str(), 0600);
  auto failed = a.accept();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "team.ownership_acceptance_failed");
  // The submission went through and only the save failed. Without the DELETE the record stays
  // pending, which is what lets the next run pick it up.
  EXPECT_EQ(a.acceptance()["state"], "pending");
  EXPECT_TRUE(a.requests("DELETE").empty());

  // Run again with a new file: the daemon's record is found, nothing is submitted twice.
  a.choose("zelk-recovery-2.txt");
  auto reply = a.accept();
  ASSERT_TRUE(reply) << reply.error().text();
  // Both runs are counted: one GET each makes two, while the single POST belongs to the first run.
  EXPECT_EQ(a.requests("POST").size(), 1u);
  EXPECT_EQ(a.requests("GET").size(), 2u);
  EXPECT_EQ(a.acceptance()["state"], "completed");
  ASSERT_TRUE(a.file_text("zelk-recovery-2.txt"));
}

TEST(OwnershipAcceptance, AConflictThatPersistsIsWithdrawnNeverCompleted) {
  Acceptance a("own-conflict");
  // Both the lookup and the submission answer with a conflict, unlike the next test, where the
  // lookup simply finds no record.
  a.control({{"ownership_conflict", "get+post"}});
  auto reply = a.accept();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, R"({"cancelled":false,"acceptance":null})");
  EXPECT_EQ(a.requests("DELETE").size(), 1u);
  // The daemon reads this DELETE as a withdrawal: no recovery code was handed to anyone.
  EXPECT_EQ(a.acceptance()["state"], "withdrawn");
  EXPECT_FALSE(a.file_text());
}

TEST(OwnershipAcceptance, ASubmissionConflictAfterNoRecordIsTheError) {
  Acceptance a("own-post-conflict");
  // The lookup is left alone and finds nothing, so the conflict comes from the submission only and
  // is returned to the caller.
  a.control({{"ownership_conflict", "post"}});
  auto refused = a.accept();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "ownership.conflict");
  EXPECT_EQ(refused.error().message, "the daemon rejected ownership acceptance");
  EXPECT_EQ(refused.error().status, 409);
  // Nothing is withdrawn on this road, in contrast to the conflict that the lookup reports as
  // well.
  EXPECT_TRUE(a.requests("DELETE").empty());
}

TEST(OwnershipAcceptance, AnotherWorkspaceAnywhereIsAWorkspaceChange) {
  {
    // The shell is on another workspace than the transfer's: nothing is asked of the daemon.
    Acceptance a("own-other-expected");
    // The id is well formed, so the refusal is a 409 from the comparison with the session's
    // workspace, not the 400 of the argument rule.
    auto refused = a.accept(kToken, kTeam);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "workspace.changed");
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ(a.all_requests(), 0u);
  }
  {
    // The daemon's record is for another workspace: no file, nothing completed.
    Acceptance a("own-other-record");
    // Only the record's workspace is changed; the session and the argument still agree, so the
    // mismatch can show up only in the daemon's answer.
    a.control({{"ownership_record", {{"workspace_id", kTeam}}}});
    auto refused = a.accept();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "workspace.changed");
    EXPECT_FALSE(a.file_text());
    // The record is checked before the file is saved, and it is left as it was: neither completed
    // nor withdrawn.
    EXPECT_TRUE(a.requests("DELETE").empty());
  }
}

}  // namespace
}  // namespace zelk::desktop::app
