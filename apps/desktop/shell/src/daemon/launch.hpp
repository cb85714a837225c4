// What must hold before the daemon is launched, and the pieces of the launch itself: the signed
// runtime check of the payload installed with the program, the data-folder check, the daemon's
// runtime set-up run with its exit-code contract, the refusals these produce (logged once and
// reported once to crash reporting), the classification of a daemon's own home refusal, and the
// small rules of the launch command (port, environment, path form). The proofs themselves are
// the bridge core's; this module orders them and says what their results mean.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/errors/io_error.hpp"
#include "core/installed_files/installed_payload.hpp"
#include "daemon/status.hpp"
#include "telemetry/event.hpp"
#include "zelk/common/sleep_clock.hpp"

namespace zelk::desktop::daemon {

inline constexpr std::uint16_t DEFAULT_PORT = 27100;
inline constexpr std::string_view LAUNCH_HOST = "127.0.0.1";
inline constexpr std::chrono::seconds SETUP_RUN_LIMIT{180};
inline constexpr std::chrono::milliseconds SETUP_RUN_POLL{20};

struct RuntimeRefusal {
  std::string code;
  std::optional<std::string> detail;
  bool operator==(const RuntimeRefusal&) const = default;
};
struct StartFailure {
  std::string text;
  bool operator==(const StartFailure&) const = default;
};
using LaunchError = std::variant<RuntimeRefusal, StartFailure>;

// Sends one crash report when crash reporting is active; the program's hook asks the running
// client, tests record.
using CrashReporter = std::function<void(telemetry::Event)>;
CrashReporter active_crash_reporter();

// "runtime.install_unprotected" … ; HomeRepairFailed with the reason "repair_denied" is
// "runtime.home_repair_denied".
std::string refusal_code_text(const bridge::IoError& error, bridge::RuntimeErrorCode code);

// The typed refusal (or runtime.unknown with the error's text), logged at error level as
// "<code>: <step> refused (detail: <detail or ->; error: <error>)" and reported.
RuntimeRefusal refusal_message(std::string_view step, const bridge::IoError& error, const CrashReporter& report);
// Exit codes 6, 7 and 8 of a normal exit are refusals (logged and reported); anything else none.
std::optional<RuntimeRefusal> setup_exit_refusal(bool exited_normally, int code, const CrashReporter& report);
// The crash report of a failed runtime check.
void report_runtime_check(std::string_view code, const CrashReporter& report);

// The payload in <resources>/runtime/<version>, proved for a launch and signed for `version`.
std::expected<bridge::installed_files::VerifiedInstalledPayload, RuntimeRefusal> signed_runtime_check(
    const std::filesystem::path& resource_folder, std::string_view version, const CrashReporter& report);
// The data folder may take a daemon this program starts, and the payload is still unchanged.
std::expected<void, LaunchError> check_launch_home(const bridge::installed_files::VerifiedInstalledPayload& payload,
                                                   const std::filesystem::path& home, const CrashReporter& report);
// The daemon's "--runtime-setup --lifecycle desktop --home <home>", waited for (polled every
// 20 ms for at most 180 s on `clock`), then the payload re-checked.
boost::asio::awaitable<std::expected<void, LaunchError>> run_runtime_setup(
    std::string executable, std::filesystem::path home, const bridge::installed_files::VerifiedInstalledPayload& payload,
    const common::SleepClock& clock, CrashReporter report);

// The final status of a daemon that ended with a non-zero wait status, from the text that says
// how (its last standard-error line included).
DaemonStatus handle_home_refusal(std::string_view text);

// A port from text: optional "+", digits, 1 to 65535, white space trimmed; else nothing.
std::optional<std::uint16_t> parse_port(const std::optional<std::string>& text);
// The path without a verbatim prefix (none exists on this platform's ordinary paths).
std::filesystem::path simplify_path(const std::filesystem::path& path);
// ZELK_SENTRY_DSN_DAEMON and ZELK_CRASH_REPORTS ("1" or "0"), or nothing when the build's
// daemon endpoint is empty.
std::vector<std::pair<std::string, std::string>> crash_report_env(bool crash_reports, std::string_view endpoint);
// Those two names: a daemon process (the set-up run too) never inherits them from this program's
// environment, so its crash reporting is the build's alone.
std::vector<std::string> crash_report_env_names();
// "http://host:port", with brackets around an IPv6 host that has none.
std::string base_url_for(std::string_view host, std::uint16_t port);

}  // namespace zelk::desktop::daemon
