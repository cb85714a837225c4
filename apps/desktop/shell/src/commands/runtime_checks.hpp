// The runtime diagnostics: three checks of the installed runtime (the payload proves against its
// signed manifest, it is the program's own version, the data folder can be opened as a protected
// home) and the report built from them. The checks take no lock of the supervisor and change
// nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/status.hpp"
#include "diagnostics/report.hpp"

namespace zelk::desktop::commands {

struct RuntimeChecks {
  std::filesystem::path install_folder;
  std::vector<diagnostics::DiagnosticCheck> checks;  // payload, version, data_home
};

// Blocking: hashes the payload's files.
RuntimeChecks run_runtime_checks(const std::filesystem::path& resource_folder, const std::string& version,
                                 const std::filesystem::path& data_folder);

// {"checks":[{"id","ok","code"?,"detail"?}…],"report":text}.
std::string diagnostics_reply(const RuntimeChecks& checks, const std::string& version,
                              const std::filesystem::path& data_folder, const daemon::DaemonStatus& status);

}  // namespace zelk::desktop::commands
