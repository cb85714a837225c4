#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/report.hpp"
#include "telemetry_support.hpp"

namespace zelk::desktop::diagnostics {
namespace {

using telemetry::DaemonState;
using telemetry::testing::ScopedEnv;

ReportInputs example() {
  ReportInputs in;
  in.version = "0.3.21";
  in.install_folder = "/usr/lib/Zelk";
  in.data_folder = "/home/ann/.local/share/zelk";
  in.daemon_state = DaemonState::Running;
  in.checks = {{"runtime", true, std::nullopt, "verified"},
               {"payload", false, "runtime.payload_tampered", std::nullopt}};
  return in;
}

TEST(TelemetryDiagnosticsReport, Layout) {
  ScopedEnv home("HOME", "/home/ann");
  ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(runtime_diagnostics_report(example(), std::nullopt),
            "Zelk runtime diagnostics\n"
            "app: 0.3.21 (production)\n"
            "platform: linux x86_64\n"
            "install folder: /usr/lib/Zelk\n"
            "data folder: %USERPROFILE%/.local/share/zelk\n"
            "daemon: Running\n"
            "[ok] runtime: verified\n"
            "[FAIL] payload runtime.payload_tampered\n");

  ReportInputs in = example();
  in.daemon_state = DaemonState::Failed;
  in.daemon_code = "daemon.exited";
  in.checks = {{"engine", true, std::nullopt, std::nullopt},
               {"unit", false, "runtime.unit", "systemctl failed"}};
  const std::string with_reason =
      runtime_diagnostics_report(in, "Not a directory (os error 20)");
  EXPECT_NE(with_reason.find("data folder: %USERPROFILE%/.local/share/zelk\n"
                             "log file: none (Not a directory (os error 20))\n"
                             "daemon: Failed [daemon.exited]\n"
                             "[ok] engine\n"
                             "[FAIL] unit runtime.unit: systemctl failed\n"),
            std::string::npos)
      << with_reason;

  in.checks.clear();
  const std::string no_checks = runtime_diagnostics_report(in, std::nullopt);
  EXPECT_TRUE(no_checks.ends_with("\ndaemon: Failed [daemon.exited]\n")) << no_checks;
  EXPECT_EQ(no_checks.find("log file"), std::string::npos);
}

TEST(TelemetryDiagnosticsReport, HomeFolderIsHidden) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    std::string detail;
    std::string expected;  // the detail as the report shows it
  };
  const std::vector<Case> cases = {
      {"plain", "/home/ann", std::nullopt, "/home/ann/x", "%USERPROFILE%/x"},
      {"also inside a longer name", "/home/ann", std::nullopt, "/home/anna/x", "%USERPROFILE%a/x"},
      {"trailing separator", "/home/ann/", std::nullopt, "/home/ann/x", "%USERPROFILE%/x"},
      {"a single slash", "/", std::nullopt, "/home/ann/x", "/home/ann/x"},
      {"USERPROFILE first, both separator forms", "/home/ann", "C:\\Users\\ann",
       "C:\\Users\\ann\\a C:/Users/ann/b", "%USERPROFILE%\\a %USERPROFILE%/b"},
      // The scrubber still knows HOME when the report's own step looked at USERPROFILE.
      {"HOME left to the scrubber", "/home/ann", "C:\\Users\\ann", "/home/ann/x", "<home>/x"},
      {"no home at all", std::nullopt, std::nullopt, "/home/ann/x", "/home/ann/x"},
  };
  for (const Case& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.userprofile);
    ReportInputs in = example();
    in.data_folder = "/srv/zelk";
    in.checks = {{"check", true, std::nullopt, c.detail}};
    const std::string report = runtime_diagnostics_report(in, std::nullopt);
    EXPECT_TRUE(report.ends_with("[ok] check: " + c.expected + "\n")) << c.name << "\n" << report;
  }
}

TEST(TelemetryDiagnosticsReport, WholeTextIsScrubbed) {
  ScopedEnv home("HOME", "/home/ann");
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ReportInputs in = example();
  in.install_folder = std::filesystem::path("/opt/Ze\xfflk");
  in.checks = {{"daemon", false, "daemon.untrusted",
                "token Bearer abc123 for ops@example.com digest " + std::string(64, 'e')}};
  const std::string report = runtime_diagnostics_report(in, std::nullopt);
  EXPECT_NE(report.find("install folder: /opt/Ze\xEF\xBF\xBDlk\n"), std::string::npos) << report;
  EXPECT_NE(report.find("[FAIL] daemon daemon.untrusted: token Bearer <redacted> for <email> digest <hex>\n"),
            std::string::npos)
      << report;
}

TEST(TelemetryDiagnosticsReport, LogFallbackReasonIsSetOnce) {
  ScopedEnv home("HOME", "/home/ann");
  ScopedEnv profile("USERPROFILE", std::nullopt);
  set_log_fallback_reason("Permission denied (os error 13)");
  set_log_fallback_reason("a later reason");
  EXPECT_EQ(log_fallback_reason(), "Permission denied (os error 13)");
  EXPECT_NE(runtime_diagnostics_report(example()).find("log file: none (Permission denied (os error 13))\n"
                                                       "daemon: Running\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zelk::desktop::diagnostics
