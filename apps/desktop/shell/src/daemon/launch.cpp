/*
 * Decides whether the daemon may be launched and turns failures into refusals or plain start
 * failures. The signed runtime check yields a verified payload, which the data folder check and
 * the setup run take and check again at their end, since files may change while those steps run.
 * Typed errors pass through one function that picks the code, logs it and sends the crash report;
 * setup exit codes and the daemon's own last words are mapped to the same family of codes. The
 * remaining functions work out the port, path form, environment and base URL.
 */
#include "daemon/launch.hpp"

#include <charconv>

#include "core/errors/runtime_error.hpp"
#include "core/errors/unavailable_report.hpp"
#include "core/registration/launch_home.hpp"
#include "daemon/child.hpp"
#include "telemetry/client.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::daemon {
namespace {

namespace log = common::log;
namespace fs = std::filesystem;
using bridge::IoError;
using bridge::RuntimeErrorCode;

struct Typed {
  RuntimeErrorCode code = RuntimeErrorCode::Unknown;
  std::optional<std::string> detail;
};

// The typed refusal an error carries, directly or inside its diagnosis.
std::optional<Typed> typed_refusal(const IoError& error) {
  // A direct check error wins over a typed entry in the diagnosis.
  if (const auto* check = error.check_error()) return Typed{check->code, check->detail};
  if (const auto* d = error.diagnosis(); d && d->typed) return Typed{d->typed->code, d->typed->detail};
  return std::nullopt;
}

std::optional<std::string_view> reason_label(const IoError& error) {
  if (const auto* d = error.diagnosis()) return d->reason;
  return std::nullopt;
}

}  // namespace

// The client is looked up for each event, not when the reporter is made, so the reporter may be
// created before a client is running. Without a client the event is dropped.
CrashReporter active_crash_reporter() {
  return [](telemetry::Event event) {
    if (auto client = telemetry::current_client()) client->capture_event(std::move(event));
  };
}

std::string refusal_code_text(const IoError& error, RuntimeErrorCode code) {
  // An error without a diagnosis gives an empty label, which does not equal "repair_denied", so it
  // keeps the plain code text.
  if (code == RuntimeErrorCode::HomeRepairFailed && reason_label(error) == std::optional<std::string_view>("repair_denied"))
    return "runtime.home_repair_denied";
  return std::string(bridge::code_text(code));
}

void report_runtime_check(std::string_view code, const CrashReporter& report) {
  if (!report) return;
  telemetry::Event event;
  event.level = telemetry::Level::Error;
  event.message = "runtime check failed: " + std::string(code);
  event.set_tag("component", "runtime");
  event.set_tag("daemon_status_code", code);
  // The fingerprint holds the code but no detail or error text, so repeated failures with the same
  // code group together whatever their details.
  event.fingerprint = {"runtime-check", std::string(code)};
  report(std::move(event));
}

// An untyped error keeps the code Unknown and its own text as the detail. A typed one may leave
// the detail empty, which the log shows as "-". Each call logs and reports, so call it once per
// failure.
RuntimeRefusal refusal_message(std::string_view step, const IoError& error, const CrashReporter& report) {
  RuntimeRefusal refusal;
  RuntimeErrorCode code = RuntimeErrorCode::Unknown;
  if (auto typed = typed_refusal(error)) {
    code = typed->code;
    refusal.detail = typed->detail;
  } else {
    refusal.detail = error.text();
  }
  refusal.code = refusal_code_text(error, code);
  log::error(LOG_TARGET, refusal.code + ": " + std::string(step) + " refused (detail: " +
                             (refusal.detail ? *refusal.detail : std::string("-")) + "; error: " + error.text() + ")");
  report_runtime_check(refusal.code, report);
  return refusal;
}

// The code counts only after a normal exit, because a process ended by a signal has none. Code 7,
// for example, gives "runtime.home_repair_denied".
std::optional<RuntimeRefusal> setup_exit_refusal(bool exited_normally, int code, const CrashReporter& report) {
  if (!exited_normally) return std::nullopt;
  std::string text;
  switch (code) {
    case 6: text = "runtime.home_registered_elsewhere"; break;
    case 7: text = "runtime.home_repair_denied"; break;
    case 8: text = "runtime.home_repair_failed"; break;
    // Other codes are neither logged nor reported here; run_runtime_setup turns them into a
    // StartFailure.
    default: return std::nullopt;
  }
  log::error(LOG_TARGET, text + ": runtime setup refused (exit code " + std::to_string(code) + ")");
  report_runtime_check(text, report);
  return RuntimeRefusal{text, std::nullopt};
}

std::expected<bridge::installed_files::VerifiedInstalledPayload, RuntimeRefusal> signed_runtime_check(
    const fs::path& resource_folder, std::string_view version, const CrashReporter& report) {
  const fs::path folder = resource_folder / "runtime" / std::string(version);
  auto payload = bridge::installed_files::verify_daemon_launch(folder.string());
  if (!payload) return std::unexpected(refusal_message("signed runtime check", payload.error(), report));
  // The folder name is no proof of the version, so the payload's own version is compared as well.
  // The mismatch is wrapped as an IoError to take the same logging and reporting path as a failed
  // verification.
  if (payload->version() != version) {
    return std::unexpected(refusal_message(
        "signed runtime check", IoError::check(bridge::ErrorKind::InvalidData, {RuntimeErrorCode::VersionMismatch, std::nullopt}),
        report));
  }
  return std::move(*payload);
}

std::expected<void, LaunchError> check_launch_home(const bridge::installed_files::VerifiedInstalledPayload& payload,
                                                   const fs::path& home, const CrashReporter& report) {
  if (auto launch = bridge::registration::assert_launch_home(payload, home.native()); !launch) {
    const auto typed = typed_refusal(launch.error());
    // Only a known typed code becomes a RuntimeRefusal. An untyped or Unknown error becomes a
    // StartFailure, which is not logged or reported here.
    if (typed && typed->code != RuntimeErrorCode::Unknown)
      return std::unexpected(refusal_message("data folder check", launch.error(), report));
    return std::unexpected(StartFailure{"the data folder " + home.string() + " is registered to another Zelk runtime (" +
                                        launch.error().text() + ")"});
  }
  if (auto current = payload.assert_current(); !current)
    return std::unexpected(refusal_message("signed runtime recheck", current.error(), report));
  return {};
}

// The payload and the clock are held by reference across suspensions, so the caller must keep both
// alive until the coroutine ends. The other arguments live in its frame.
boost::asio::awaitable<std::expected<void, LaunchError>> run_runtime_setup(
    std::string executable, fs::path home, const bridge::installed_files::VerifiedInstalledPayload& payload,
    const common::SleepClock& clock, CrashReporter report) {
  LaunchCommand command;
  command.program = std::move(executable);
  // The path's bytes as they are: the folder was refused before the launch if they are not UTF-8.
  command.args = {"--runtime-setup", "--lifecycle", "desktop", "--home", home.native()};
  command.env_removed = crash_report_env_names();
  auto child = ChildProcess::spawn(command);
  if (!child) co_return std::unexpected(StartFailure{"runtime setup unavailable"});
  const auto deadline = clock.now() + SETUP_RUN_LIMIT;
  while (true) {
    // The result has three cases: an error, an empty value while the child still runs, and an exit
    // status.
    auto ended = child->try_wait();
    if (!ended) co_return std::unexpected(StartFailure{"runtime setup refused"});
    // The exit is tested before the deadline, so a child found finished by a late poll is still
    // judged by its status.
    if (!*ended) {
      // Past the deadline the child is killed and then waited for, so that it does not stay behind
      // as a zombie.
      if (clock.now() < deadline) {
        co_await clock.sleep(SETUP_RUN_POLL);
        continue;
      }
      (void)child->kill();
      (void)child->wait();
      co_return std::unexpected(StartFailure{"runtime setup timed out"});
    }
    const ExitStatus status = **ended;
    if (status.success()) {
      if (auto current = payload.assert_current(); !current)
        co_return std::unexpected(refusal_message("signed runtime recheck", current.error(), report));
      co_return std::expected<void, LaunchError>{};
    }
    // The -1 stands in when a signal ended the child; it is not examined, because the first
    // argument is then false.
    if (auto refusal = setup_exit_refusal(status.code().has_value(), status.code().value_or(-1), report))
      co_return std::unexpected(*refusal);
    co_return std::unexpected(StartFailure{"runtime setup refused"});
  }
}

// The report in the text supplies the code, if it has one. The full text goes to the log, while
// the status carries only a fixed message.
DaemonStatus handle_home_refusal(std::string_view text) {
  std::optional<std::string> code;
  if (auto report = bridge::runtime_error::parse_unavailable_report(text); report && report->refusal_class) {
    code = *report->refusal_class;
    // The same renaming as in refusal_code_text, applied here to the strings of the daemon's
    // report.
    if (*code == "runtime.home_repair_failed" && report->reason == std::optional<std::string>("repair_denied"))
      code = "runtime.home_repair_denied";
  }
  log::warn(LOG_TARGET, "zelkd exited: " + std::string(text));
  DaemonStatus status;
  status.state = DaemonState::Failed;
  // Only these three codes are passed on; another refusal class in the report ends as
  // "daemon.exited".
  if (code && (*code == "runtime.home_registered_elsewhere" || *code == "runtime.home_repair_failed" ||
               *code == "runtime.home_repair_denied")) {
    status.code = *code;
    status.message = "The background service could not start.";
  } else {
    status.code = "daemon.exited";
    status.message = "The background service stopped unexpectedly.";
  }
  return status;
}

// " +8080 " gives 8080. Only one plus sign is dropped, so "++80" fails the digit test, and a
// number too long for the type fails in from_chars.
std::optional<std::uint16_t> parse_port(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = common::trim_white_space(*text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc{} || end != t.data() + t.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The text \\?\UNC\server\share becomes \\server\share, and \\?\C:\data becomes C:\data. Other
// forms, and paths that are not UTF-8, come back unchanged.
fs::path simplify_path(const fs::path& path) {
  const std::string& s = path.native();
  if (!common::is_valid_utf8(s)) return path;
  if (s.starts_with("\\\\?\\UNC\\")) return fs::path("\\\\" + s.substr(8));
  if (s.starts_with("\\\\?\\") && s.size() >= 6 && s[5] == ':') return fs::path(s.substr(4));
  return path;
}

// Both variables are set or neither is. With reports switched off the endpoint is still passed,
// together with "0". The names must match those in crash_report_env_names.
std::vector<std::pair<std::string, std::string>> crash_report_env(bool crash_reports, std::string_view endpoint) {
  const std::string trimmed(common::trim_white_space(endpoint));
  if (trimmed.empty()) return {};
  return {{"ZELK_SENTRY_DSN_DAEMON", trimmed}, {"ZELK_CRASH_REPORTS", crash_reports ? "1" : "0"}};
}

std::vector<std::string> crash_report_env_names() { return {"ZELK_SENTRY_DSN_DAEMON", "ZELK_CRASH_REPORTS"}; }

std::string base_url_for(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return "http://[" + std::string(host) + "]:" + std::to_string(port);
  return "http://" + std::string(host) + ":" + std::to_string(port);
}

}  // namespace zelk::desktop::daemon
