// The plain-text runtime diagnostics report: version, platform, folders, log-file state, daemon
// state and the runtime check results as lines, with the user's home folder hidden and the whole
// text passed through the crash-report scrubber. It also keeps the once-set reason why no log
// file is written, which start-up records. It builds text only: it runs no checks and reads no
// state but that reason and the environment's home variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/telemetry.hpp"

namespace zelk::desktop::diagnostics {

// One runtime check result, in the order the checks ran.
struct DiagnosticCheck {
  std::string id;
  bool ok = false;
  std::optional<std::string> code;
  std::optional<std::string> detail;
};

struct ReportInputs {
  std::string version;                     // "0.3.21"
  std::filesystem::path install_folder;    // the program's resource folder
  std::filesystem::path data_folder;       // the supervisor's current daemon home
  telemetry::DaemonState daemon_state = telemetry::DaemonState::Starting;
  std::optional<std::string> daemon_code;  // the status's code, when it has one
  std::vector<DiagnosticCheck> checks;
};

// Set once by start-up with the text of the error that kept the log folder from being used; later
// calls change nothing. Safe from any thread.
void set_log_fallback_reason(std::string reason);
[[nodiscard]] std::optional<std::string> log_fallback_reason();

// The report, reading `log_fallback_reason`, `USERPROFILE` and `HOME`.
std::string runtime_diagnostics_report(const ReportInputs& inputs);
// The same with the log fallback reason given.
std::string runtime_diagnostics_report(const ReportInputs& inputs,
                                       const std::optional<std::string>& log_fallback);

}  // namespace zelk::desktop::diagnostics
