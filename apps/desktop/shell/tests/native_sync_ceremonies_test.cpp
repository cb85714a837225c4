// The four sync-key commands against the zelkd stand-in (which keeps the workspace's current
// recovery code and records every body it receives), with real recovery files in a private
// folder, the dialogs answered by a scripted provider through the real dialog channel, the
// vault re-delivered before each request as the program does it, and the hand-over lock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "native_sync/ceremonies.hpp"
#include "native_sync/recovery_code.hpp"
#include "native_sync/reset_files.hpp"
#include "native_sync_support.hpp"
#include "support/daemon_rig.hpp"
#include "support/scratch.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::native_sync {
namespace {

namespace json = common::json;
namespace fs = std::filesystem;
using daemon::testing::DaemonRig;

const std::string kCode = "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFYY-DENB-WHA5-DYPQ";
// A second canonical code.
std::string other_code() {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(0x77);
  return std::string(recovery_code_of(bytes).view());
}
const std::string kOther = other_code();
const std::string kWorkspace = "5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f";
const std::string kResetId = "11111111-2222-4333-8444-555555555555";

// Answers each dialog with the next scripted answer from a thread of its own, as the main loop
// would; a callback may run first (to change the world while the user looks at the dialog).
class ScriptedDialogs final : public RecoveryDialogProvider {
 public:
  struct Step {
    DialogResult answer;
    std::function<void()> meanwhile;
  };
  std::deque<Step> steps;
  int asked = 0;
  void save(webshell::SaveDialogOptions, std::function<void(DialogResult)> done) override { reply(std::move(done)); }
  void open(webshell::OpenDialogOptions, std::function<void(DialogResult)> done) override { reply(std::move(done)); }

 private:
  void reply(std::function<void(DialogResult)> done) {
    ++asked;
    Step step = steps.empty() ? Step{} : std::move(steps.front());
    if (!steps.empty()) steps.pop_front();
    std::thread([done = std::move(done), step = std::move(step)]() mutable {
      if (step.meanwhile) step.meanwhile();
      done(step.answer);
    }).detach();
  }
};

class SyncKeyCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new DaemonRig("sync-ceremonies");
    ASSERT_EQ(daemon_->start().state, daemon::DaemonState::Running);
  }
  static void TearDownTestSuite() {
    daemon_->stop();
    delete daemon_;
  }
  void SetUp() override {
    if (!daemon_->supervisor().connection()) { ASSERT_EQ(daemon_->start().state, daemon::DaemonState::Running); }
    daemon_->control("{}");
    fs::remove(daemon_->home() / "zelkd-standin-sync.json");
    ::chmod(dir_.path().c_str(), 0700);
    vault_handover_ = std::make_unique<testing::VaultHandOver>(*daemon_);
    vault_ = vault_handover_->vault();
  }

  CeremonyEnv env() {
    CeremonyEnv env;
    env.hand_over_lock = [this] { return handover_.lock(); };
    env.open_dialog = [this] { return choose_recovery_file_dialog(OpenDialogContext{dialogs_, "open", "f", std::nullopt}); };
    env.save_dialog = [this] {
      return save_recovery_file_dialog(SaveDialogContext{dialogs_, "save", "f", "r.txt", std::nullopt});
    };
    env.post = [this](std::string path, json::Value body) {
      SyncKeyRequestEnv request;
      request.redeliver = [this] { return vault_handover_->redeliver(); };
      request.send = send();
      return post_sync_key_request(std::move(request), std::move(path), std::move(body));
    };
    env.publish = [this] { ++publishes_; };
    env.lock_locally = [this] {
      vault_->lock_by_user();
      ++local_locks_;
    };
    env.redeliver = [this] { return vault_handover_->redeliver(); };
    env.connection = [] { return daemon_->supervisor().connection(); };
    env.send = send();
    env.reset_store = store();
    return env;
  }
  // The device store, where a reset notes the files it made.
  common::secret_store::SecretStore store() {
    const fs::path folder = dir_ / "store";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    return common::secret_store::SecretStore::on_disk(folder);
  }
  std::function<boost::asio::awaitable<std::expected<api::ApiResponse, std::string>>(const daemon::DaemonConnection&,
                                                                                    const api::ApiRequest&)>
  send() {
    return [this](const daemon::DaemonConnection& c, const api::ApiRequest& r) { return vault_handover_->send(c, r); };
  }

  CeremonyResult run(boost::asio::awaitable<CeremonyResult> task) { return daemon_->runtime().block_on(std::move(task)); }
  static std::string text(const CeremonyResult& r) {
    if (r) return r->serialize();
    return r.error().code + " | " + r.error().message + " | " + std::to_string(r.error().status);
  }

  // A recovery file of the user's with `content`.
  fs::path file(const std::string& name, const std::string& content, mode_t mode = 0600) {
    const fs::path p = dir_ / name;
    test_support::write_file(p, content);
    ::chmod(p.c_str(), mode);
    return p;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void answer(DialogResult result, std::function<void()> meanwhile = {}) {
    dialogs_->steps.push_back({std::move(result), std::move(meanwhile)});
  }
  // The bodies the daemon received on a route, as JSON.
  static std::vector<json::Value> bodies(std::string_view route) {
    std::vector<json::Value> out;
    for (const auto& r : daemon_->requests_to(route)) out.push_back(json::read_value(r["body"].get<std::string>()).value());
    return out;
  }
  // Sets the daemon's current code, as an earlier setup did.
  static void current_code(const std::string& code) {
    std::ofstream(daemon_->home() / "zelkd-standin-sync.json") << json::dump_compact(json::Value{{"code", code}});
  }
  static std::string state_of(const std::string& workspace) {
    return R"({"workspace_id":")" + workspace +
           R"(","state":"ready","active_key_version":1,"missing_versions":[],"unconfirmed_versions":[]})";
  }

  // The reset's view: the principal and counter of this fixture, the real re-delivery and
  // connection check, and a confirmation that answers `confirmation_`.
  std::function<ResetEnv()> reset_env() {
    return [this] {
      ResetEnv r;
      r.principal = [this] { return principal_; };
      r.redeliver = [this] { return vault_handover_->redeliver(); };
      r.capture = [this](std::uint64_t g) -> std::expected<SyncAuthority, std::string> {
        const auto* known = std::get_if<session::PrincipalKnown>(&principal_);
        if (!known || !vault_handover_->delivered_to(g) || vault_->state().locked) return std::unexpected(std::string(kAuthorityChanged));
        return SyncAuthority{*known, generation_, g};
      };
      r.connection_is_current = [](const daemon::DaemonConnection& c) {
        return daemon_->supervisor().connection_is_current(c);
      };
      r.confirm = [this](const SyncAuthority&, const ResetInitIntent&, std::function<std::expected<void, std::string>()> recheck)
          -> boost::asio::awaitable<std::expected<void, std::string>> {
        ++confirms_;
        if (auto same = recheck(); !same) co_return same;
        co_return confirmation_;
      };
      r.send = send();
      return r;
    };
  }
  CeremonyEnv reset_ceremony() {
    auto e = env();
    e.reset = reset_env();
    return e;
  }
  static std::string reset_args(std::uint64_t generation = 1, const std::string& workspace = kWorkspace) {
    return json::dump_compact(json::Value{
        {"reset", {{"expected_workspace_id", workspace}, {"reset_id", kResetId}, {"sync_generation", generation}}}});
  }
  // The reset run with `chosen` as the answer of its save dialog: the command's outcome as text.
  std::string reset_choosing(const fs::path& chosen) {
    answer(chosen);
    return text(run(setup_keys(reset_ceremony(), reset_args())));
  }
  // A reset's reply when the chosen file held its code already.
  static std::string reset_with_existing_file() {
    return R"({"cancelled":false,"key":)" + state_of(kWorkspace) + R"(,"existing_recovery_file_used":true})";
  }

  static DaemonRig* daemon_;
  session::EventsPrincipal principal_ = session::PrincipalKnown{"0b6f1c6e-3c1d-4a57-9d1e-2f5a7b9c1d2e", kWorkspace,
                                                                "ABCDEFGHIJKLMNOPQRSTUVWX23", "pub"};
  std::uint64_t generation_ = 7;
  int confirms_ = 0;
  std::expected<void, std::string> confirmation_;
  test_support::ScratchDir dir_{"sync-ceremony"};
  std::unique_ptr<testing::VaultHandOver> vault_handover_;
  std::shared_ptr<sync_vault::SyncVault> vault_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  common::AsyncMutex handover_{"hand-over lock"};
  int publishes_ = 0;
  int local_locks_ = 0;
};
DaemonRig* SyncKeyCommands::daemon_ = nullptr;

TEST_F(SyncKeyCommands, RotationCodeSendsTheFilesCodeAndWordsEachFailure) {
  const std::string rotation = "/v1/sync/keys/rotation-code";
  auto failed = [](const std::string& message) { return "sync.native_rotation_code_failed | " + message + " | 0"; };
  // Cancelled: no request, and the account status is published again.
  answer(DialogResult{});
  EXPECT_EQ(text(run(rotation_code(env()))), R"({"cancelled":true})");
  EXPECT_EQ(daemon_->requests_to(rotation).size(), 0u);
  EXPECT_EQ(publishes_, 1);

  current_code(kCode);
  const auto good = file("current.txt", kCode + "\n");
  answer(good);
  EXPECT_EQ(text(run(rotation_code(env()))), R"({"cancelled":false,"key":)" + state_of("b1b2c3d4-e5f6-4789-8abc-def012345678") + "}");
  EXPECT_EQ(publishes_, 2);
  ASSERT_EQ(bodies(rotation).size(), 1u);
  EXPECT_EQ(bodies(rotation)[0], (json::Value{{"recovery_code", kCode}}));

  // The daemon refuses the code of another file: only then the file is blamed.
  answer(file("another.txt", kOther));
  EXPECT_EQ(text(run(rotation_code(env()))), failed("this recovery file does not open the current sync key"));
  EXPECT_EQ(bodies(rotation).size(), 2u);
  answer(file("open.txt", kCode, 0644));
  EXPECT_EQ(text(run(rotation_code(env()))), failed("the selected recovery file has unsafe ownership or permissions"));
  EXPECT_EQ(publishes_, 2);  // errors publish nothing

  // A vault the daemon did not take and a stopped daemon keep their own words.
  daemon_->control(R"({"unlock_status":403})");
  answer(good);
  EXPECT_EQ(text(run(rotation_code(env()))), failed("the daemon did not accept the protected sync vault"));
  daemon_->control("{}");
  daemon_->stop();
  answer(good);
  EXPECT_EQ(text(run(rotation_code(env()))), failed("daemon is not running"));
  EXPECT_EQ(bodies(rotation).size(), 2u);
  EXPECT_EQ(read(good), kCode + "\n");
}

TEST_F(SyncKeyCommands, RecoveryRefusesSameFilesAndBadCurrentFiles) {
  const auto current = file("current.txt", kCode);
  struct Case {
    std::string name;
    std::vector<DialogResult> answers;
    std::string outcome;
  };
  const std::string same = "sync.recovery_same_file | " + std::string(kSameFileText) + " | 400";
  ::symlink(current.c_str(), (dir_ / "link.txt").c_str());
  const std::vector<Case> cases = {
      {"cancel first", {DialogResult{}}, R"({"cancelled":true})"},
      {"cancel second", {current, DialogResult{}}, R"({"cancelled":true})"},
      {"same file", {current, current}, same},
      {"copy of the current", {current, file("copy.txt", kCode)}, same},
      {"lower case", {file("lower.txt", "aaaq-eaye-auda-ocaj-bifq-ydio-b4ib-ceqt-cqkr-mfyy-denb-wha5-dypq")},
       "sync.recovery_not_a_file | the selected file does not contain a canonical Zelk recovery code | 400"},
      {"link", {dir_ / "link.txt"},
       "sync.native_recovery_failed | the selected recovery file cannot be opened safely | 500"},
      {"file url", {DialogUrl{"https://example.com/r.txt"}}, "sync.native_recovery_failed | the selected recovery file is not a local file | 500"},
  };
  for (const auto& c : cases) {
    for (const auto& a : c.answers) answer(a);
    EXPECT_EQ(text(run(recover(env()))), c.outcome) << c.name;
    // Each run asked exactly its dialogs.
    EXPECT_TRUE(dialogs_->steps.empty()) << c.name;
    dialogs_->steps.clear();
  }
  // Nothing reached the daemon.
  EXPECT_EQ(read(current), kCode);
  EXPECT_EQ(daemon_->requests_to("/v1/sync/keys/recover").size(), 0u);
  EXPECT_EQ(publishes_, 2);
}

TEST_F(SyncKeyCommands, RecoveryKeepsBothFilesWhateverHappensAndARetrySendsTheSameCodes) {
  const std::string route = "/v1/sync/keys/recover";
  current_code(kOther);
  const auto current = file("current.txt", kCode);
  const auto replacement = dir_ / "replacement.txt";
  // The daemon holds another code: outdated, passed on unchanged; the new file stays.
  answer(current);
  answer(replacement);
  EXPECT_EQ(text(run(recover(env()))),
            "sync.recovery_outdated | the current recovery code was rejected by the sync key | 400");
  ASSERT_TRUE(fs::exists(replacement));
  const std::string made = read(replacement);
  ASSERT_TRUE(check_recovery_code(made.substr(0, 64))) << made;
  ASSERT_EQ(bodies(route).size(), 1u);
  EXPECT_EQ(bodies(route)[0], (json::Value{{"recovery_code", kCode}, {"replacement_recovery_code", made.substr(0, 64)}}));

  // The daemon goes away while the user picks the replacement: the retained-files text.
  current_code(kCode);
  answer(current);
  answer(replacement, [] { daemon_->stop(); });
  EXPECT_EQ(text(run(recover(env()))), "sync.native_recovery_failed | " + std::string(kRecoveryIncomplete) + " | 500");
  ASSERT_EQ(daemon_->start().state, daemon::DaemonState::Running);

  // The retry with the same two files sends the same codes and succeeds; both files remain.
  answer(current);
  answer(replacement);
  EXPECT_EQ(text(run(recover(env()))), R"({"cancelled":false,"key":)" + state_of("b1b2c3d4-e5f6-4789-8abc-def012345678") +
                                           R"(,"existing_recovery_file_used":true})");
  ASSERT_EQ(bodies(route).size(), 2u);
  EXPECT_EQ(bodies(route)[1], bodies(route)[0]);
  EXPECT_EQ(read(current), kCode);
  EXPECT_EQ(read(replacement), made);
  // The daemon's current code is now the replacement's: the old file no longer rotates.
  answer(current);
  EXPECT_EQ(text(run(rotation_code(env()))),
            "sync.native_rotation_code_failed | this recovery file does not open the current sync key | 0");
}

TEST_F(SyncKeyCommands, TheLockHoldsLocallyWhateverTheDaemonSays) {
  const std::string route = "/v1/sync/keys/lock";
  ASSERT_TRUE(vault_->ensure_loaded());
  EXPECT_EQ(text(run(lock_keys(env()))), R"({"cancelled":false})");
  EXPECT_TRUE(vault_->state().locked);
  EXPECT_EQ(vault_->state().reason, std::string(sync_vault::kVaultLockedByUser));
  ASSERT_EQ(daemon_->requests_to(route).size(), 1u);
  EXPECT_EQ(daemon_->requests_to(route)[0]["body"], "{}");
  EXPECT_EQ(publishes_, 1);

  struct Case {
    std::string control;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"({"lock_status":200})", "internal | sync lock did not complete (HTTP 200); retry the lock command | 0"},
      {R"({"lock_status":503})", "internal | sync lock did not complete (HTTP 503); retry the lock command | 0"},
  };
  for (const auto& c : cases) {
    daemon_->control(c.control);
    EXPECT_EQ(text(run(lock_keys(env()))), c.outcome) << c.control;
    EXPECT_TRUE(vault_->state().locked);
  }
  daemon_->control("{}");
  daemon_->stop();
  EXPECT_EQ(text(run(lock_keys(env()))), "internal | daemon is not running | 0");
  // Every run locked locally and published the locked state first; nothing undid it.
  EXPECT_EQ(local_locks_, 4);
  EXPECT_EQ(publishes_, 4);
  EXPECT_FALSE(vault_->ensure_loaded());
  EXPECT_TRUE(vault_->state().locked);
}

// The unlock ends the user's lock with the vault handed over again and nothing else sent; the
// keys' state reads the daemon's public state, none before a set-up.
TEST_F(SyncKeyCommands, UnlockHandsTheVaultOverAgainAndTheStateIsReadAsTheDaemonHasIt) {
  EXPECT_EQ(text(run(read_key_state(env()))), R"({"cancelled":false})");
  ASSERT_TRUE(vault_->ensure_loaded());
  EXPECT_EQ(text(run(lock_keys(env()))), R"({"cancelled":false})");
  ASSERT_FALSE(vault_->ensure_loaded());
  const auto unlocks = daemon_->requests_to("/v1/sync/keys/unlock").size();
  EXPECT_EQ(text(run(unlock_keys(env()))), R"({"cancelled":false})");
  EXPECT_FALSE(vault_->state().locked);
  EXPECT_EQ(daemon_->requests_to("/v1/sync/keys/unlock").size(), unlocks + 1);
  EXPECT_TRUE(daemon_->requests_to("/v1/sync/keys/setup").empty());
  EXPECT_EQ(publishes_, 2);

  dialogs_->steps.push_back({DialogResult{dir_ / "set-up.txt"}, {}});
  ASSERT_TRUE(run(setup_keys(env(), "{}")));
  const std::string ready = R"({"cancelled":false,"key":{"workspace_id":"b1b2c3d4-e5f6-4789-8abc-def012345678","state":"ready","active_key_version":1,"missing_versions":[],"unconfirmed_versions":[]}})";
  EXPECT_EQ(text(run(read_key_state(env()))), ready);

  daemon_->stop();
  EXPECT_EQ(text(run(read_key_state(env()))), "internal | daemon is not running | 0");
  vault_->lock_by_user();
  const auto failed = run(unlock_keys(env()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, std::string(kUnlockFailed));
  EXPECT_EQ(failed.error().status, 0);
}

TEST_F(SyncKeyCommands, SetupArgumentsAreJudgedBeforeTheLockIsTaken) {
  // Another ceremony holds the hand-over lock: refusals still answer at once.
  auto held = handover_.try_lock();
  ASSERT_TRUE(held);
  for (const char* args : {"[]", R"({"reset":null})", R"({"reset":[")" "5d7e9f10-2a3b-4c5d-8e6f-7a8b9c0d1e2f" R"(",")"
                                                      "11111111-2222-4333-8444-555555555555" R"(",0]})"}) {
    auto r = run(setup_keys(env(), args));
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().code, "validation_failed");
    EXPECT_EQ(r.error().status, 400);
  }
  EXPECT_EQ(dialogs_->asked, 0);
}

TEST_F(SyncKeyCommands, PlainSetupSendsTheFilesCodeAndSaysWhenAnExistingFileWasUsed) {
  const std::string route = "/v1/sync/keys/setup";
  const std::string incomplete = "sync.native_setup_failed | " + std::string(kSetupIncomplete) + " | 0";
  answer(DialogResult{});
  EXPECT_EQ(text(run(setup_keys(env(), "{}"))), R"({"cancelled":true})");
  EXPECT_EQ(publishes_, 1);
  EXPECT_EQ(daemon_->requests_to(route).size(), 0u);

  // A daemon refusal: the did-not-complete text, status 0, and the new file stays.
  const auto path = dir_ / "recovery.txt";
  daemon_->control(R"({"replies":{"POST /v1/sync/keys/setup":{"status":409,"text":"{\"code\":\"sync.recovery_invalid\"}"}}})");
  answer(path);
  EXPECT_EQ(text(run(setup_keys(env(), "{}"))), incomplete);
  EXPECT_EQ(publishes_, 1);
  const std::string made = read(path);
  ASSERT_EQ(bodies(route).size(), 1u);
  EXPECT_EQ(bodies(route)[0], (json::Value{{"recovery_code", made.substr(0, 64)}}));

  // The retry with the same file sends its code again and says the file's code was used.
  daemon_->control("{}");
  answer(path);
  EXPECT_EQ(text(run(setup_keys(env(), "{}"))),
            R"({"cancelled":false,"key":)" + state_of("b1b2c3d4-e5f6-4789-8abc-def012345678") +
                R"(,"existing_recovery_file_used":true})");
  EXPECT_EQ(bodies(route)[1], bodies(route)[0]);
  EXPECT_EQ(publishes_, 2);

  // A fresh file: its code is new and the reply says nothing more.
  answer(dir_ / "second.txt");
  EXPECT_EQ(text(run(setup_keys(env(), "{}"))),
            R"({"cancelled":false,"key":)" + state_of("b1b2c3d4-e5f6-4789-8abc-def012345678") + "}");
  EXPECT_EQ(bodies(route)[2], (json::Value{{"recovery_code", read(dir_ / "second.txt").substr(0, 64)}}));
  EXPECT_NE(bodies(route)[2], bodies(route)[0]);
  // A stopped daemon is a request failure like any other.
  daemon_->stop();
  answer(dir_ / "third.txt");
  EXPECT_EQ(text(run(setup_keys(env(), "{}"))), incomplete);
  EXPECT_TRUE(fs::exists(dir_ / "third.txt"));
}

TEST_F(SyncKeyCommands, ResetInitialisesTheKeysOfExactlyThatReset) {
  const std::string route = "/v1/sync/keys/setup";
  // Another workspace than the signed-in one: refused before the vault, the cloud or a dialog.
  EXPECT_EQ(text(run(setup_keys(reset_ceremony(), reset_args(1, "6e8f0a21-3b4c-4d5e-9f70-8b9c0d1e2f30")))),
            "sync.native_setup_failed | native sync workspace changed | 0");
  EXPECT_EQ(confirms_, 0);
  EXPECT_EQ(dialogs_->asked, 0);
  EXPECT_EQ(daemon_->requests_to("/v1/sync/keys/unlock").size(), 0u);
  // The cloud's confirmation fails: its text, nothing asked of the user.
  confirmation_ = std::unexpected(std::string(kReceiptUnavailable));
  EXPECT_EQ(text(run(setup_keys(reset_ceremony(), reset_args()))),
            "sync.native_setup_failed | committed sync reset receipt unavailable | 0");
  EXPECT_EQ(dialogs_->asked, 0);
  confirmation_ = {};

  const auto path = dir_ / "reset.txt";
  answer(path);
  EXPECT_EQ(text(run(setup_keys(reset_ceremony(), reset_args()))), R"({"cancelled":false,"key":)" + state_of(kWorkspace) + "}");
  ASSERT_EQ(daemon_->requests_to(route).size(), 1u);
  // The body names the reset, its members in alphabetical order, with the file's code.
  EXPECT_EQ(daemon_->requests_to(route)[0]["body"].get<std::string>(),
            R"({"recovery_code":")" + read(path).substr(0, 64) + R"(","reset":{"expected_workspace_id":")" + kWorkspace +
                R"(","reset_id":")" + kResetId + R"(","sync_generation":1}})");
  EXPECT_EQ(publishes_, 1);
}

TEST_F(SyncKeyCommands, AResetRefusesAFileThatHoldsAnEarlierCode) {
  const std::string route = "/v1/sync/keys/setup";
  const auto old = file("old.txt", kCode);
  answer(old);
  EXPECT_EQ(text(run(setup_keys(reset_ceremony(), reset_args()))),
            "sync.native_setup_failed | " + std::string(kRetiredCodeFile) + " | 0");
  EXPECT_EQ(daemon_->requests_to(route).size(), 0u);
  EXPECT_EQ(read(old), kCode);
  // A plain setup may still use that file (its retry rule), and says so.
  answer(old);
  EXPECT_EQ(text(run(setup_keys(env(), "{}"))),
            R"({"cancelled":false,"key":)" + state_of("b1b2c3d4-e5f6-4789-8abc-def012345678") +
                R"(,"existing_recovery_file_used":true})");

  // A reset whose daemon request failed may be retried with the file it made.
  const auto made = dir_ / "new.txt";
  daemon_->control(R"({"replies":{"POST /v1/sync/keys/setup":{"status":500,"text":""}}})");
  EXPECT_EQ(reset_choosing(made), "sync.native_setup_failed | " + std::string(kSetupIncomplete) + " | 0");
  daemon_->control("{}");
  EXPECT_EQ(reset_choosing(made), reset_with_existing_file());
  const auto setups = bodies(route);
  ASSERT_EQ(setups.size(), 3u);
  EXPECT_EQ(setups[2], setups[1]);
  EXPECT_EQ(setups[2]["recovery_code"], read(made).substr(0, 64));
}

// What a later run of the program finds: the record alone says which files the reset made, and
// the record is on disk before the daemon hears of the file's code.
TEST_F(SyncKeyCommands, AResetNotesTheFileItMadeOnDiskBeforeTheDaemonHearsOfIt) {
  const std::string route = "/v1/sync/keys/setup";
  const auto made = dir_ / "made.txt";
  auto ceremony = reset_ceremony();
  std::optional<bool> noted_when_sent;
  ceremony.reset = [this, &noted_when_sent, base = reset_env()] {
    ResetEnv r = base();
    auto send = r.send;
    r.send = [this, &noted_when_sent, send](const daemon::DaemonConnection& c, const api::ApiRequest& request) {
      const std::string code = request.body ? request.body->value("recovery_code", std::string()) : std::string();
      auto made = reset_made_file(store(), kResetId, code);
      noted_when_sent = made && *made;
      return send(c, request);
    };
    return r;
  };
  daemon_->control(R"({"replies":{"POST /v1/sync/keys/setup":{"status":500,"text":""}}})");
  answer(made);
  EXPECT_EQ(text(run(setup_keys(ceremony, reset_args()))),
            "sync.native_setup_failed | " + std::string(kSetupIncomplete) + " | 0");
  EXPECT_EQ(noted_when_sent, std::optional<bool>(true));
  const std::string code = read(made).substr(0, 64);
  EXPECT_EQ(reset_made_file(store(), kResetId, code), true);
  // Another reset did not make it; neither code nor path is in the record.
  EXPECT_EQ(reset_made_file(store(), "22222222-2222-4333-8444-555555555555", code), false);
  auto record = common::secret_store::read(store().folder, kResetFilesFile, kResetFilesMaxBytes);
  ASSERT_TRUE(std::holds_alternative<common::secret_store::Payload>(record));
  const auto& bytes = std::get<common::secret_store::Payload>(record).bytes;
  const std::string stored(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_EQ(stored.find(code), std::string::npos);
  EXPECT_EQ(stored.find("made.txt"), std::string::npos);

  // A program without the record (as one before this reset noted its files) refuses the file.
  daemon_->control("{}");
  fs::remove(store().folder / kResetFilesFile);
  answer(made);
  EXPECT_EQ(text(run(setup_keys(reset_ceremony(), reset_args()))),
            "sync.native_setup_failed | " + std::string(kRetiredCodeFile) + " | 0");
  EXPECT_EQ(daemon_->requests_to(route).size(), 1u);

  // A record that cannot be noted: nothing reaches the daemon, and the user is told to choose
  // a new name (the file's code is known to no one).
  test_support::write_file(dir_ / "not-a-folder", "x");
  auto unnoted = reset_ceremony();
  unnoted.reset_store = common::secret_store::SecretStore::on_disk(dir_ / "not-a-folder");
  answer(dir_ / "unnoted.txt");
  EXPECT_EQ(text(run(setup_keys(unnoted, reset_args()))),
            "sync.native_setup_failed | " + std::string(kResetFileUnnoted) + " | 0");
  EXPECT_EQ(daemon_->requests_to(route).size(), 1u);
  EXPECT_TRUE(fs::exists(dir_ / "unnoted.txt"));
}

// The record as this and later versions may leave it, and as a disk may damage it: a record that
// cannot be read tells neither way.
TEST_F(SyncKeyCommands, TheResetRecordIsReadAsLaterVersionsMayWriteIt) {
  const auto folder = store().folder;
  ASSERT_TRUE(remember_reset_file(store(), kResetId, kCode));
  auto payload = common::secret_store::read(folder, kResetFilesFile, kResetFilesMaxBytes);
  ASSERT_TRUE(std::holds_alternative<common::secret_store::Payload>(payload));
  const auto& bytes = std::get<common::secret_store::Payload>(payload).bytes;
  const std::string as_written(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const json::Value written = json::read_value(as_written).value();
  const std::string digest = written["made"][0].get<std::string>();
  ASSERT_EQ(digest.size(), 64u);
  // Nothing was lost, so the record is written as before.
  EXPECT_EQ(as_written, R"({"v":1,"made":[")" + digest + R"("]})");
  struct Row {
    const char* name;
    std::string payload;
    std::optional<bool> made;  // none: the record cannot tell
  };
  const std::vector<Row> rows = {
      {"as written", json::dump_compact(written), true},
      {"a later member beside", R"({"v":1,"made":[")" + digest + R"("],"files_at":[1]})", true},
      {"another reset's files", R"({"v":1,"made":[")" + std::string(64, 'a') + R"("]})", false},
      {"another reset's notes lost", R"({"v":1,"made":[],"lost":[")" + std::string(64, 'a') + R"("]})", false},
      {"another version", R"({"v":2,"made":[")" + digest + R"("]})", std::nullopt},
      {"damaged", "{\"v\":1,\"made\":", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(common::secret_store::write(store(), kResetFilesFile, common::byte_view(row.payload)));
    const auto made = reset_made_file(store(), kResetId, kCode);
    EXPECT_EQ(made ? std::optional<bool>(*made) : std::nullopt, row.made);
  }
  // Not a store file at all, or not a file.
  test_support::write_file(folder / kResetFilesFile, "junk");
  EXPECT_FALSE(reset_made_file(store(), kResetId, kCode).has_value());
  fs::remove(folder / kResetFilesFile);
  fs::create_directory(folder / kResetFilesFile);
  EXPECT_FALSE(reset_made_file(store(), kResetId, kCode).has_value());
  fs::remove(folder / kResetFilesFile);
  // Absent: nothing was noted.
  EXPECT_EQ(reset_made_file(store(), kResetId, kCode), false);

  // A damaged record is replaced by the next note, which keeps the newest files only.
  ASSERT_TRUE(common::secret_store::write(store(), kResetFilesFile, common::byte_view(std::string_view("{"))));
  for (std::size_t i = 0; i < kResetFilesKept + 2; ++i) {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(static_cast<std::uint8_t>(i));
    ASSERT_TRUE(remember_reset_file(store(), kResetId, recovery_code_of(raw).view()));
  }
  std::array<std::uint8_t, 32> first{}, last{};
  first.fill(0);
  last.fill(static_cast<std::uint8_t>(kResetFilesKept + 1));
  EXPECT_EQ(reset_made_file(store(), kResetId, recovery_code_of(last).view()), true);
  // What the damaged record may have held of this reset stays unknown, and the file that went
  // out of the kept ones with it; another reset's files are not this reset's.
  EXPECT_FALSE(reset_made_file(store(), kResetId, recovery_code_of(first).view()).has_value());
  EXPECT_FALSE(reset_made_file(store(), kResetId, kCode).has_value());
  EXPECT_EQ(reset_made_file(store(), "22222222-2222-4333-8444-555555555555", kCode), false);
}

// After a kill while the daemon held the request, the file that attempt made may be the one file
// whose code the daemon holds: with the record damaged, the program cannot tell it from one that
// holds an earlier code, and says so instead of calling it retired.
TEST_F(SyncKeyCommands, AResetWhoseRecordIsDamagedDoesNotCallItsOwnFileRetired) {
  const std::string route = "/v1/sync/keys/setup";
  const std::string incomplete = "sync.native_setup_failed | " + std::string(kSetupIncomplete) + " | 0";
  const std::string unreadable = "sync.native_setup_failed | " + std::string(kResetRecordUnreadable) + " | 0";
  const auto made = dir_ / "made.txt";
  daemon_->control(R"({"replies":{"POST /v1/sync/keys/setup":{"status":500,"text":""}}})");
  EXPECT_EQ(reset_choosing(made), incomplete);
  const std::string code = read(made);
  ASSERT_EQ(bodies(route).size(), 1u);

  // Damaged on disk: the retry with that file is refused, nothing is sent and the file is kept.
  ASSERT_TRUE(common::secret_store::write(store(), kResetFilesFile, common::byte_view(std::string_view(R"({"v":1,"ma)"))));
  EXPECT_EQ(reset_choosing(made), unreadable);
  EXPECT_EQ(bodies(route).size(), 1u);
  EXPECT_EQ(read(made), code);

  // A new file is noted over the damaged record; the daemon refuses it (it holds the first code).
  const auto second = dir_ / "second.txt";
  EXPECT_EQ(reset_choosing(second), incomplete);
  ASSERT_EQ(bodies(route).size(), 2u);
  // The first file is still not called retired; the second is this reset's own.
  EXPECT_EQ(reset_choosing(made), unreadable);
  daemon_->control("{}");
  EXPECT_EQ(reset_choosing(second), reset_with_existing_file());
  const auto setups = bodies(route);
  ASSERT_EQ(setups.size(), 3u);
  EXPECT_EQ(setups[2]["recovery_code"], read(second).substr(0, 64));
}

TEST_F(SyncKeyCommands, AResetStopsWhenTheAuthorityOrTheConnectionChangesMeanwhile) {
  // The user locks sync (the counter moves) while the save dialog is open: nothing is written.
  answer(dir_ / "a.txt", [this] { ++generation_; });
  EXPECT_EQ(text(run(setup_keys(reset_ceremony(), reset_args()))),
            "sync.native_setup_failed | native sync authority changed | 0");
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
  // The daemon restarts meanwhile: another connection.
  answer(dir_ / "b.txt", [] {
    daemon_->stop();
    ASSERT_EQ(daemon_->start().state, daemon::DaemonState::Running);
  });
  EXPECT_EQ(text(run(setup_keys(reset_ceremony(), reset_args()))),
            "sync.native_setup_failed | native sync connection changed | 0");
  EXPECT_FALSE(fs::exists(dir_ / "b.txt"));
  EXPECT_EQ(daemon_->requests_to("/v1/sync/keys/setup").size(), 0u);
  EXPECT_EQ(publishes_, 0);
}

TEST_F(SyncKeyCommands, TheDaemonsResetAnswerMustBeExactAndBound) {
  auto prepared = daemon_->runtime().block_on(prepare_reset(reset_env()(), ResetInitIntent{kWorkspace, kResetId, 3}));
  ASSERT_TRUE(prepared) << prepared.error();
  const std::string key = state_of(kWorkspace);
  auto reply = [](int status, const std::string& body) {
    return R"({"replies":{"POST /v1/sync/keys/setup":{"status":)" + std::to_string(status) + R"(,"text":)" +
           json::dump_compact(json::Value(body)) + "}}}";
  };
  const std::string good_tail = R"(,"reset_id":")" + kResetId + R"(","sync_generation":3})";
  struct Case {
    std::string control;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {reply(200, R"({"key":)" + key + good_tail), "ok"},
      {reply(201, R"({"key":)" + key + good_tail), std::string(kResetIncomplete)},
      {reply(409, R"({"code":"sync.recovery_invalid"})"), std::string(kResetIncomplete)},
      {reply(200, ""), std::string(kInvalidResetReply)},
      {reply(200, R"({"key":)" + key + "}"), std::string(kInvalidResetReply)},
      {reply(200, R"({"key":)" + key + good_tail.substr(0, good_tail.size() - 1) + R"(,"x":1})"), std::string(kInvalidResetReply)},
      {reply(200, R"({"key":{"workspace_id":"w"},"reset_id":")" + kResetId + R"(","sync_generation":3})"), std::string(kInvalidResetReply)},
      {reply(200, R"({"key":)" + key + R"(,"reset_id":")" + kResetId + R"(","sync_generation":-3})"), std::string(kInvalidResetReply)},
      {reply(200, R"({"key":)" + key + R"(,"reset_id":"22222222-2222-4333-8444-555555555555","sync_generation":3})"),
       std::string(kInvalidResetBinding)},
      {reply(200, R"({"key":)" + key + R"(,"reset_id":")" + kResetId + R"(","sync_generation":4})"), std::string(kInvalidResetBinding)},
      {reply(200, R"({"key":)" + state_of("6e8f0a21-3b4c-4d5e-9f70-8b9c0d1e2f30") + good_tail), std::string(kInvalidResetBinding)},
  };
  for (const auto& c : cases) {
    daemon_->control(c.control);
    auto r = daemon_->runtime().block_on(initialize_native_reset(reset_env()(), *prepared, kCode));
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.outcome) << c.control;
  }
  // The vault is not delivered again for the request: the preparation did that.
  EXPECT_EQ(daemon_->requests_to("/v1/sync/keys/unlock").size(), 1u);
}

TEST_F(SyncKeyCommands, ALockWaitsForASetupThatHoldsTheHandOverLock) {
  // The lock is asked for while the user looks at the setup's save dialog; it may not lock the
  // vault before the setup's request has been answered.
  std::promise<CeremonyResult> locked;
  auto lock_done = locked.get_future();
  int locks_when_setup_posted = -1;
  auto with = env();
  auto post = with.post;
  with.post = [this, post, &locks_when_setup_posted](std::string path, json::Value body) {
    locks_when_setup_posted = local_locks_;
    return post(std::move(path), std::move(body));
  };
  answer(dir_ / "setup.txt", [this, &locked] {
    daemon_->runtime().spawn([](CeremonyEnv e, std::promise<CeremonyResult>* out) -> boost::asio::awaitable<void> {
      out->set_value(co_await lock_keys(std::move(e)));
    }(env(), &locked));
  });
  EXPECT_EQ(text(run(setup_keys(with, "{}"))),
            R"({"cancelled":false,"key":)" + state_of("b1b2c3d4-e5f6-4789-8abc-def012345678") + "}");
  EXPECT_EQ(locks_when_setup_posted, 0);
  ASSERT_EQ(lock_done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(text(lock_done.get()), R"({"cancelled":false})");
  EXPECT_EQ(local_locks_, 1);
  EXPECT_TRUE(vault_->state().locked);
}

}  // namespace
}  // namespace zelk::desktop::native_sync
