// The hand-over of a fresh browser session to the daemon: a real browser sign-in against the
// cloud stand-in leaves the hand-over owed, and the run asks the cloud stand-in for the daemon
// grant (refused as used when a test scripts it so) and meets a daemon whose status and answers
// each test states.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "handover/handover.hpp"
#include "native_transport/session_link.hpp"
#include "session/install_record.hpp"
#include "signin/browser_handover.hpp"
#include "signin_rig.hpp"
#include "zelk/common/encoding.hpp"

namespace zelk::desktop::signin {
namespace {

using json = common::json::Value;
using P = BrowserAuthProblem;
using cloud::NativeErrorCode;
using native_transport::DaemonAuthStatus;
using testing::SigninRig;

constexpr std::string_view kGrantPath = "/v1/auth/native/daemon-grant";
// Stands for a daemon that holds some other device's key; the tests set it against own_sign_pub(),
// the key of this app.
constexpr std::string_view kOtherKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The code is whatever follows the marker, whose length is the 6 added to its position: a URL
// ending in "#code=abc" gives "abc". A URL without the marker gives an empty string.
std::string code_of(std::string_view url) {
  const auto at = url.find("#code=");
  return at == std::string_view::npos ? std::string() : std::string(url.substr(at + 6));
}

// Folds the outcome variant into one string so a failed expectation prints readably. Superseded is
// tested before the problem word, so a superseded stop doesn't show its problem; what is neither
// SignedIn nor Stop falls through to the last line.
std::string describe(const FlowOutcome& outcome) {
  if (std::holds_alternative<SignedIn>(outcome)) return "signed in";
  if (const auto* stop = std::get_if<Stop>(&outcome))
    return stop->superseded ? "superseded" : "stop " + std::string(problem_word(stop->problem));
  return "kx conflict";
}

// The daemon adopts what it is given: its answer names the grant's account.
std::expected<std::string, NativeErrorCode> adopting_daemon(std::string_view body) {
  auto sent = common::json::read_value(body);
  const std::string account = (*sent)["native_grant"]["account"]["id"];
  // The null workspace and the unknown member "extra" are deliberate ballast: each run that
  // succeeds through this answer also shows that the reader accepts both.
  return R"({"state":"active","account_id":")" + account + R"(","workspace":null,"extra":1})";
}

// Starts each test from a completed browser sign-in whose hand-over is still owed, with a present
// daemon that holds other keys, can take new ones and adopts what it gets. A test then changes
// just the part it is about and calls hand_over().
class BrowserHandover : public ::testing::Test {
 protected:
  SigninRig rig;
  // Built from the rig's sessions, so it must stay declared after rig: members are initialised in
  // declaration order. The callback accepts whatever it is given.
  native_transport::ManagerSession access{
      rig.context().sessions,
      [](std::string_view, std::string_view) -> std::expected<void, std::string> { return {}; }};

  void SetUp() override {
    rig.await_approval();
    // Must be in place before attempt(), because the sign-in opens the URL during that call and
    // this hook is what approves the code in it.
    rig.transport().on_open = [this](std::string_view url) { rig.approve(code_of(url)); };
    rig.attempt();
    ASSERT_TRUE(rig.sessions().has_native_session());
    ASSERT_TRUE(rig.sessions().pending_handover());
    rig.transport().daemon_present = true;
    // The 7 is the daemon's logout number, which a successful run stores as the baseline. With a
    // foreign key, the last flag decides whether the daemon can take these keys: true here, and
    // false in the test of the daemon that is too old.
    daemon(DaemonAuthStatus{7, std::string(kOtherKey), true});
    rig.transport().daemon_answer = adopting_daemon;
  }

  // Holds for each later status query until it is replaced; nullopt models a daemon that gives no
  // status.
  void daemon(std::optional<DaemonAuthStatus> status) {
    rig.transport().daemon_status = [status] { return status; };
  }
  // Each call starts an attempt of its own and passes its number on, so a test may run the
  // hand-over several times without an earlier run counting as the current one.
  FlowOutcome hand_over() {
    const std::uint64_t attempt = rig.start_attempt();
    return rig.cloud().run(
        hand_over_browser_session(rig.signin(), rig.sessions(), rig.cloud().runtime(), access, attempt));
  }
  // Counts from the start of the test and isn't reset between runs, so a second run's expectation
  // includes the requests of the first.
  std::size_t grant_requests() { return rig.cloud().requests(kGrantPath).size(); }
  std::string own_sign_pub() { return common::base64_encode((*rig.sessions().device_id())->keys.verifying_key); }
  // Needs a hand-over that is still owed. Read it before a run that should succeed, since the
  // commit empties the optional.
  std::string op_id() { return std::string(rig.sessions().pending_handover()->op_id.view()); }
  void script_grant(std::vector<json> answers) {
    rig.cloud().cloud().call_control(
        "POST", "/__standin/script",
        common::json::dump_compact(json{{"method", "POST"}, {"path", kGrantPath}, {"answers", answers}}));
  }
  static json used() {
    return json{{"status", 409}, {"json", {{"error", "auth.native.used"}, {"message", "Already used."}}}};
  }
};

TEST_F(BrowserHandover, TheGrantAndTheKeysReachTheDaemonAndThePendingHandOverIsCommitted) {
  const std::string op = op_id();
  EXPECT_EQ(describe(hand_over()), "signed in");
  EXPECT_FALSE(rig.sessions().pending_handover());
  // The commit is on disk: a store opened afresh owes nothing.
  EXPECT_FALSE(rig.cloud().open()->pending_handover());

  const auto grants = rig.cloud().requests(kGrantPath);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].proof, "valid");
  EXPECT_EQ((*common::json::read_value(grants[0].body))["op_id"], op);

  // The body, compact and in its order; the daemon holds other keys, so the fingerprint of this
  // pair goes with it.
  const auto bodies = rig.transport().handover_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& body = bodies[0];
  const device::DeviceIdentity& identity = **rig.sessions().device_id();
  EXPECT_TRUE(body.starts_with(R"({"native_grant":{"grant_id":")")) << body;
  const auto keys_at = body.find(R"(},"device_keys":{"sign_priv":")");
  const auto kx_at = body.find(R"(","kx_priv":")");
  // This text is built from the identity's own keys, so finding it checks the fingerprint's value
  // as well as its place between the private keys and the device.
  const auto fp_at = body.find(R"(","registered_kx_fingerprint":")" + session::kx_fingerprint(identity.keys) + "\"}");
  const auto device_at = body.find(R"(,"device":{"device_id":")" + identity.device_id + R"(","hw_hash":")" +
                                   identity.hw_hash + "\"}}");
  ASSERT_NE(keys_at, std::string::npos) << body;
  // The raw text is compared because parsing would lose the member order. A missing kx_priv or
  // fingerprint gives npos, the largest value, and fails the comparison in which it stands on the
  // left.
  EXPECT_LT(keys_at, kx_at);
  EXPECT_LT(kx_at, fp_at);
  EXPECT_LT(fp_at, device_at);
  EXPECT_TRUE(body.ends_with(R"(","hw_hash":")" + identity.hw_hash + "\"}}")) << body;
  auto parsed = common::json::read_value(body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["native_grant"]["audience"], "zelk-daemon");
  common::SecretString seed;
  // sign_priv carries the base64 of the signing seed, so the expected text is made from the seed
  // and not from the verifying key.
  common::base64_encode(identity.keys.signing_seed.span(), seed);
  EXPECT_EQ((*parsed)["device_keys"]["sign_priv"], std::string(seed.view()));

  // One ordinary step follows, and the daemon's logout number is the new baseline.
  EXPECT_EQ(rig.transport().handover_steps.load(), 1);
  // 7 is the logout number that SetUp gave the daemon.
  EXPECT_EQ(session::read_daemon_logout_baseline(rig.store_folder()), 7u);
  EXPECT_FALSE(rig.sessions().handover_blocker());
}

TEST_F(BrowserHandover, AStoredGrantIsSentAgainWithoutACloudCallOnceTheDaemonHoldsTheseKeys) {
  // Names an account other than the grant's, so the first run gets as far as fetching and storing
  // a grant but can't commit. That leaves the stored grant the second run is about.
  rig.transport().daemon_answer = [](std::string_view) -> std::expected<std::string, NativeErrorCode> {
    return std::string(R"({"state":"active","account_id":"3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"})");
  };
  EXPECT_EQ(describe(hand_over()), "stop unavailable");
  ASSERT_TRUE(rig.sessions().pending_handover()->grant);
  EXPECT_EQ(grant_requests(), 1u);

  // The daemon now reports this app's own key. The last flag is false, yet the run succeeds: it
  // matters when the keys differ, not when they already match.
  daemon(DaemonAuthStatus{7, own_sign_pub(), false});
  rig.transport().daemon_answer = adopting_daemon;
  EXPECT_EQ(describe(hand_over()), "signed in");
  EXPECT_EQ(grant_requests(), 1u);
  const auto bodies = rig.transport().handover_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // With the keys already in the daemon's hands the fingerprint is left out of the second body,
  // unlike in the first test.
  EXPECT_EQ(bodies[1].find("registered_kx_fingerprint"), std::string::npos);
  EXPECT_FALSE(rig.sessions().pending_handover());
}

TEST_F(BrowserHandover, AnswersThatProveNothingEndTheRunAtOnceAndKeepTheHandOverOwed) {
  struct Case {
    const char* name;
    std::function<std::expected<std::string, NativeErrorCode>(std::string_view)> answer;
    const char* outcome;
  };
  // The reply is captured by value because the returned function is kept in the case table and
  // called long after this helper has returned.
  auto text = [](std::string t) {
    return [t](std::string_view) -> std::expected<std::string, NativeErrorCode> { return t; };
  };
  auto code = [](NativeErrorCode c) {
    return [c](std::string_view) -> std::expected<std::string, NativeErrorCode> { return std::unexpected(c); };
  };
  const std::vector<Case> cases = {
      {"signed out", [](std::string_view body) -> std::expected<std::string, NativeErrorCode> {
         auto answer = adopting_daemon(body);
         // The account stays the right one and just the state changes, which shows that a matching
         // account isn't enough without "active". The 6 is the length of the replaced word.
         answer->replace(answer->find("active"), 6, "signed_out");
         return answer;
       }, "stop unavailable"},
      {"another account", text(R"({"state":"active","account_id":"3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"})"),
       "stop unavailable"},
      {"neither account nor workspace", text(R"({"state":"active"})"), "stop unavailable"},
      {"no state", text(R"({"account_id":null})"), "stop unavailable"},
      {"state twice", text(R"({"state":"active","state":"active"})"), "stop unavailable"},
      {"not JSON", text("accepted"), "stop unavailable"},
      {"too old", code(NativeErrorCode::unsupported), "stop daemon_update_required"},
      {"refused proof", code(NativeErrorCode::invalid_proof), "stop unavailable"},
  };
  // The cases share one rig, so each run depends on the one before it having left the hand-over
  // owed; the closing successful run relies on that too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = rig.transport().handover_bodies().size();
    rig.transport().daemon_answer = c.answer;
    EXPECT_EQ(describe(hand_over()), c.outcome);
    // Exactly one more body means the answer ended the run without another try, in contrast to a
    // busy daemon, which is asked again.
    EXPECT_EQ(rig.transport().handover_bodies().size(), before + 1);
    EXPECT_TRUE(rig.sessions().pending_handover());
    EXPECT_EQ(rig.transport().handover_steps.load(), 0);
  }
  // An answer that names the grant's workspace (and no account) proves the adoption.
  rig.transport().daemon_answer = [](std::string_view body) -> std::expected<std::string, NativeErrorCode> {
    auto sent = common::json::read_value(body);
    const std::string workspace = (*sent)["native_grant"]["workspace"]["id"];
    return R"({"state":"active","workspace":{"id":")" + workspace + R"(","name":"x"}})";
  };
  EXPECT_EQ(describe(hand_over()), "signed in");
}

TEST(PeerSessionStateReading, RefusalsNameTheMember) {
  // Turns a reading into one line: "ok", the state, the account and the workspace id, with "-" for
  // an absent one, or else the error text.
  auto read = [](std::string_view text) {
    auto r = read_peer_session_state(common::byte_view(text));
    return r ? "ok " + r->state + " " + r->account_id.value_or("-") + " " + r->workspace_id.value_or("-") : r.error();
  };
  EXPECT_EQ(read(R"({"account_id":null})"), "missing field `state`");
  EXPECT_EQ(read(R"({"state":"a","account_id":"x","account_id":"y"})"), "duplicate field `account_id`");
  // The null account reads as absent, the workspace is reduced to its id, and the unknown "plan"
  // and "more" are skipped, which gives "ok active - w".
  EXPECT_EQ(read(R"({"state":"active","account_id":null,"workspace":{"id":"w","plan":1},"more":[]})"),
            "ok active - w");
}

TEST_F(BrowserHandover, ADaemonTooOldForTheseKeysBlocksTheHandOverWithoutARetry) {
  // Foreign keys together with a false flag: the daemon can't take over this pair. The run settles
  // this from the status alone, before it spends a grant request or sends private keys, and
  // records the blocker.
  daemon(DaemonAuthStatus{7, std::string(kOtherKey), false});
  EXPECT_EQ(describe(hand_over()), "stop daemon_update_required");
  EXPECT_EQ(rig.sessions().handover_blocker(), session::HandoverBlocker::daemon_update_required);
  EXPECT_TRUE(rig.transport().handover_bodies().empty());
  EXPECT_EQ(grant_requests(), 0u);
}

TEST_F(BrowserHandover, AnOperationIdTheCloudCallsUsedIsRenewedOnceAndASecondRefusalEndsTheRun) {
  const std::string first = op_id();
  // Two refusals cover the original id and its one renewal, so the run has to stop after the
  // second.
  script_grant({used(), used()});
  EXPECT_EQ(describe(hand_over()), "stop unavailable");
  // The renewed id outlives the failed run. It equals the id of the second request below, so the
  // second refusal didn't renew it again.
  const std::string renewed = op_id();
  EXPECT_NE(renewed, first);
  EXPECT_TRUE(rig.cloud().open()->pending_handover()->op_id.view() == renewed);
  const auto asked = rig.cloud().requests(kGrantPath);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ((*common::json::read_value(asked[0].body))["op_id"], first);
  EXPECT_EQ((*common::json::read_value(asked[1].body))["op_id"], renewed);
  EXPECT_TRUE(rig.transport().handover_bodies().empty());

  // One refusal alone: the renewed id is granted at once, with no wait.
  script_grant({used()});
  const std::size_t sleeps = rig.transport().sleeps().size();
  EXPECT_EQ(describe(hand_over()), "signed in");
  // Two requests from the first run, then one refused and one granted in this run. The single
  // renewal is thus allowed per run, not once per hand-over.
  EXPECT_EQ(grant_requests(), 4u);
  EXPECT_EQ(rig.transport().sleeps().size(), sleeps);
}

TEST_F(BrowserHandover, ACommandLineLogoutSignsTheAppOutAndNothingIsSent) {
  // A baseline of 2 against the daemon's 5 reads as a logout made outside the app. The check comes
  // before the grant request, so neither the cloud nor the daemon is asked for anything.
  rig.sessions().write_daemon_logout_baseline(2);
  daemon(DaemonAuthStatus{5, std::string(kOtherKey), true});
  EXPECT_EQ(describe(hand_over()), "stop cli_logout");
  EXPECT_EQ(rig.transport().cli_sign_outs.load(), 1);
  EXPECT_TRUE(rig.transport().handover_bodies().empty());
  EXPECT_EQ(grant_requests(), 0u);

  // The same number as the baseline is no logout from outside.
  rig.sessions().write_daemon_logout_baseline(5);
  // Zeroed so that the last expectation counts the second run alone.
  rig.transport().cli_sign_outs = 0;
  EXPECT_EQ(describe(hand_over()), "signed in");
  EXPECT_EQ(rig.transport().cli_sign_outs.load(), 0);
}

TEST_F(BrowserHandover, AnAbsentDaemonIsAwaitedAMinuteThenTriedTenTimesWithGrowingWaits) {
  rig.transport().daemon_present = false;
  daemon(std::nullopt);
  // The sign-in in SetUp may have slept already; those entries are cut off below so that the
  // indexes start at this run's first wait.
  const std::size_t before = rig.transport().sleeps().size();
  EXPECT_EQ(describe(hand_over()), "stop service_unavailable");
  auto sleeps = rig.transport().sleeps();
  sleeps.erase(sleeps.begin(), sleeps.begin() + static_cast<std::ptrdiff_t>(before));
  // Sixty one-second waits for the daemon to appear, then nine waits between ten tries; no wait
  // follows the last try.
  ASSERT_EQ(sleeps.size(), 60u + 9u);
  for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ(sleeps[i], 1000u) << i;
  // The base doubles from 5 seconds up to 160, and the next doubling, 320, is capped at 300.
  const std::uint64_t bases[] = {5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000, 300000};
  for (std::size_t i = 0; i < 9; ++i) {
    // Each wait may stray a fifth either way from its base, so the first may lie between 4000 and
    // 6000 milliseconds.
    EXPECT_GE(sleeps[60 + i], bases[i] * 8 / 10) << i;
    EXPECT_LE(sleeps[60 + i], bases[i] * 12 / 10) << i;
  }
  EXPECT_TRUE(rig.transport().handover_bodies().empty());
  EXPECT_TRUE(rig.sessions().pending_handover());
}

TEST_F(BrowserHandover, ABusyDaemonIsTriedAgainAndAnAnswerThatComesLaterCommits) {
  int answers = 0;
  rig.transport().daemon_answer = [&answers](std::string_view body) -> std::expected<std::string, NativeErrorCode> {
    // The counter rises before the comparison, so calls one and two are busy and the third adopts.
    if (++answers < 3) return std::unexpected(NativeErrorCode::busy);
    return adopting_daemon(body);
  };
  EXPECT_EQ(describe(hand_over()), "signed in");
  EXPECT_EQ(answers, 3);
  // The grant stored by the first attempt is reused by the later ones only when the daemon holds
  // these keys; this one does not, so each attempt asks the cloud.
  EXPECT_EQ(grant_requests(), 3u);
}

TEST_F(BrowserHandover, ACancelledAttemptEndsTheWaitForTheDaemonWithoutPublishing) {
  rig.transport().daemon_present = false;
  const std::uint64_t attempt = rig.start_attempt();
  // Cancels from inside the run's first wait. The attempt is made stale before the waiters are
  // woken, so a run that wakes already finds that its number is no longer current.
  rig.transport().on_sleep = [this](std::uint64_t) {
    rig.signin().invalidate_attempt();
    rig.signin().notifier().wake_all();
  };
  auto outcome = rig.cloud().run(
      hand_over_browser_session(rig.signin(), rig.sessions(), rig.cloud().runtime(), access, attempt));
  EXPECT_EQ(describe(outcome), "superseded");
  EXPECT_EQ(grant_requests(), 0u);
}

// The hand-over's token request and a refresh round side by side, with an access token inside
// its refresh margin and a cloud that spends a refresh token on its first rotation: the gate lets
// only one of them rotate, the other uses the rotated grant, and the session survives.
TEST(BrowserHandoverRace, ARefreshRunningBesideTheHandOverRotatesTheRefreshTokenOnce) {
  SigninRig rig;
  native_transport::ManagerSession access{
      rig.context().sessions,
      [](std::string_view, std::string_view) -> std::expected<void, std::string> { return {}; }};
  rig.cloud().cloud().call_control("POST", "/__standin/switches", R"({"single_use_refresh":true})");
  rig.cloud().sign_in(rig.sessions(), 10);
  // This sign-in doesn't go through the browser flow, so the debt that flow would leave is
  // recorded by hand; an empty result means no problem.
  ASSERT_FALSE(handover::owe_fresh_handover(rig.sessions()));
  rig.transport().daemon_present = true;
  rig.transport().daemon_status = [] { return std::optional<DaemonAuthStatus>(DaemonAuthStatus{1, std::string(kOtherKey), true}); };
  rig.transport().daemon_answer = adopting_daemon;
  std::promise<void> refreshed;
  // The coroutine takes references as parameters and captures nothing: captures would live in the
  // lambda object, while parameters are kept in the coroutine's own frame. The sessions, the
  // runtime and the promise must still outlive it.
  auto round = [](session::SessionManager& s, webshell::AsyncRuntime& rt,
                  std::promise<void>& done) -> boost::asio::awaitable<void> {
    (void)co_await s.refresh(rt);
    done.set_value();
  };
  // Spawned before the hand-over starts and not awaited, so that the two can overlap on the same
  // runtime.
  boost::asio::co_spawn(rig.cloud().runtime().io_context(), round(rig.sessions(), rig.cloud().runtime(), refreshed),
                        boost::asio::detached);
  const std::uint64_t attempt = rig.start_attempt();
  const FlowOutcome outcome = rig.cloud().run(
      hand_over_browser_session(rig.signin(), rig.sessions(), rig.cloud().runtime(), access, attempt));
  EXPECT_EQ(describe(outcome), "signed in");
  // Waits for the detached round to end before counting, or a second rotation could still be on
  // its way. The limit turns a stuck round into a failure instead of a hang.
  ASSERT_EQ(refreshed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(rig.cloud().requests("/v1/auth/native/refresh").size(), 1u);
  EXPECT_TRUE(rig.sessions().is_loaded());
  // The streamed text is evaluated just when the expectation fails, that is when last_error holds
  // a value, so the dereference doesn't touch an empty optional.
  EXPECT_FALSE(rig.sessions().status().last_error) << *rig.sessions().status().last_error;
}

}  // namespace
}  // namespace zelk::desktop::signin
