// The daemon's side of a sign-in attempt, before its record is written: each road through the
// peer's preparation and the daemon's session with its exact log line, the logout baseline that
// follows, and the attempt task's own roads (an owed hand-over first, a stored attempt resumed
// without the daemon, the background mode, a stop before any record). The store and the cloud
// are real; the daemon's answers are scripted per case.
#include <gtest/gtest.h>

#include "handover/handover.hpp"
#include "session/install_record.hpp"
#include "signin/reconcile.hpp"
#include "signin_rig.hpp"
#include "zelk/common/encoding.hpp"

namespace zelk::desktop::signin {
namespace {

using native_transport::DaemonAuthStatus;
using native_transport::DaemonSessionIdentity;
using native_transport::PrepareFailure;
using testing::SigninRig;

// These two stand for a daemon that holds another device id or another signing key than the
// program. Used with the program's own id, the key alone makes the "same device, other keys"
// roads.
constexpr std::string_view kOtherKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kOtherId = "ABCDEFGHIJKLMNOPQRSTUVWX23";

// Puts the result into one word or two for the table: no stop is "go on", and superseded is
// reported ahead of the problem, which is not shown in that case.
std::string describe(const std::optional<Stop>& stop) {
  if (!stop) return "go on";
  return stop->superseded ? "superseded" : "stop " + std::string(problem_word(stop->problem));
}

// Filters on the sign-in's log target as well as the prefix, so step lines logged by other parts
// of the program do not upset the counts.
std::vector<std::string> step_lines(const common::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.entries())
    if (e.target == kLogTarget && e.message.starts_with("step=")) out.push_back(e.message);
  return out;
}

struct Road {
  const char* name;
  // What the peer's preparation answers; a failure ends the road before the daemon's session is
  // asked for.
  std::function<std::expected<void, PrepareFailure>()> prepare;
  // Given the program's device id and signing key.
  std::function<std::optional<DaemonSessionIdentity>(const std::string&, const std::string&)> daemon;
  bool signed_in = false;
  const char* outcome;
  std::vector<std::string> lines;  // a line ending in "(" is matched as a prefix
  // Left empty, the road must not ask for a sign-out at all. With a value, exactly one request is
  // expected, whether it is answered true or false.
  std::optional<bool> sign_out = std::nullopt;  // the daemon's answer to a sign-out it is asked for
};

// Each road runs the reconciliation once on a new rig and checks four things: the outcome, the log
// lines, that the program's keys were left alone, and how often the daemon was told to sign out.
TEST(SigninReconcile, EachRoadEndsAsItShouldAndLogsItsLine) {
  auto ready = [] { return std::expected<void, PrepareFailure>{}; };
  auto failing = [](PrepareFailure f) {
    // The failure is captured by value because the returned function outlives this call.
    return [f] { return std::expected<void, PrepareFailure>(std::unexpected(f)); };
  };
  auto daemon = [](std::optional<DaemonSessionIdentity> d) {
    return [d](const std::string&, const std::string&) { return d; };
  };
  // The three failing preparations are paired with an unreadable daemon session on purpose: if the
  // daemon were still asked, a second log line would appear and the count would be wrong. A
  // signed-out daemon goes on silently even with a foreign id and key, since there is no session
  // to reconcile.
  const std::vector<Road> roads = {
      {"offline", failing(PrepareFailure::Offline), daemon(std::nullopt), false, "stop offline",
       {"step=prepare result=Offline"}},
      {"unusable", failing(PrepareFailure::Unusable), daemon(std::nullopt), false, "stop unavailable",
       {"step=prepare result=Unusable"}},
      {"no service", failing(PrepareFailure::Service), daemon(std::nullopt), false, "stop service_unavailable",
       {"step=prepare result=Service"}},
      {"status unreadable", ready, daemon(std::nullopt), false, "stop service_unavailable",
       {"step=daemon_session result=unreadable"}},
      {"daemon signed out", ready, daemon(DaemonSessionIdentity{std::string(kOtherId), std::string(kOtherKey), true}),
       false, "go on", {}},
      {"daemon without a device id", ready, daemon(DaemonSessionIdentity{std::nullopt, std::string(kOtherKey), false}),
       false, "go on", {"step=daemon_session result=skipped_unidentified"}},
      {"same device and key", ready,
       [](const std::string& id, const std::string& key) { return DaemonSessionIdentity{id, key, false}; }, false,
       "go on", {}},
      {"same device, keys it cannot take, sign-out refused", ready,
       [](const std::string& id, const std::string&) { return DaemonSessionIdentity{id, std::string(kOtherKey), false}; },
       false, "stop unavailable",
       {"step=adopt_daemon_keys result=not_adoptable (", "step=sign_out_daemon result=failed"}, false},
      {"same device, keys it cannot take, signed out", ready,
       [](const std::string& id, const std::string&) { return DaemonSessionIdentity{id, std::string(kOtherKey), false}; },
       false, "go on", {"step=adopt_daemon_keys result=not_adoptable (", "step=sign_out_daemon result=ok"}, true},
      {"another device under a signed-in app", ready,
       daemon(DaemonSessionIdentity{std::string(kOtherId), std::string(kOtherKey), false}), true, "go on",
       {"step=daemon_session result=skipped_other_device_id ("}},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    SigninRig rig;
    // The app is signed in before the attempt starts. This is what makes a daemon on another
    // device something to skip, with the attempt going on.
    if (road.signed_in) rig.cloud().sign_in(rig.sessions());
    const device::DeviceIdentity& identity = **rig.sessions().device_id();
    const std::string id = identity.device_id;
    const std::string key = common::base64_encode(identity.keys.verifying_key);
    rig.transport().prepare = road.prepare;
    // The references are good for the whole call, since run() below finishes within this turn of
    // the loop.
    rig.transport().daemon_session = [&] { return road.daemon(id, key); };
    if (road.sign_out) rig.transport().daemon_sign_out = [works = *road.sign_out] { return works; };
    // Taken after the identity was read, so the key file exists and any write from the set-up is
    // already behind it. The check further down then shows that no road rewrote the program's
    // keys.
    const auto keys_before = std::filesystem::last_write_time(rig.store_folder() / "keys.bin");
    common::log::Capture capture;
    const std::uint64_t attempt = rig.start_attempt();
    const auto stop = rig.cloud().run(reconcile_with_daemon(rig.signin(), rig.sessions(), attempt));
    EXPECT_EQ(describe(stop), road.outcome);
    const auto lines = step_lines(capture);
    // Stops here on a different count, because the loop below uses one index for both lists.
    ASSERT_EQ(lines.size(), road.lines.size()) << (lines.empty() ? std::string("-") : lines[0]);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (road.lines[i].ends_with("(")) EXPECT_TRUE(lines[i].starts_with(road.lines[i])) << lines[i];
      else EXPECT_EQ(lines[i], road.lines[i]);
    }
    EXPECT_EQ(std::filesystem::last_write_time(rig.store_folder() / "keys.bin"), keys_before);
    // A refused sign-out counts too: this is the number of requests made, not of successes.
    EXPECT_EQ(rig.transport().daemon_sign_outs.load(), road.sign_out ? 1 : 0);
  }
}

// With the daemon present, the 4 in its status is stored as the baseline. With the daemon gone,
// the second run removes the file, so that an old count is not held against a later daemon.
// Neither case stops the attempt.
TEST(SigninReconcile, TheLogoutBaselineFollowsTheDaemonOrGoesWithIt) {
  SigninRig rig;
  rig.transport().prepare = [] { return std::expected<void, PrepareFailure>{}; };
  rig.transport().daemon_session = [] { return DaemonSessionIdentity{std::nullopt, std::nullopt, true}; };
  rig.transport().daemon_present = true;
  rig.transport().daemon_status = [] { return DaemonAuthStatus{4, std::nullopt, true}; };
  EXPECT_EQ(describe(rig.cloud().run(reconcile_with_daemon(rig.signin(), rig.sessions(), rig.start_attempt()))),
            "go on");
  EXPECT_EQ(session::read_daemon_logout_baseline(rig.store_folder()), 4u);
  rig.transport().daemon_present = false;
  EXPECT_EQ(describe(rig.cloud().run(reconcile_with_daemon(rig.signin(), rig.sessions(), rig.start_attempt()))),
            "go on");
  EXPECT_FALSE(std::filesystem::exists(rig.store_folder() / session::kDaemonLogoutSeqFile));
}

// The attempt task with the program's reconciliation in its hooks and a counted hand-over.
class SigninAttemptRoads : public ::testing::Test {
 protected:
  SigninRig rig;
  int prepares = 0;
  int hand_overs = 0;
  // Declared after rig, so it is destroyed first and lets go of what it shares with the rig while
  // the rig still exists.
  SigninContext context;

  void SetUp() override {
    rig.transport().prepare = [this] {
      ++prepares;
      return std::expected<void, PrepareFailure>{};
    };
    rig.transport().daemon_session = [] { return DaemonSessionIdentity{std::nullopt, std::nullopt, true}; };
    auto hooks = std::make_shared<SigninHooks>();
    auto s = rig.context().signin;
    auto sessions = rig.context().sessions;
    // Holds the shared pointers by value, so the sign-in and the sessions stay alive for as long
    // as the hook does.
    hooks->reconcile = [s, sessions](std::uint64_t attempt) { return reconcile_with_daemon(*s, *sessions, attempt); };
    // Only counts and reports success. It does not perform a hand-over, so these tests check when
    // the step is reached and not what it does.
    hooks->hand_over = [this](std::uint64_t) -> boost::asio::awaitable<FlowOutcome> {
      ++hand_overs;
      co_return SignedIn{};
    };
    context = rig.context();
    // The hooks are set on the fixture's own copy, so run() must pass this context and not a new
    // one from the rig.
    context.hooks = hooks;
  }
  // Takes a new attempt number each time and returns only when the attempt has ended, so the
  // counters can be read straight afterwards.
  void run(bool fresh, bool background = false) {
    const std::uint64_t n = rig.start_attempt();
    rig.cloud().run(run_attempt(context, AttemptArgs{n, fresh, background}));
  }
  void approve_in_browser() {
    rig.await_approval();
    rig.transport().on_open = [this](std::string_view url) {
      // The code is what follows the marker, which is six characters long: a link ending in
      // "#code=ABCD" gives "ABCD".
      const auto at = url.find("#code=");
      rig.approve(url.substr(at + 6));
    };
  }
};

// The run asks for a fresh attempt, yet the owed hand-over takes its place: the daemon is not
// prepared, no browser opens, and the window sees only finishing and then signed_in.
TEST_F(SigninAttemptRoads, AnOwedHandOverGoesFirstAndNothingElseRuns) {
  rig.cloud().sign_in(rig.sessions());
  ASSERT_FALSE(handover::owe_fresh_handover(rig.sessions()));
  run(true);
  EXPECT_EQ(hand_overs, 1);
  EXPECT_EQ(prepares, 0);
  EXPECT_TRUE(rig.transport().opened().empty());
  const auto emitted = rig.emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].status, SigninStage::finishing);
  EXPECT_EQ(emitted[1].status, SigninStage::signed_in);
}

TEST_F(SigninAttemptRoads, AStoredAttemptResumesWithoutAskingTheDaemonAndANewOneAsksFirst) {
  approve_in_browser();
  // Replaces the fixture's hook with one that still counts but reports offline. The resumed
  // attempt below could not succeed if it came this way, and the count staying at 1 shows that it
  // did not.
  rig.transport().prepare = [this] {
    ++prepares;
    return std::expected<void, PrepareFailure>(std::unexpected(PrepareFailure::Offline));
  };
  // A new attempt stops at the daemon's side: failed, offline, and no record written.
  run(true);
  EXPECT_EQ(prepares, 1);
  EXPECT_FALSE(rig.has_signin_file());
  EXPECT_EQ(rig.signin().status().status, SigninStage::failed);
  EXPECT_EQ(rig.signin().status().problem, BrowserAuthProblem::offline);

  // A stored record is resumed as it stands, past the daemon's side, and signs in.
  rig.write_stored_attempt();
  run(false);
  EXPECT_EQ(prepares, 1);
  EXPECT_EQ(rig.signin().status().status, SigninStage::signed_in);
  EXPECT_TRUE(rig.sessions().has_native_session());
  // The browser sign-in owes the daemon its session, which the hand-over hook completes.
  EXPECT_EQ(hand_overs, 1);
}

// Three background runs on one rig: signed out, signed in with nothing owed, and signed in with a
// hand-over owed. Only the last reaches the hook, and none publishes a status or prepares the
// daemon.
TEST_F(SigninAttemptRoads, TheBackgroundModeOnlyFinishesAnOwedHandOverAndNeverShowsAStatus) {
  common::log::Capture capture;
  run(false, true);
  EXPECT_EQ(hand_overs, 0);
  EXPECT_TRUE(rig.emitted().empty());
  // Checked before the later runs, since the capture stays open and would collect their lines too.
  EXPECT_EQ(step_lines(capture), std::vector<std::string>{"step=background_handover result=SignedOut"});

  rig.cloud().sign_in(rig.sessions());
  run(false, true);
  // Being signed in is not enough; the hand-over has to be marked as owed, which the next line
  // does.
  EXPECT_EQ(hand_overs, 0);
  ASSERT_FALSE(handover::owe_fresh_handover(rig.sessions()));
  run(false, true);
  EXPECT_EQ(hand_overs, 1);
  EXPECT_TRUE(rig.emitted().empty());
  EXPECT_EQ(prepares, 0);
}

}  // namespace
}  // namespace zelk::desktop::signin
