// Retry policies of the sign-in: the failure classification and its log words, the delays of
// each policy, the jitter's bounds, the exact log lines, and the full form's waits and give-ups
// on the transport's own clock (nothing is waited out in real time).
#include <gtest/gtest.h>

#include "signin_rig.hpp"
#include "signin/retry.hpp"
#include "signin/state.hpp"

namespace zelk::desktop::signin {
namespace {

using cloud::NativeCallError;
using cloud::NativeCloudError;
using cloud::NativeErrorCode;
using P = BrowserAuthProblem;
using testing::FastTransport;

// Builds an error as the cloud would answer it: the status follows from the code through
// `status_of` and is set on both the outer and the inner error. `retry_after` is in seconds, while
// the waits checked below are in milliseconds. The fingerprint is given only for a `kx_conflict`.
NativeCallError remote(NativeErrorCode code, std::optional<std::uint32_t> retry_after = std::nullopt,
                       std::optional<std::string> fingerprint = std::nullopt) {
  NativeCallError e;
  e.kind = NativeCallError::Kind::Cloud;
  e.status = cloud::status_of(code);
  e.cloud = NativeCloudError{code, e.status, retry_after, std::move(fingerprint)};
  return e;
}

TEST(SigninRetry, EveryFailureHasItsClassProblemAndLogWord) {
  struct Case {
    // The step matters as much as the error: `invalid_proof` stops with `unavailable` at create
    // but `signed_out` at the hand-over, and `slow_down` holds the back-off at poll but not at
    // create.
    StepKind kind;
    NativeCallError error;
    bool retry;
    P problem;
    // The wait that replaces the policy's own delay, read from the reply's seconds and kept in
    // bounds: 90 becomes 60000 and 0 becomes 1000. Without a value, `slow_down` takes 2000 and
    // `rate_limited` leaves the policy's delay in force.
    std::optional<std::int64_t> override_ms;
    // True when the failure must not lengthen later waits. Like `override_ms`, it is compared only
    // in rows that retry, as a stop carries just a problem.
    bool hold;
    std::string text;
  };
  // For a reply that cannot be decoded, the status decides: 503 is retried as a plain 503 would
  // be, while 200 and 404 stop.
  const std::vector<Case> cases = {
      {StepKind::create, NativeCallError::no_reply(), true, P::offline, std::nullopt, false, "network"},
      {StepKind::poll, NativeCallError::bad_status(503), true, P::unavailable, std::nullopt, false, "http_503"},
      {StepKind::poll, NativeCallError::bad_status(500), true, P::unavailable, std::nullopt, false, "http_500"},
      {StepKind::poll, NativeCallError::bad_status(404), false, P::unavailable, std::nullopt, false, "http_404"},
      {StepKind::create, NativeCallError::not_sent(), false, P::unavailable, std::nullopt, false, "invalid_request"},
      {StepKind::redeem, NativeCallError::bad_reply(200), false, P::unavailable, std::nullopt, false, "decode_200"},
      {StepKind::poll, NativeCallError::bad_reply(404), false, P::unavailable, std::nullopt, false, "decode_404"},
      {StepKind::poll, NativeCallError::bad_reply(503), true, P::unavailable, std::nullopt, false, "decode_503"},
      {StepKind::create, remote(NativeErrorCode::invalid_request), false, P::unavailable, std::nullopt, false,
       "auth.native.invalid_request"},
      {StepKind::create, remote(NativeErrorCode::invalid_proof), false, P::unavailable, std::nullopt, false,
       "auth.native.invalid_proof"},
      {StepKind::handover, remote(NativeErrorCode::invalid_proof), false, P::signed_out, std::nullopt, false,
       "auth.native.invalid_proof"},
      {StepKind::handover, remote(NativeErrorCode::unauthorized), false, P::signed_out, std::nullopt, false,
       "auth.native.unauthorized"},
      {StepKind::poll, remote(NativeErrorCode::not_found), false, P::unavailable, std::nullopt, false,
       "auth.native.not_found"},
      {StepKind::poll, remote(NativeErrorCode::denied), false, P::cancelled, std::nullopt, false, "auth.native.denied"},
      {StepKind::poll, remote(NativeErrorCode::cancelled), false, P::cancelled, std::nullopt, false,
       "auth.native.cancelled"},
      {StepKind::redeem, remote(NativeErrorCode::expired), false, P::timed_out, std::nullopt, false,
       "auth.native.expired"},
      {StepKind::redeem, remote(NativeErrorCode::used), false, P::unavailable, std::nullopt, false, "auth.native.used"},
      {StepKind::redeem, remote(NativeErrorCode::busy), false, P::unavailable, std::nullopt, false, "auth.native.busy"},
      {StepKind::poll, remote(NativeErrorCode::slow_down, 90), true, P::unavailable, 60000, true,
       "auth.native.slow_down"},
      {StepKind::create, remote(NativeErrorCode::slow_down, 90), true, P::unavailable, 60000, false,
       "auth.native.slow_down"},
      {StepKind::poll, remote(NativeErrorCode::slow_down), true, P::unavailable, 2000, true, "auth.native.slow_down"},
      {StepKind::poll, remote(NativeErrorCode::rate_limited, 0), true, P::rate_limited, 1000, false,
       "auth.native.rate_limited"},
      {StepKind::poll, remote(NativeErrorCode::rate_limited), true, P::rate_limited, std::nullopt, false,
       "auth.native.rate_limited"},
      {StepKind::redeem, remote(NativeErrorCode::unavailable), true, P::unavailable, std::nullopt, false,
       "auth.native.unavailable"},
      {StepKind::create, remote(NativeErrorCode::unsupported), false, P::unavailable, std::nullopt, false,
       "auth.native.unsupported"},
      {StepKind::create, remote(NativeErrorCode::key_conflict), false, P::device_key_conflict, std::nullopt, false,
       "device.key_conflict"},
      {StepKind::create, remote(NativeErrorCode::kx_conflict), false, P::device_kx_conflict, std::nullopt, false,
       "device.kx_conflict"},
      {StepKind::create, remote(NativeErrorCode::device_limit), false, P::device_limit, std::nullopt, false,
       "device.limit"},
      {StepKind::create, remote(NativeErrorCode::workspace_suspended), false, P::workspace, std::nullopt, false,
       "workspace.suspended"},
  };
  for (const auto& c : cases) {
    // The step is part of the trace because one log word occurs under several steps.
    SCOPED_TRACE(c.text + " kind " + std::to_string(static_cast<int>(c.kind)));
    EXPECT_EQ(failure_text(c.error), c.text);
    const FailureClass cls = classify_failure(c.kind, c.error);
    // This has to be an ASSERT: on the wrong alternative, `std::get` below would throw instead of
    // reporting a mismatch.
    ASSERT_EQ(std::holds_alternative<RetryClass>(cls), c.retry);
    if (c.retry) {
      const auto& r = std::get<RetryClass>(cls);
      EXPECT_EQ(r.problem, c.problem);
      EXPECT_EQ(r.hold, c.hold);
      EXPECT_EQ(r.wait_override ? std::optional<std::int64_t>(r.wait_override->count()) : std::nullopt, c.override_ms);
    } else {
      EXPECT_EQ(std::get<StopClass>(cls).problem, c.problem);
    }
  }
}

TEST(SigninRetry, PolicyDelaysJitterAndLogLines) {
  RetryPolicy poll = RetryPolicy::poll(0);
  std::vector<std::uint64_t> delays;
  for (int i = 0; i < 7; ++i) {
    // The failure is counted before the delay is read, so the first is 2000. Each further one
    // doubles it until the cap: the fifth would be 32000 and is cut to 30000.
    poll.add_failure();
    delays.push_back(poll.delay());
  }
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  RetryPolicy handover = RetryPolicy::handover(0);
  // With no failure counted the delay is already the base. Three failures make two doublings, 5000
  // to 20000.
  EXPECT_EQ(handover.delay(), 5000u);
  for (int i = 0; i < 3; ++i) handover.add_failure();
  EXPECT_EQ(handover.delay(), 20000u);
  // With 103 failures in all, plain doubling would overflow 64 bits, so this checks that the cap
  // of 300000 holds for any large count.
  for (int i = 0; i < 100; ++i) handover.add_failure();
  EXPECT_EQ(handover.delay(), 300000u);
  // A redeem can go on from tries already made, here 2. Its deadline lies 600000 ms after the
  // given start: 1000 + 600000 = 601000.
  RetryPolicy redeem = RetryPolicy::redeem(1000, 2);
  EXPECT_EQ(redeem.attempts, 2u);
  EXPECT_EQ(redeem.delay(), 10000u);
  EXPECT_EQ(redeem.deadline, 601000);
  EXPECT_EQ(RetryPolicy::migrate().deadline, kNoDeadline);
  // A default policy has no delay to grow, so counted failures must still give 0.
  RetryPolicy empty;
  empty.failures = 3;
  EXPECT_EQ(empty.delay(), 0u);

  struct Jitter {
    std::uint64_t base;
    std::uint32_t r;
    std::uint64_t delay;
  };
  // The random value spreads the delay from 80 to 120 percent of the base: for 2000, the smallest
  // gives 1600, the middle 2000 and the largest 2400. A base of 0 stays 0, and 5 at the top gives
  // 6.
  for (const auto& j : std::vector<Jitter>{{2000, 0, 1600}, {2000, 0xFFFFFFFFu, 2400}, {2000, 0x7FFFFFFFu, 2000},
                                            {30000, 0, 24000}, {30000, 0xFFFFFFFFu, 36000}, {0, 0xFFFFFFFFu, 0},
                                            {5, 0xFFFFFFFFu, 6}})
    EXPECT_EQ(jittered_delay(j.base, j.r), j.delay) << j.base << " " << j.r;

  RetryPolicy create = RetryPolicy::create(0);
  create.attempts = 2;
  EXPECT_EQ(failure_line(create, "network", 4100), "step=create attempt=2/5 result=network next_in_ms=4100");
  create.attempts = 5;
  // No next wait means giving up: the line then shows 0 and gains the suffix.
  EXPECT_EQ(failure_line(create, "network", std::nullopt),
            "step=create attempt=5/5 result=network next_in_ms=0 (giving up)");
  common::log::Capture capture;
  // The level follows the wait: a failure that will be retried logs at Info, one that gives up at
  // Warn.
  log_failure(create, "http_503", 7);
  log_failure(create, "http_503", std::nullopt);
  log_success(create);
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, common::log::Level::Info);
  EXPECT_EQ(entries[1].level, common::log::Level::Warn);
  EXPECT_EQ(entries[2].message, "step=create attempt=5/5 result=ok");
  for (const auto& e : entries) EXPECT_EQ(e.target, kRetryTarget);
}

// The full form against a transport whose clock only moves when the sign-in sleeps.
class SigninRetryFlow : public ::testing::Test {
 protected:
  // Declared first because the transport is built on the runtime and the sign-in on the transport.
  webshell::AsyncRuntime runtime{2, 1};
  std::shared_ptr<FastTransport> transport = std::make_shared<FastTransport>(runtime);
  Signin signin{transport};

  // Counts the try before asking for a decision, as the limit is compared with tries already made,
  // then blocks until any wait has ended. The default 0 is the current attempt here, since no test
  // of this fixture invalidates one.
  RetryDecision after(RetryPolicy& policy, StepKind kind, const NativeCallError& error, std::uint64_t attempt = 0) {
    ++policy.attempts;
    return runtime.block_on(retry_after_failure(signin, policy, kind, error, attempt));
  }
  std::int64_t now() const { return static_cast<std::int64_t>(transport->now_ms()); }
  // Stops the runtime while the sign-in and the transport still exist; as the first member, it
  // would otherwise be destroyed after them.
  ~SigninRetryFlow() override { runtime.shutdown(); }
};

TEST_F(SigninRetryFlow, CreateBacksOffWithinJitterThenGivesUpOffline) {
  common::log::Capture capture;
  RetryPolicy policy = RetryPolicy::create(now());
  // Five tries have only four waits between them, so the last try has no base.
  const std::vector<std::uint64_t> bases{2000, 4000, 8000, 16000};
  for (std::size_t i = 0; i < 4; ++i) {
    auto d = after(policy, StepKind::create, NativeCallError::no_reply());
    ASSERT_TRUE(std::holds_alternative<RetryNow>(d));
    EXPECT_EQ(std::get<RetryNow>(d).problem, P::offline);
    const auto slept = transport->sleeps().back();
    // Jitter is random here, so only its bounds can be checked: the first wait must lie between
    // 1600 and 2400.
    EXPECT_GE(slept, bases[i] * 8 / 10);
    EXPECT_LE(slept, bases[i] * 12 / 10);
  }
  // The fifth try reaches the limit, so the decision comes without a fifth sleep.
  auto last = after(policy, StepKind::create, NativeCallError::no_reply());
  ASSERT_TRUE(std::holds_alternative<Stop>(last));
  EXPECT_EQ(std::get<Stop>(last).problem, P::offline);
  // Tells running out of tries apart from being replaced by a newer attempt, which also ends in a
  // `Stop`.
  EXPECT_FALSE(std::get<Stop>(last).superseded);
  EXPECT_EQ(transport->sleeps().size(), 4u);
  EXPECT_EQ(capture.messages().back(), "step=create attempt=5/5 result=network next_in_ms=0 (giving up)");
}

TEST_F(SigninRetryFlow, SlowDownHoldsTheBackOffAndKeepsPollingPastTheAttemptCountUntilTheDeadline) {
  RetryPolicy policy = RetryPolicy::poll(now() + 200000);
  // The first call below brings the count to 900, so the next ones show that polling is bound by
  // its deadline and not by this count.
  policy.attempts = 899;
  for (int i = 0; i < 3; ++i) {
    auto d = after(policy, StepKind::poll, remote(NativeErrorCode::slow_down, 90));
    ASSERT_TRUE(std::holds_alternative<RetryNow>(d)) << i;
    // Exactly 60000, as a wait set by the cloud's reply gets no jitter.
    EXPECT_EQ(transport->sleeps().back(), 60000u);
  }
  // Three failures were answered, yet none was counted, so a later ordinary failure would start
  // again from the shortest delay.
  EXPECT_EQ(policy.failures, 0u);
  EXPECT_GE(policy.attempts, 900u);
  // 180 s have passed; the fourth wait of 60 s would still start before the deadline, the fifth
  // does not.
  auto d = after(policy, StepKind::poll, remote(NativeErrorCode::slow_down, 90));
  EXPECT_TRUE(std::holds_alternative<RetryNow>(d));
  // The wait before this began with 20 s left and used them up, so no time remains for another.
  d = after(policy, StepKind::poll, remote(NativeErrorCode::slow_down, 90));
  ASSERT_TRUE(std::holds_alternative<Stop>(d));
  EXPECT_EQ(std::get<Stop>(d).problem, P::unavailable);
}

TEST_F(SigninRetryFlow, AWaitThatWouldEndExactlyAtTheDeadlineIsNotTaken) {
  // The plain form has no jitter: a delay of 2000 from a deadline 2000 away is refused.
  RetryPolicy cancel = RetryPolicy::cancel(now());
  cancel.deadline = now() + 2000;
  // Counted by hand, because `plain_retry` is called directly and not through `after`.
  ++cancel.attempts;
  EXPECT_FALSE(runtime.block_on(plain_retry(*transport, cancel, StepKind::cancel, NativeCallError::no_reply())));
  // The refused wait did not move the clock, so `now()` is unchanged and one more millisecond is
  // enough for the same delay to be taken.
  cancel.deadline = now() + 2001;
  EXPECT_TRUE(runtime.block_on(plain_retry(*transport, cancel, StepKind::cancel, NativeCallError::no_reply())));
  EXPECT_EQ(transport->sleeps(), std::vector<std::uint64_t>{2000});
  // Stops never sleep; a kx conflict carries the cloud's fingerprint and whether it came at create.
  RetryPolicy create = RetryPolicy::create(now());
  auto kx = after(create, StepKind::create, remote(NativeErrorCode::kx_conflict, std::nullopt, std::string(64, 'a')));
  ASSERT_TRUE(std::holds_alternative<KxConflict>(kx));
  EXPECT_EQ(std::get<KxConflict>(kx).fingerprint, std::string(64, 'a'));
  EXPECT_TRUE(std::get<KxConflict>(kx).at_create);
  // With no fingerprint to carry, the conflict becomes an ordinary stop that keeps its own
  // problem.
  auto empty = after(create, StepKind::poll, remote(NativeErrorCode::kx_conflict, std::nullopt, std::string()));
  ASSERT_TRUE(std::holds_alternative<Stop>(empty));
  EXPECT_EQ(std::get<Stop>(empty).problem, P::device_kx_conflict);
}

TEST(SigninWait, ACancellationEndsALongWaitAtOnceAndStopsSuperseded) {
  webshell::AsyncRuntime runtime(2, 1);
  auto transport = std::make_shared<FastTransport>(runtime);
  transport->real_sleep = true;  // only the wake-up can end the wait early
  Signin signin(transport);
  // Returns the number of the attempt that is now current, so the wait below starts out valid.
  const std::uint64_t attempt = signin.invalidate_attempt();
  std::promise<std::optional<Stop>> done;
  auto result = done.get_future();
  // The completion handler runs on a runtime thread, hence the promise. It drops an exception, but
  // a failed wait would then deliver no `Stop` and be caught by the check on `stop`.
  boost::asio::co_spawn(runtime.io_context(), wait_or_wake(signin, attempt, 3'600'000),
                        [&done](std::exception_ptr, std::optional<Stop> stop) { done.set_value(stop); });
  // Woken only once the wait is registered; the hour-long sleep must not run out.
  while (signin.notifier().waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Makes the waiting attempt stale and wakes it; the wait then sees that its number is no longer
  // current.
  signin.invalidate_attempt();
  // The bound is far below the hour, so a lost wake-up fails the test instead of stalling it.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto stop = result.get();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->superseded);
  // A wait of a current attempt runs out and goes on.
  const std::uint64_t current = signin.invalidate_attempt();
  EXPECT_FALSE(runtime.block_on(wait_or_wake(signin, current, 1)));
  // Ends whatever is still pending on the runtime before the sign-in and the promise leave scope.
  runtime.shutdown();
}

}  // namespace
}  // namespace zelk::desktop::signin
