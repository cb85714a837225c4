// The supervisor's small rules: the status record's JSON, the stop's reply check, the port and
// launch environment rules, the classification of a daemon's exit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/launch.hpp"
#include "daemon/status.hpp"
#include "daemon/supervisor.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::daemon {
namespace {

TEST(DaemonStatusJson, KeysInOrderAndOnlyWhenPresent) {
  // A default record is starting and unmanaged. The managed key is written even when false,
  // whereas empty optional fields are left out and slow appears only when true.
  DaemonStatus bare;
  EXPECT_EQ(bare.serialize(), R"({"state":"starting","managed":false})");
  DaemonStatus running{DaemonState::Running, "0.3.21", "http://127.0.0.1:27100", 4242, true};
  EXPECT_EQ(running.serialize(),
            R"({"state":"running","version":"0.3.21","base_url":"http://127.0.0.1:27100","pid":4242,"managed":true})");
  DaemonStatus slow;
  slow.base_url = "http://127.0.0.1:1";
  slow.slow = true;
  EXPECT_EQ(slow.serialize(), R"({"state":"starting","base_url":"http://127.0.0.1:1","managed":false,"slow":true})");
  // The values are given by position: state, version, base URL, pid, managed, message, code,
  // detail. Reordering the fields of DaemonStatus would change what these initialisers mean.
  DaemonStatus failed{DaemonState::Failed, std::nullopt, std::nullopt, std::nullopt, false, "m", "daemon.exited", "d"};
  EXPECT_EQ(failed.serialize(), R"({"state":"failed","managed":false,"message":"m","code":"daemon.exited","detail":"d"})");
  // Parsing the text again must give the same value as to_json, so the two ways of producing the
  // record cannot drift apart.
  EXPECT_EQ(common::json::read_value(failed.serialize()).value(), failed.to_json());
}

TEST(DaemonStopOutcome, DebugTexts) {
  EXPECT_EQ(debug_text(StopNotManaged{}), "NotManaged");
  EXPECT_EQ(debug_text(StopGraceful{3}), "Graceful { stopping: 3 }");
  EXPECT_EQ(debug_text(StopKilled{}), "Killed");
}

TEST(DaemonShutdownReply, CountOrReason) {
  // A missing, negative, textual or fractional count and a body that is no object all share this
  // one reason.
  const std::string no_count = "/v1/daemon/shutdown body has no `stopping` count";
  struct Case {
    unsigned status;
    std::string body;
    std::expected<std::uint32_t, std::string> expected;
  };
  // Only status 202 is accepted, so a 200 fails even with a good body. Extra keys are ignored.
  // 4294967297 is 2^32 + 1 and is expected as 1, its low 32 bits.
  const std::vector<Case> cases = {
      {202, R"({"stopping":0})", 0u},
      {202, R"({"stopping":7,"other":true})", 7u},
      {202, R"({"stopping":4294967297})", 1u},
      {200, R"({"stopping":0})", std::unexpected(std::string("unexpected status 200 from /v1/daemon/shutdown"))},
      {202, R"({"stopping":-1})", std::unexpected(no_count)},
      {202, R"({"stopping":"2"})", std::unexpected(no_count)},
      {202, R"({"stopping":1.5})", std::unexpected(no_count)},
      {202, R"([])", std::unexpected(no_count)},
      {202, R"({})", std::unexpected(no_count)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_shutdown_reply(c.status, c.body), c.expected) << c.body;
  // Broken JSON gets a reason of its own. Only the start is compared, because the rest is detail
  // that follows the fixed prefix.
  auto unreadable = parse_shutdown_reply(202, "{");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("unreadable /v1/daemon/shutdown body: ")) << unreadable.error();
}

TEST(DaemonLaunchRules, PortFromText) {
  // Surrounding blanks and one leading plus sign are accepted, so "+27300" gives 27300. The number
  // must then lie between 1 and 65535: 0 and 70000 give nothing, and neither do trailing letters,
  // a lone sign or an unset value.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint16_t>>> cases = {
      {"27300 ", 27300}, {"+27300", 27300}, {"\t1\n", 1},  {"65535", 65535}, {"0", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"70000", std::nullopt}, {"+", std::nullopt},
      {"27x", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text.value_or("<unset>");
}

TEST(DaemonLaunchRules, BaseUrlsEnvironmentAndPaths) {
  EXPECT_EQ(base_url_for("127.0.0.1", 27200), "http://127.0.0.1:27200");
  // An IPv6 address needs brackets in a URL to keep its colons apart from the port. They are added
  // when missing and not doubled when present.
  EXPECT_EQ(base_url_for("::1", 27200), "http://[::1]:27200");
  EXPECT_EQ(base_url_for("[::1]", 27200), "http://[::1]:27200");

  using Env = std::vector<std::pair<std::string, std::string>>;
  // The endpoint is trimmed and passed on even when the first argument is false; the flag only
  // chooses between "0" and "1". A blank endpoint yields no variables at all, whatever the flag
  // says.
  EXPECT_EQ(crash_report_env(false, " https://k@host/3 "), (Env{{"ZELK_SENTRY_DSN_DAEMON", "https://k@host/3"}, {"ZELK_CRASH_REPORTS", "0"}}));
  EXPECT_EQ(crash_report_env(true, "https://k@host/3"), (Env{{"ZELK_SENTRY_DSN_DAEMON", "https://k@host/3"}, {"ZELK_CRASH_REPORTS", "1"}}));
  EXPECT_EQ(crash_report_env(true, "  "), Env{});

  EXPECT_EQ(simplify_path("/opt/zelk"), "/opt/zelk");
  // The Windows prefix is removed only where a plain form exists: a UNC path gets its two leading
  // backslashes back and a drive path simply loses the prefix. What follows the prefix in the last
  // case is neither, so that path stays untouched.
  EXPECT_EQ(simplify_path(R"(\\?\UNC\server\share)"), R"(\\server\share)");
  EXPECT_EQ(simplify_path(R"(\\?\C:\zelk)"), R"(C:\zelk)");
  EXPECT_EQ(simplify_path(R"(\\?\x)"), R"(\\?\x)");
}

TEST(DaemonExitDiagnosis, HomeRefusalsAndOtherEnds) {
  const std::string marker = "Verified native runtime is unavailable. [";
  struct Case {
    std::string text;
    std::string code;
    std::string message;
  };
  // The reason can refine the class: home_repair_failed with reason=repair_denied becomes
  // runtime.home_repair_denied, and without a reason the class itself is the code. A class that
  // does not concern the home, such as payload_tampered, falls back to daemon.exited, as does text
  // without the marker.
  const std::vector<Case> cases = {
      {"(exit status: 3): boom", "daemon.exited", "The background service stopped unexpectedly."},
      {"(exit status: 1): " + marker + "op=runtimePrepare check=admit.home class=runtime.home_repair_failed reason=repair_denied]",
       "runtime.home_repair_denied", "The background service could not start."},
      {"(exit status: 1): " + marker + "op=runtimePrepare class=runtime.home_repair_failed]", "runtime.home_repair_failed",
       "The background service could not start."},
      {"(exit status: 1): " + marker + "op=runtimeSetup class=runtime.home_registered_elsewhere kind=PermissionDenied]",
       "runtime.home_registered_elsewhere", "The background service could not start."},
      {"(exit status: 1): " + marker + "op=runtimeSetup class=runtime.payload_tampered]", "daemon.exited",
       "The background service stopped unexpectedly."},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case allows the comparison below to demand exactly one line,
    // holding the full exit text that the user's message leaves out.
    common::log::Capture capture;
    const DaemonStatus status = handle_home_refusal(c.text);
    EXPECT_EQ(status.state, DaemonState::Failed);
    EXPECT_EQ(status.code, c.code) << c.text;
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"zelkd exited: " + c.text});
  }
}

TEST(DaemonSetupExit, RefusalCodesAreLoggedAndReported) {
  std::vector<telemetry::Event> reports;
  CrashReporter report = [&](telemetry::Event e) { reports.push_back(std::move(e)); };
  common::log::Capture capture;
  EXPECT_EQ(setup_exit_refusal(true, 6, report), (RuntimeRefusal{"runtime.home_registered_elsewhere", std::nullopt}));
  EXPECT_EQ(setup_exit_refusal(true, 7, report), (RuntimeRefusal{"runtime.home_repair_denied", std::nullopt}));
  EXPECT_EQ(setup_exit_refusal(true, 8, report), (RuntimeRefusal{"runtime.home_repair_failed", std::nullopt}));
  // Code 1 is no refusal code, and with a false first argument even code 7 is ignored. Neither
  // call may log or report, which the exact list of three lines and the count of three reports
  // confirm.
  EXPECT_EQ(setup_exit_refusal(true, 1, report), std::nullopt);
  EXPECT_EQ(setup_exit_refusal(false, 7, report), std::nullopt);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"runtime.home_registered_elsewhere: runtime setup refused (exit code 6)",
                                                          "runtime.home_repair_denied: runtime setup refused (exit code 7)",
                                                          "runtime.home_repair_failed: runtime setup refused (exit code 8)"}));
  // This has to stop the test on a mismatch, since the lines after it index into the list. Entry 1
  // belongs to exit code 7, the second call.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].message, "runtime check failed: runtime.home_repair_denied");
  EXPECT_EQ(*reports[1].tag("component"), "runtime");
  EXPECT_EQ(*reports[1].tag("daemon_status_code"), "runtime.home_repair_denied");
  // The fingerprint ends in the refusal code, so reports of different refusals carry different
  // fingerprints while repeats of one share theirs.
  EXPECT_EQ(reports[1].fingerprint, (std::vector<std::string>{"runtime-check", "runtime.home_repair_denied"}));
}

}  // namespace
}  // namespace zelk::desktop::daemon
