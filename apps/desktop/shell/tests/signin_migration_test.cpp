// The older sign-in migration against the cloud stand-in on a transport clock that moves only
// when the migration sleeps: a committed pair refreshed and installed, an uncommitted older
// transaction cancelled, foreign and undecodable journals dropped without a cloud call, passing
// trouble spending the per-run budget with the journal kept, and a refreshed pair whose install
// was deferred finished after a restart with the very same rotation.
#include <gtest/gtest.h>

#include <algorithm>

#include "adoption_support.hpp"
#include "legacy_journal_support.hpp"
#include "signin/migration.hpp"
#include "signin_rig.hpp"

namespace zelk::desktop::signin {
namespace {

using namespace testing;
using session::testing::CloudRig;
namespace ss = common::secret_store;

// restart() replaces only the session store and the sign-in object. The files on disk, the
// registered device, the cloud's recorded requests and the transport all carry over, so a test can
// compare what was sent before and after a restart.
class MigrationRig {
 public:
  // cloud_ is declared before transport_ and so is built first, which the transport needs because
  // it takes the cloud's runtime. restart() waits for the body, when both transport_ and ops_
  // exist to be handed on.
  MigrationRig() : transport_(std::make_shared<FastTransport>(cloud_.runtime())), ops_(std::make_shared<PickyFileOps>()) {
    restart();
    auto identity = sessions_->device_id();
    // Google Test's ASSERT macros return from the function and cannot be used in a constructor, so
    // a failed set-up throws instead.
    if (!identity) throw std::runtime_error("no device identity: " + identity.error());
    auto install = sessions_->load();
    if (!install) throw std::runtime_error("no install record");
    device_.install_id = std::string(install->install_id.view());
    device_.device_id = (*identity)->device_id;
    device_.sign_pub = common::base64_encode((*identity)->keys.verifying_key);
    device_.kx_pub = common::base64_encode((*identity)->keys.kx_public);
    device_.hw_hash = (*identity)->hw_hash;
    device_.origin = sessions_->cloud()->origin;
    // The cloud gets the same keys and ids that go into device_, so a journal built from device_
    // describes a device the cloud knows.
    cloud_.cloud().register_device((*identity)->keys, device_.device_id, device_.install_id);
  }
  // A destructor body runs before the members are destroyed, so the runtime is stopped while the
  // sessions, sign-in and transport that its work may use still exist.
  ~MigrationRig() { cloud_.runtime().shutdown(); }

  // A new program run over the same files: a new session store and a fresh budget.
  void restart() {
    // The same ops_ goes into the new store, so a fail_replace_of left set would still apply after
    // the restart. Tests that want the next run to succeed clear it themselves.
    sessions_ = cloud_.open(ops_);
    signin_ = std::make_shared<Signin>(transport_);
  }

  // Takes raw text rather than JSON so that a case can store a payload that does not parse. A
  // failed ASSERT here ends only this helper, not the test that called it.
  void write_payload(std::string_view payload) {
    ASSERT_TRUE(ss::write(sessions_->store(), kLegacyJournalFile, common::byte_view(payload)));
  }
  void write_journal(const json::Value& journal) { write_payload(json::dump_compact(journal)); }
  // Looks at the disk, not at anything the program holds in memory, so the answer means the same
  // before and after restart().
  bool journal_kept() const { return std::filesystem::exists(folder() / kLegacyJournalFile); }
  bool rotation_kept() const { return std::filesystem::exists(folder() / kLegacyRotationFile); }

  MigrationResult migrate() { return cloud_.run(migrate_legacy_journal(*signin_, *sessions_)); }

  std::vector<cloud::testing::RecordedRequest> requests(std::string_view path) { return cloud_.requests(path); }
  // Counts by path prefix, so a refresh, a cancel or another call under the native sign-in path
  // all show up. Each comparison adds 0 or 1.
  std::size_t native_calls() {
    std::size_t n = 0;
    for (const auto& r : cloud_.cloud().requests()) n += r.path.starts_with("/v1/auth/native/");
    return n;
  }
  void script(std::string_view path, std::initializer_list<json::Value> answers) {
    cloud_.cloud().script("POST", path, answers);
  }
  void switches(std::string_view body) { cloud_.cloud().call_control("POST", "/__standin/switches", body); }

  std::filesystem::path folder() const { return sessions_->store().folder; }
  const JournalDevice& device() const { return device_; }
  session::SessionManager& sessions() { return *sessions_; }
  FastTransport& transport() { return *transport_; }
  PickyFileOps& ops() { return *ops_; }

 private:
  CloudRig cloud_;
  std::shared_ptr<FastTransport> transport_;
  std::shared_ptr<PickyFileOps> ops_;
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<Signin> signin_;
  JournalDevice device_;
};

// Keeps only the two step names the migration tests pin, in the order logged. Comparing the whole
// vector therefore also fails on an extra, missing or reordered line, while unrelated log entries
// do no harm.
std::vector<std::string> migrate_lines(const common::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.entries())
    if (e.message.starts_with("step=migrate") || e.message.starts_with("step=legacy_cancel")) out.push_back(e.message);
  return out;
}

json::Value body_of(const cloud::testing::RecordedRequest& r) { return *json::read_value(r.body); }
// A string comes back without its JSON quotes, and other values come back as their JSON text, so a
// wrong type shows up as a readable mismatch instead of an exception.
std::string text_of(const json::Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

TEST(LegacyMigration, CommittedPairIsRefreshedAndInstalledWithAHandoverOwed) {
  MigrationRig rig;
  rig.write_journal(committed_journal(rig.device()));
  common::log::Capture capture;
  EXPECT_EQ(rig.migrate(), MigrationResult::adopted);
  EXPECT_EQ(migrate_lines(capture), std::vector<std::string>{"step=migrate result=committed_pair_adopted"});
  auto refreshes = rig.requests("/v1/auth/native/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  const json::Value sent = body_of(refreshes[0]);
  EXPECT_EQ(text_of(sent["grant_id"]), session::testing::kShellGrant);
  EXPECT_EQ(text_of(sent["audience"]), "zelk-shell");
  EXPECT_EQ(text_of(sent["install_id"]), rig.device().install_id);
  EXPECT_EQ(text_of(sent["device_id"]), rig.device().device_id);
  // The expected token comes from building the journal a second time, which relies on
  // committed_journal giving the same token for the same device on each call.
  EXPECT_EQ(text_of(sent["refresh"]), text_of(committed_journal(rig.device())["staged_reply"]["grants"][0]["refresh"]));
  EXPECT_EQ(refreshes[0].proof, "valid");
  EXPECT_TRUE(rig.sessions().has_native_session());
  auto owed = rig.sessions().pending_handover();
  ASSERT_TRUE(owed);
  // The hand-over is recorded as owed with no grant in it yet; the migration brings the session in
  // but does not carry the hand-over out.
  EXPECT_FALSE(owed->grant);
  EXPECT_FALSE(rig.journal_kept());
  EXPECT_FALSE(rig.rotation_kept());
  // Nothing left: the next run has nothing to do.
  EXPECT_EQ(rig.migrate(), MigrationResult::done);
}

// A different version or origin makes a journal foreign, while a payload that fails to parse or to
// fit the expected shape is undecodable, with the kind of failure in brackets. Either way the
// result is done at the first run, with no retry and no budget spent.
TEST(LegacyMigration, DroppedWithoutACloudCall) {
  struct Case {
    const char* name;
    // The payload is made by a function because the device's ids and origin are known only once
    // that case's rig has been built.
    std::function<std::string(const JournalDevice&)> payload;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"format version 2",
       [](const JournalDevice& d) {
         auto j = committed_journal(d);
         j["v"] = 2;
         return json::dump_compact(j);
       },
       "step=migrate result=foreign_journal_dropped"},
      {"no format version",
       [](const JournalDevice& d) {
         auto j = committed_journal(d);
         j.erase("v");
         return json::dump_compact(j);
       },
       "step=migrate result=foreign_journal_dropped"},
      {"origin with a trailing slash",
       [](const JournalDevice& d) {
         // The origin is compared as exact text: one added slash is enough to make the journal
         // foreign.
         auto j = committed_journal(d);
         j["cloud_origin"] = d.origin + "/";
         return json::dump_compact(j);
       },
       "step=migrate result=foreign_journal_dropped"},
      {"trailing text", [](const JournalDevice& d) { return json::dump_compact(committed_journal(d)) + "{}"; },
       "step=migrate result=undecodable (syntax)"},
      {"empty payload", [](const JournalDevice&) { return std::string(); }, "step=migrate result=undecodable (eof)"},
      {"a staged reply of the newer protocol",
       [](const JournalDevice& d) {
         // The journal's own version stays valid here and only the nested reply changes, so this
         // is reported as a data error and not as a foreign journal.
         auto j = committed_journal(d);
         j["staged_reply"]["protocol"] = "zelk-native-auth/v2";
         return json::dump_compact(j);
       },
       "step=migrate result=undecodable (data)"},
      {"uncommitted after the flow ended",
       [](const JournalDevice& d) { return json::dump_compact(uncommitted_journal(d, "terminal")); },
       "step=migrate result=uncommitted_dropped"},
  };
  for (const auto& c : cases) {
    // A new rig for each case keeps one case's files, recorded requests and spent attempts from
    // reaching the next.
    MigrationRig rig;
    rig.write_payload(c.payload(rig.device()));
    common::log::Capture capture;
    EXPECT_EQ(rig.migrate(), MigrationResult::done) << c.name;
    EXPECT_EQ(migrate_lines(capture), std::vector<std::string>{c.line}) << c.name;
    // Zero covers cancels as well as refreshes. The last case is an uncommitted journal, yet its
    // terminal state means there is no transaction left to cancel.
    EXPECT_EQ(rig.native_calls(), 0u) << c.name;
    EXPECT_FALSE(rig.journal_kept()) << c.name;
    EXPECT_FALSE(rig.sessions().is_loaded()) << c.name;
  }
}

TEST(LegacyMigration, UncommittedTransactionIsCancelledUnderTheOlderProtocol) {
  MigrationRig rig;
  rig.write_journal(uncommitted_journal(rig.device()));
  rig.script("/v1/auth/native/cancel", {json::Value{{"reset", true}}});
  common::log::Capture capture;
  EXPECT_EQ(rig.migrate(), MigrationResult::done);
  EXPECT_EQ(migrate_lines(capture),
            (std::vector<std::string>{"step=legacy_cancel attempt=1/3 result=network next_in_ms=5000",
                                      "step=legacy_cancel attempt=2/3 result=ok",
                                      "step=migrate result=uncommitted_dropped"}));
  // Exactly one wait, between the two tries, and none after the success.
  EXPECT_EQ(rig.transport().sleeps(), std::vector<std::uint64_t>{5000});
  auto cancels = rig.requests("/v1/auth/native/cancel");
  ASSERT_EQ(cancels.size(), 2u);
  const json::Value sent = body_of(cancels[1]);
  EXPECT_EQ(text_of(sent["transaction_id"]), kTransaction);
  EXPECT_EQ(text_of(sent["transaction_code"]), kCode);
  EXPECT_EQ(text_of(sent["install_id"]), rig.device().install_id);
  EXPECT_EQ(text_of(sent["device_id"]), rig.device().device_id);
  // One cancel id for every try.
  EXPECT_EQ(text_of(body_of(cancels[0])["cancel_id"]), text_of(sent["cancel_id"]));
  EXPECT_FALSE(rig.journal_kept());
}

// An error the cloud states outright is final, unlike the dropped connection in the test above:
// there is one try out of three, no wait, and the journal goes even though the cancel did not
// succeed.
TEST(LegacyMigration, CancelRefusedGivesUpAtOnceAndDropsTheJournal) {
  MigrationRig rig;
  rig.write_journal(uncommitted_journal(rig.device()));
  rig.script("/v1/auth/native/cancel",
             {json::Value{{"status", 410}, {"json", {{"error", "auth.native.expired"}, {"message", "gone"}}}}});
  common::log::Capture capture;
  EXPECT_EQ(rig.migrate(), MigrationResult::done);
  const auto lines = migrate_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  // Only the start and the end of the line are pinned, leaving the text between them free.
  EXPECT_TRUE(lines[0].starts_with("step=legacy_cancel attempt=1/3 result=auth.native.expired")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("(giving up)")) << lines[0];
  EXPECT_EQ(lines[1], "step=migrate result=uncommitted_dropped");
  EXPECT_FALSE(rig.journal_kept());
}

// The log word shows how the answer was read: a coded error gives its code, an empty 401 gives
// refresh_decode_401, and an empty 418 gives refresh_http_418. Even slow_down counts as a refusal
// here, so the pair is dropped at the first run and not deferred.
TEST(LegacyMigration, RefusedRefreshDropsThePair) {
  struct Case {
    json::Value answer;
    std::string word;
  };
  const std::vector<Case> cases = {
      {json::Value{{"status", 401}, {"body", ""}}, "refresh_decode_401"},
      {json::Value{{"status", 418}, {"body", ""}}, "refresh_http_418"},
      {json::Value{{"status", 401}, {"json", {{"error", "auth.native.unauthorized"}, {"message", "no"}}}},
       "refresh_auth.native.unauthorized"},
      {json::Value{{"status", 429}, {"json", {{"error", "auth.native.slow_down"}, {"message", "slow"}}}},
       "refresh_auth.native.slow_down"},
  };
  for (const auto& c : cases) {
    MigrationRig rig;
    rig.write_journal(committed_journal(rig.device()));
    // One scripted answer per case is enough because a refusal is not tried again.
    rig.script("/v1/auth/native/refresh", {c.answer});
    common::log::Capture capture;
    EXPECT_EQ(rig.migrate(), MigrationResult::done) << c.word;
    EXPECT_EQ(migrate_lines(capture), (std::vector<std::string>{"step=migrate result=" + c.word,
                                                                "step=migrate result=pair_rejected_by_cloud"}));
    EXPECT_FALSE(rig.journal_kept());
    EXPECT_FALSE(rig.rotation_kept());
    EXPECT_FALSE(rig.sessions().is_loaded());
  }
}

// A 503 says nothing about the pair itself, so the journal is kept and each run spends one of five
// attempts. Runs 1 to 4 return deferred; the fifth returns done and removes the journal although
// the cloud never refused it.
TEST(LegacyMigration, TransientRefreshFailuresSpendTheBudgetOfFive) {
  MigrationRig rig;
  rig.write_journal(committed_journal(rig.device()));
  // Each call queues one more answer, so all five runs meet a 503.
  for (int i = 0; i < 5; ++i) rig.script("/v1/auth/native/refresh", {json::Value{{"status", 503}, {"body", ""}}});
  common::log::Capture capture;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(rig.migrate(), MigrationResult::deferred) << i;
    EXPECT_TRUE(rig.journal_kept()) << i;
  }
  EXPECT_EQ(rig.migrate(), MigrationResult::done);
  EXPECT_FALSE(rig.journal_kept());
  std::vector<std::string> expected;
  for (int i = 1; i <= 4; ++i)
    expected.push_back("step=migrate attempt=" + std::to_string(i) + "/5 result=refresh_deferred next_in_ms=60000");
  // The last line differs from the others: with no attempt left there is no next time, so the
  // delay is 0 and the line says it is giving up.
  expected.push_back("step=migrate attempt=5/5 result=refresh_deferred next_in_ms=0 (giving up)");
  EXPECT_EQ(migrate_lines(capture), expected);
  // Every try resent the one rotation written before the first.
  auto refreshes = rig.requests("/v1/auth/native/refresh");
  ASSERT_EQ(refreshes.size(), 5u);
  // The whole body is compared, so the rotation id must be the same in all five. A new id on a
  // retry would look to the cloud like a second use of the token.
  for (const auto& r : refreshes) EXPECT_EQ(r.body, refreshes[0].body);
}

TEST(LegacyMigration, BusyDeviceCredentialsDeferAndKeepTheJournal) {
  MigrationRig rig;
  rig.write_journal(committed_journal(rig.device()));
  // A daemon sign-out is owed: the credentials are busy, the journal is not foreign.
  rig.sessions().with_state([](session::SessionState& s) { s.daemon_logout_owed = true; });
  common::log::Capture capture;
  EXPECT_EQ(rig.migrate(), MigrationResult::deferred);
  EXPECT_TRUE(rig.journal_kept());
  // The busy check comes before the refresh, so no token is spent on a run that could not finish.
  EXPECT_EQ(rig.native_calls(), 0u);
  EXPECT_EQ(migrate_lines(capture),
            std::vector<std::string>{"step=migrate attempt=1/5 result=device_parts_Busy next_in_ms=60000"});
  // Once the sign-out is through, the next run adopts the pair.
  rig.sessions().with_state([](session::SessionState& s) { s.daemon_logout_owed = false; });
  // No restart in between: a deferred run leaves the same program able to adopt the pair later.
  EXPECT_EQ(rig.migrate(), MigrationResult::adopted);
  EXPECT_FALSE(rig.journal_kept());
}

TEST(LegacyMigration, RefreshedPairSurvivesADeferredInstallAndARestart) {
  MigrationRig rig;
  // With this switch the cloud takes a refresh token once. The second run can therefore succeed
  // only by repeating the first request exactly, which is what the kept rotation file is for.
  rig.switches(R"({"single_use_refresh":true})");
  rig.write_journal(committed_journal(rig.device()));
  // The session file cannot be written: the install is deferred after the token was spent.
  rig.ops().fail_replace_of = "session.bin";
  common::log::Capture capture;
  EXPECT_EQ(rig.migrate(), MigrationResult::deferred);
  EXPECT_TRUE(rig.journal_kept());
  EXPECT_TRUE(rig.rotation_kept());
  EXPECT_FALSE(rig.sessions().is_loaded());
  EXPECT_EQ(migrate_lines(capture),
            std::vector<std::string>{"step=migrate attempt=1/5 result=install_deferred next_in_ms=60000"});

  rig.ops().fail_replace_of.clear();
  rig.restart();
  EXPECT_EQ(rig.migrate(), MigrationResult::adopted);
  EXPECT_TRUE(rig.sessions().has_native_session());
  EXPECT_FALSE(rig.journal_kept());
  EXPECT_FALSE(rig.rotation_kept());
  auto refreshes = rig.requests("/v1/auth/native/refresh");
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(refreshes[1].body, refreshes[0].body);
  // The idempotency key must be repeated along with the body, since it is part of what marks the
  // second request as the same one.
  EXPECT_EQ(refreshes[1].header_values("idempotency-key"), refreshes[0].header_values("idempotency-key"));
}

// The first run leaves a rotation for one grant on disk; the second finds it next to a journal for
// another. It must make a new rotation, or the new pair would be refreshed with a request that
// belongs to the old one.
TEST(LegacyMigration, KeptRotationServesOnlyItsOwnPair) {
  MigrationRig rig;
  rig.write_journal(committed_journal(rig.device()));
  rig.ops().fail_replace_of = "session.bin";
  ASSERT_EQ(rig.migrate(), MigrationResult::deferred);
  ASSERT_TRUE(rig.rotation_kept());
  rig.ops().fail_replace_of.clear();
  rig.restart();
  // Another journal, of another shell grant: the kept rotation is not sent for it.
  json::Value other = committed_journal(rig.device());
  const std::string other_id = "91111111-2222-4333-8444-555555555555";
  // The grant id stands in the staged reply, the commit and the receipt. All three change together
  // so that the journal still agrees with itself and differs from the first only in its grant.
  other["staged_reply"]["grants"][0]["grant_id"] = other_id;
  other["pair"]["commit"]["grant_ids"][0] = other_id;
  other["pair"]["receipt"]["grant_ids"][0] = other_id;
  rig.write_journal(other);
  EXPECT_EQ(rig.migrate(), MigrationResult::adopted);
  auto refreshes = rig.requests("/v1/auth/native/refresh");
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(text_of(body_of(refreshes[1])["grant_id"]), other_id);
  EXPECT_NE(text_of(body_of(refreshes[1])["rotation_id"]), text_of(body_of(refreshes[0])["rotation_id"]));
  EXPECT_FALSE(rig.rotation_kept());
}

// The deferred run leaves both files, and the test then deletes the journal alone. A rotation has
// no use without its journal, so the next run clears it and reports done.
TEST(LegacyMigration, RotationWithoutItsJournalIsRemoved) {
  MigrationRig rig;
  rig.write_journal(committed_journal(rig.device()));
  rig.ops().fail_replace_of = "session.bin";
  ASSERT_EQ(rig.migrate(), MigrationResult::deferred);
  rig.ops().fail_replace_of.clear();
  std::filesystem::remove(rig.folder() / kLegacyJournalFile);
  ASSERT_TRUE(rig.rotation_kept());
  EXPECT_EQ(rig.migrate(), MigrationResult::done);
  EXPECT_FALSE(rig.rotation_kept());
}

// A loaded session wins over a journal: the pair is dropped without a refresh, so the session in
// use is not replaced.
TEST(LegacyMigration, CommittedPairWithASessionLoadedIsDropped) {
  MigrationRig rig;
  rig.write_journal(committed_journal(rig.device()));
  ASSERT_EQ(rig.migrate(), MigrationResult::adopted);
  // An older journal found again while that session is loaded.
  rig.write_journal(committed_journal(rig.device()));
  common::log::Capture capture;
  EXPECT_EQ(rig.migrate(), MigrationResult::done);
  EXPECT_EQ(migrate_lines(capture), std::vector<std::string>{"step=migrate result=session_exists"});
  // The one refresh belongs to the first run; the second added none.
  EXPECT_EQ(rig.requests("/v1/auth/native/refresh").size(), 1u);
  EXPECT_FALSE(rig.journal_kept());
}

// The file is written directly, not through the secret store, so reading it fails before there is
// a payload to decode. A failed read may pass, so it is deferred and counted, whereas a payload
// that was read but does not decode is dropped at once.
TEST(LegacyMigration, DamagedFileSpendsTheBudgetThenGoes) {
  MigrationRig rig;
  test_support::write_file(rig.folder() / kLegacyJournalFile, "not a secret store file");
  common::log::Capture capture;
  // Four runs leave one attempt of the five, so the journal must still be there before the next
  // run and gone after it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.migrate(), MigrationResult::deferred);
  EXPECT_TRUE(rig.journal_kept());
  EXPECT_EQ(rig.migrate(), MigrationResult::done);
  EXPECT_FALSE(rig.journal_kept());
  const auto lines = migrate_lines(capture);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "step=migrate attempt=1/5 result=read_failed next_in_ms=60000");
  EXPECT_EQ(lines[4], "step=migrate attempt=5/5 result=read_failed next_in_ms=0 (giving up)");
}

}  // namespace
}  // namespace zelk::desktop::signin
