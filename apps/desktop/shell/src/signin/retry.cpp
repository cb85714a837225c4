/*
 * Decides whether a failed sign-in request is sent again, after what wait, and which problem is
 * shown when it is not. A RetryPolicy carries the limits and two counters: attempts is compared
 * here but raised by the callers, while failures is raised here and picks the next wait.
 * classify_failure sorts an error into retry or stop, and two loops build on it:
 * retry_after_failure adds jitter, honours the cloud's requested wait and wakes early for an
 * attempt, while plain_retry sleeps the plain delay and knows no attempt.
 */
#include "signin/retry.hpp"

#include <array>
#include <cmath>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "native_transport/transport.hpp"
#include "signin/state.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/random.hpp"

namespace zelk::desktop::signin {

bool before_deadline(std::uint64_t now, std::uint64_t delay, std::int64_t deadline) {
  // Added in 128 bits, so a huge delay cannot wrap round to an early time. The bound is strict:
  // now 1000 plus delay 500 does not fit a deadline of 1500.
  return static_cast<__int128>(now) + static_cast<__int128>(delay) < static_cast<__int128>(deadline);
}

std::uint32_t secure_u32() {
  std::array<std::uint8_t, 4> raw{};
  if (!common::system_random().fill(raw)) {
    common::log::error(kRetryTarget, "the secure random source failed");
    // Ends the program instead of handing out predictable numbers.
    std::abort();
  }
  // The lowest byte comes first, so 1, 2, 0, 0 gives 513. Each byte is widened before its shift,
  // which keeps the top byte out of a signed int's sign bit.
  return static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8 |
         static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
}

namespace {

namespace asio = boost::asio;
namespace log = common::log;
using cloud::NativeErrorCode;

std::optional<std::chrono::milliseconds> clamped_retry_after(const cloud::NativeCloudError& e) {
  if (!e.retry_after_s) return std::nullopt;
  // Kept between 1 and 60 seconds: 0 becomes 1, 5 stays 5 and 600 becomes 60.
  const std::uint32_t s = *e.retry_after_s == 0 ? 1 : std::min<std::uint32_t>(*e.retry_after_s, 60);
  return std::chrono::seconds(s);
}


asio::awaitable<void> sleep_or_timer(native_transport::NativeTransport& transport, WakeSignal::Registration& reg,
                                     std::uint64_t ms) {
  using namespace asio::experimental::awaitable_operators;
  // A wake that came before the wait began would otherwise be missed, because cancelling a timer
  // nobody waits on has no effect.
  if (reg.fired()) co_return;
  // Whichever ends first cancels the other. as_tuple turns the timer's cancellation into an
  // ordinary result; as an exception it would not count as a finish, and the wait would run on to
  // the full sleep.
  co_await (transport.sleep_ms(ms) || reg.timer().async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace

std::uint64_t RetryPolicy::delay() const noexcept {
  // Zero failures and one failure both give the first wait.
  const std::uint32_t i = failures == 0 ? 0 : failures - 1;
  if (kind == Kind::table) {
    if (delays.empty()) return 0;
    // Past its end the table repeats its last entry: with 2000 and 10000, the third failure waits
    // 10000 again.
    return i < delays.size() ? delays[i] : delays.back();
  }
  const unsigned shift = std::min<std::uint32_t>(i, 32);
  // Doubles per failure and then meets the cap. With base 5000 and cap 300000, the sixth failure
  // gives 160000, and the seventh would give 320000 but is held to 300000. The limited shift and
  // the 128-bit type keep the growth from overflowing.
  const unsigned __int128 grown = static_cast<unsigned __int128>(base) << shift;
  const unsigned __int128 capped = std::min<unsigned __int128>(grown, cap);
  return capped > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(capped);
}

void RetryPolicy::add_failure() noexcept {
  // Stops at the maximum, since wrapping to zero would bring back the shortest wait.
  if (failures != UINT32_MAX) ++failures;
}

namespace {
RetryPolicy table_policy(std::string step, std::vector<std::uint64_t> delays, std::uint32_t max, std::int64_t deadline) {
  RetryPolicy p;
  p.kind = RetryPolicy::Kind::table;
  p.delays = std::move(delays);
  p.step = std::move(step);
  p.max_attempts = max;
  p.deadline = deadline;
  return p;
}
}  // namespace

RetryPolicy RetryPolicy::cancel(std::int64_t now) { return table_policy("cancel", {2000}, 2, now + 10'000); }
RetryPolicy RetryPolicy::create(std::int64_t now) {
  // The four waits between five attempts add up to 30 seconds, at most 36 with jitter, which
  // leaves part of the minute for the requests themselves.
  return table_policy("create", {2000, 4000, 8000, 16000}, 5, now + 60'000);
}
// Takes the deadline itself, whereas the other factories with a time argument add their own span
// to it.
RetryPolicy RetryPolicy::poll(std::int64_t deadline_ms) {
  return table_policy("poll", {2000, 4000, 8000, 16000, 30000}, 900, deadline_ms);
}
RetryPolicy RetryPolicy::redeem(std::int64_t approved_or_now, std::uint32_t spent) {
  auto p = table_policy("redeem", {2000, 10000}, 3, approved_or_now + 600'000);
  // Attempts already spent count in both fields, so a resumed step does not start over: with 1
  // spent, the next failure is the second and waits 10000.
  p.attempts = p.failures = spent;
  return p;
}
RetryPolicy RetryPolicy::handover(std::int64_t now) {
  RetryPolicy p;
  p.kind = Kind::exponential;
  p.base = 5000;
  p.cap = 300'000;
  p.step = "handover";
  p.max_attempts = 10;
  // The nine waits between ten attempts are 5, 10, 20, 40, 80, 160 and three times 300 seconds,
  // 1215 in all, well inside the 2400 allowed here.
  p.deadline = now + 2'400'000;
  return p;
}
RetryPolicy RetryPolicy::legacy_cancel(std::int64_t now) {
  return table_policy("legacy_cancel", {5000, 30000}, 3, now + 60'000);
}
// Without a deadline, only the count of 5 ends this policy.
RetryPolicy RetryPolicy::migrate() { return table_policy("migrate", {60000}, 5, kNoDeadline); }

// Gives the short word for log lines. The status is kept where there is one, so http_503 and
// decode_503 tell a bare failure from an unreadable body.
std::string failure_text(const NativeCallError& error) {
  using Kind = NativeCallError::Kind;
  switch (error.kind) {
    case Kind::NotSent: return "invalid_request";
    case Kind::NoReply: return "network";
    case Kind::BadReply: return "decode_" + std::to_string(error.status);
    case Kind::Status: return "http_" + std::to_string(error.status);
    case Kind::Cloud:
      if (!error.cloud) return "remote";
      return std::string(cloud::to_string(error.cloud->code));
  }
  return "remote";
}

// The step matters in two places only: a refused proof means signed out during a hand-over, and a
// slow-down is held for polling. Otherwise the error alone decides.
FailureClass classify_failure(StepKind kind, const NativeCallError& error) {
  using Kind = NativeCallError::Kind;
  using P = BrowserAuthProblem;
  switch (error.kind) {
    case Kind::NoReply: return RetryClass{std::nullopt, false, P::offline};
    case Kind::Status:
      if (error.status >= 500) return RetryClass{std::nullopt, false, P::unavailable};
      return StopClass{P::unavailable};
    case Kind::BadReply:
      // A server failure whose body is not the native error envelope (a proxy's error page, an
      // empty 503) is the same passing trouble as one without a body.
      if (error.status >= 500) return RetryClass{std::nullopt, false, P::unavailable};
      return StopClass{P::unavailable};
    case Kind::NotSent: return StopClass{P::unavailable};
    case Kind::Cloud: break;
  }
  if (!error.cloud) return StopClass{P::unavailable};
  const auto& e = *error.cloud;
  switch (e.code) {
    case NativeErrorCode::invalid_proof:
    case NativeErrorCode::unauthorized:
      return StopClass{kind == StepKind::handover ? P::signed_out : P::unavailable};
    case NativeErrorCode::denied:
    case NativeErrorCode::cancelled: return StopClass{P::cancelled};
    case NativeErrorCode::expired: return StopClass{P::timed_out};
    case NativeErrorCode::slow_down:
      // With no time given by the cloud, the wait is at least 2 seconds. For polling, hold is set,
      // so being told to slow down does not count as a failure.
      return RetryClass{clamped_retry_after(e).value_or(std::chrono::seconds(2)), kind == StepKind::poll,
                        P::unavailable};
    // When the cloud names no time, the policy's own delay applies alone.
    case NativeErrorCode::rate_limited: return RetryClass{clamped_retry_after(e), false, P::rate_limited};
    case NativeErrorCode::unavailable: return RetryClass{std::nullopt, false, P::unavailable};
    case NativeErrorCode::key_conflict: return StopClass{P::device_key_conflict};
    case NativeErrorCode::kx_conflict: return StopClass{P::device_kx_conflict};
    case NativeErrorCode::device_limit: return StopClass{P::device_limit};
    case NativeErrorCode::workspace_suspended: return StopClass{P::workspace};
    // Codes without a case of their own end the step, so an unfamiliar one cannot cause a loop of
    // retries.
    default: return StopClass{P::unavailable};
  }
}

std::string failure_line(const RetryPolicy& policy, std::string_view result, std::optional<std::uint64_t> next_ms) {
  std::string line = "step=" + policy.step + " attempt=" + std::to_string(policy.attempts) + "/" +
                     std::to_string(policy.max_attempts) + " result=" + std::string(result) +
                     " next_in_ms=" + std::to_string(next_ms.value_or(0));
  // Sets giving up apart from a retry that is due at once, as both print next_in_ms=0.
  if (!next_ms) line += " (giving up)";
  return line;
}

void log_failure(const RetryPolicy& policy, std::string_view result, std::optional<std::uint64_t> next_ms) {
  const std::string line = failure_line(policy, result, next_ms);
  if (next_ms) log::info(kRetryTarget, line);
  else log::warn(kRetryTarget, line);
}

void log_success(const RetryPolicy& policy) {
  log::info(kRetryTarget, "step=" + policy.step + " attempt=" + std::to_string(policy.attempts) + "/" +
                              std::to_string(policy.max_attempts) + " result=ok");
}

std::uint64_t jittered_delay(std::uint64_t base, std::uint32_t r) noexcept {
  // Maps r from 0 to its maximum onto -1 to 1, which moves the delay by up to 20 percent either
  // way: a base of 2000 lands between 1600 and 2400.
  double x = static_cast<double>(r) / 4294967295.0 * 2.0 - 1.0;
  x = std::clamp(x, -1.0, 1.0);
  const double value = std::round(static_cast<double>(base) * (1.0 + 0.2 * x));
  if (!(value > 0)) return 0;
  // Converting a double beyond the integer's range is undefined, so large values are cut off
  // before the cast.
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

asio::awaitable<RetryDecision> retry_after_failure(Signin& signin, RetryPolicy& policy, StepKind kind,
                                                   const NativeCallError& error, std::uint64_t attempt) {
  const std::string text = failure_text(error);
  const FailureClass cls = classify_failure(kind, error);
  if (const auto* stop = std::get_if<StopClass>(&cls)) {
    log_failure(policy, text, std::nullopt);
    if (error.kind == NativeCallError::Kind::Cloud && error.cloud &&
        error.cloud->code == cloud::NativeErrorCode::kx_conflict) {
      const auto& fp = error.cloud->registered_kx_fingerprint;
      // A key-exchange conflict goes back to the caller to resolve, with the fingerprint if the
      // reply had one. A fingerprint that is present but empty is treated as a plain stop.
      if (!fp || !fp->empty()) co_return KxConflict{fp, kind == StepKind::create};
    }
    co_return stop_with(stop->problem);
  }
  const auto& retry = std::get<RetryClass>(cls);
  const BrowserAuthProblem remembered = retry.problem;
  // Skipped for a held slow-down, so that delay() does not grow from it.
  if (!retry.hold) policy.add_failure();
  const std::uint32_t r = secure_u32();
  const std::uint64_t now = signin.transport().now_ms();
  std::optional<std::uint64_t> wait;
  const auto override_ms = retry.wait_override ? std::optional<std::uint64_t>(retry.wait_override->count()) : std::nullopt;
  if (policy.attempts < policy.max_attempts) {
    const std::uint64_t delay = jittered_delay(policy.delay(), r);
    // The longer of the two waits wins: a jittered delay of 1800 with 5000 asked for by the cloud
    // waits 5000.
    if (before_deadline(now, delay, policy.deadline)) wait = std::max(delay, override_ms.value_or(0));
  }
  // A held poll may go on although its attempts are used up or the next delay would pass the
  // deadline, as long as the deadline itself has not been reached.
  if (!wait && retry.hold && override_ms && static_cast<__int128>(now) < policy.deadline) wait = override_ms;
  log_failure(policy, text, wait);
  if (!wait) co_return stop_with(remembered);
  // The wait may end early on a wake. If the attempt is no longer current by then, its stop is
  // returned in place of a retry.
  if (auto stop = co_await wait_or_wake(signin, attempt, *wait)) co_return *stop;
  co_return RetryNow{remembered};
}

// Returns true once the wait is over and the caller should send again. The wait has no jitter,
// ignores a time named by the cloud, and is not cut short by a wake.
asio::awaitable<bool> plain_retry(native_transport::NativeTransport& transport, RetryPolicy& policy, StepKind kind,
                                  const NativeCallError& error) {
  const std::string text = failure_text(error);
  const bool retry = std::holds_alternative<RetryClass>(classify_failure(kind, error));
  // Counted before delay() is read, so the first failure gets the first table entry.
  policy.add_failure();
  const std::uint64_t delay = policy.delay();
  const bool scheduled = retry && policy.attempts < policy.max_attempts &&
                         before_deadline(transport.now_ms(), delay, policy.deadline);
  log_failure(policy, text, scheduled ? std::optional<std::uint64_t>(delay) : std::nullopt);
  if (!scheduled) co_return false;
  co_await transport.sleep_ms(delay);
  co_return true;
}

asio::awaitable<std::optional<Stop>> wait_or_wake(Signin& signin, std::uint64_t attempt, std::uint64_t ms) {
  // The timer is used by this wait and handed to the registration, so both are given one strand to
  // keep their work on it from overlapping.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Set to the farthest time, so in practice the timer ends only when it is woken.
  auto timer = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  {
    WakeSignal::Registration registration(signin.notifier(), timer, strand);
    // Checked after registering: a change before this line is seen here, and a later one reaches
    // the registration. In the other order, a change between the two would go unnoticed for the
    // whole wait.
    if (auto stop = signin.is_current(attempt)) co_return stop;
    co_await asio::co_spawn(strand, sleep_or_timer(signin.transport(), registration, ms), asio::use_awaitable);
  }
  // The end of the wait does not tell why it ended, so the attempt is checked once more.
  co_return signin.is_current(attempt);
}

}  // namespace zelk::desktop::signin
