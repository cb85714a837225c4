// Retry budgets of the sign-in's cloud calls. Every failure is first classified: some can never
// succeed and stop the attempt with a problem for the web UI, the others are tried again after a
// delay from the step's policy (with ±20% jitter), which the cloud may stretch with Retry-After.
// Two forms: the plain one for background cancels (no jitter, a sleep nothing interrupts) and the
// full one for the steps of an attempt, whose waits end at once when a newer attempt or a
// cancellation raises the sign-in's wake-up signal. Lines go to `zelk_desktop_lib::retry`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/native.hpp"
#include "signin/outcome.hpp"

namespace zelk::desktop::native_transport {
class NativeTransport;
}

namespace zelk::desktop::signin {

class Signin;

inline constexpr std::string_view kRetryTarget = "zelk_desktop_lib::retry";
inline constexpr std::int64_t kNoDeadline = 4611686018427387903;

enum class StepKind : std::uint8_t { create = 0, poll = 1, redeem = 2, handover = 3, cancel = 4 };

struct RetryPolicy {
  enum class Kind { table, exponential };
  Kind kind = Kind::table;
  std::vector<std::uint64_t> delays;  // table
  std::uint64_t base = 0;             // exponential
  std::uint64_t cap = 0;
  std::string step;
  std::int64_t deadline = kNoDeadline;
  std::uint32_t max_attempts = 0;
  std::uint32_t attempts = 0;
  std::uint32_t failures = 0;

  // The delay for the current number of failures (no jitter).
  [[nodiscard]] std::uint64_t delay() const noexcept;
  void add_failure() noexcept;

  // The named policies; `now` is the transport's clock.
  static RetryPolicy cancel(std::int64_t now);
  static RetryPolicy create(std::int64_t now);
  static RetryPolicy poll(std::int64_t deadline_ms);
  // Attempts and failures start at the redeem calls already spent.
  static RetryPolicy redeem(std::int64_t approved_or_now, std::uint32_t spent);
  static RetryPolicy handover(std::int64_t now);
  static RetryPolicy legacy_cancel(std::int64_t now);
  static RetryPolicy migrate();
};

using cloud::NativeCallError;

// The result word of the log lines: "network", "http_503", "auth.native.slow_down", …
std::string failure_text(const NativeCallError& error);

struct RetryClass {
  std::optional<std::chrono::milliseconds> wait_override;
  bool hold = false;
  BrowserAuthProblem problem = BrowserAuthProblem::unavailable;
};
struct StopClass {
  BrowserAuthProblem problem = BrowserAuthProblem::unavailable;
};
using FailureClass = std::variant<RetryClass, StopClass>;
FailureClass classify_failure(StepKind kind, const NativeCallError& error);

// "step={} attempt={}/{} result={} next_in_ms={}", at info with a next wait, else at warning
// with " (giving up)" appended.
std::string failure_line(const RetryPolicy& policy, std::string_view result, std::optional<std::uint64_t> next_ms);
void log_failure(const RetryPolicy& policy, std::string_view result, std::optional<std::uint64_t> next_ms);
// "step={} attempt={}/{} result=ok" at info.
void log_success(const RetryPolicy& policy);

// now + delay < deadline, without overflow.
bool before_deadline(std::uint64_t now, std::uint64_t delay, std::int64_t deadline);
// Four bytes of the secure random source; the program ends when it fails.
std::uint32_t secure_u32();

// `base` stretched by (1 + 0.2 x) with x = r / (2^32 - 1) × 2 − 1, rounded half away from zero.
std::uint64_t jittered_delay(std::uint64_t base, std::uint32_t r) noexcept;

struct RetryNow {
  BrowserAuthProblem problem = BrowserAuthProblem::unavailable;
};
using RetryDecision = std::variant<RetryNow, Stop, KxConflict>;

// The full form after a failed call of an attempt's step (the caller has counted the attempt).
boost::asio::awaitable<RetryDecision> retry_after_failure(Signin& signin, RetryPolicy& policy, StepKind kind,
                                                          const NativeCallError& error, std::uint64_t attempt);

// The plain form: whether to try again, having slept the delay when so.
boost::asio::awaitable<bool> plain_retry(native_transport::NativeTransport& transport, RetryPolicy& policy,
                                         StepKind kind, const NativeCallError& error);

// Waits `ms` on the transport's clock or until the wake-up signal fires, then checks the attempt.
boost::asio::awaitable<std::optional<Stop>> wait_or_wake(Signin& signin, std::uint64_t attempt, std::uint64_t ms);

}  // namespace zelk::desktop::signin
