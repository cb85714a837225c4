/*
 * Builds the report as one string: header lines, an optional log line, the daemon state and a line
 * per check, then masks the whole text. Because the home folder is replaced and the scrubber run
 * only after the last line is added, a path in a check's detail is treated like the folder lines.
 * The one-argument form reads the once-set fallback reason and hands it to the two-argument form,
 * which does the work.
 */
#include "diagnostics/report.hpp"

#include "zelk/common/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "telemetry/scrubber.hpp"
#include "zelk/common/sync.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::diagnostics {
namespace {

common::SetOnce<std::string> g_reason;


std::string path_text(const std::filesystem::path& path) {
  return common::to_utf8_lossy(path.native());
}

// The home folder as the report names it: `USERPROFILE` first, then `HOME`.
std::optional<std::string> home_text() {
  const char* value = std::getenv("USERPROFILE");
  if (!value) value = std::getenv("HOME");
  if (!value) return std::nullopt;
  std::string home = common::to_utf8_lossy(value);
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
  // Trailing separators are gone by now, so "/" has become empty and "C:\" has become "C:".
  // Replacing text this short would hit unrelated parts of the report, so no home is given and the
  // replacement is skipped.
  if (home.size() <= 3) return std::nullopt;
  return home;
}

}  // namespace

void set_log_fallback_reason(std::string reason) { g_reason.set(std::move(reason)); }

std::optional<std::string> log_fallback_reason() {
  if (const std::string* reason = g_reason.get()) return *reason;
  return std::nullopt;
}

std::string runtime_diagnostics_report(const ReportInputs& inputs) {
  return runtime_diagnostics_report(inputs, log_fallback_reason());
}

std::string runtime_diagnostics_report(const ReportInputs& inputs,
                                       const std::optional<std::string>& log_fallback) {
  std::string text = "Zelk runtime diagnostics\n";
  text += "app: " + inputs.version + " (" + std::string(telemetry::kEnvironment) + ")\n";
  text += "platform: linux " + std::string(telemetry::kArch) + "\n";
  text += "install folder: " + path_text(inputs.install_folder) + "\n";
  text += "data folder: " + path_text(inputs.data_folder) + "\n";
  if (log_fallback) text += "log file: none (" + *log_fallback + ")\n";
  text += "daemon: " + std::string(telemetry::state_debug_name(inputs.daemon_state));
  if (inputs.daemon_code) text += " [" + *inputs.daemon_code + "]";
  text += "\n";
  for (const DiagnosticCheck& check : inputs.checks) {
    text += check.ok ? "[ok] " : "[FAIL] ";
    text += check.id;
    if (check.code) text += " " + *check.code;
    if (check.detail) text += ": " + *check.detail;
    text += "\n";
  }
  if (const auto home = home_text()) {
    text = common::replace_all(text, *home, "%USERPROFILE%");
    // The home may also appear with forward slashes: "C:\Users\me" is searched for a second time
    // as "C:/Users/me".
    std::string forward = *home;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    text = common::replace_all(text, forward, "%USERPROFILE%");
  }
  return telemetry::Scrubber::create(std::nullopt).scrub(text);
}

}  // namespace zelk::desktop::diagnostics
