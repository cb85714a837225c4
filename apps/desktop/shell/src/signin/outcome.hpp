// The words of the sign-in status the web UI shows (the stage and the problem), and how a step
// of an attempt ends (`FlowOutcome`): signed in, stopped with a problem (superseded stops are
// never published), or an exchange-key conflict handed back to the attempt task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelk::desktop::signin {

enum class SigninStage : std::uint8_t { idle = 0, awaiting_browser = 1, finishing = 2, signed_in = 3, failed = 4 };
std::string_view stage_word(SigninStage stage) noexcept;

enum class BrowserAuthProblem : std::uint8_t {
  offline = 0,
  timed_out = 1,
  cancelled = 2,
  signed_out = 3,
  cli_logout = 4,
  rate_limited = 5,
  device_limit = 6,
  device_key_conflict = 7,
  device_kx_conflict = 8,
  device_not_matched = 9,
  daemon_update_required = 10,
  daemon_keys_unreadable = 11,
  workspace = 12,
  service_unavailable = 13,
  unavailable = 14,
};
// "offline", "timed_out", … (the status's words).
std::string_view problem_word(BrowserAuthProblem problem) noexcept;
// "Offline", "TimedOut", … (the log lines' names).
std::string_view problem_name(BrowserAuthProblem problem) noexcept;

struct SignedIn {};
struct Stop {
  BrowserAuthProblem problem = BrowserAuthProblem::unavailable;
  bool superseded = false;
};
struct KxConflict {
  std::optional<std::string> fingerprint;
  bool at_create = false;
};
using FlowOutcome = std::variant<SignedIn, Stop, KxConflict>;

inline Stop superseded_stop() { return Stop{BrowserAuthProblem::unavailable, true}; }
inline Stop stop_with(BrowserAuthProblem problem) { return Stop{problem, false}; }

}  // namespace zelk::desktop::signin
