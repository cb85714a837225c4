/*
 * Runs the checks on the installed runtime and turns their results into the reply for the page.
 * run_runtime_checks touches the disk and collects one entry per check, with a failure kept as an
 * entry rather than ending the run; diagnostics_reply then works only on what it is handed: that
 * result and a daemon status. The same entries feed both the JSON list and the text report, so the
 * two can't disagree.
 */
#include "commands/runtime_checks.hpp"

#include "core/home/protected_home.hpp"
#include "core/installed_files/installed_payload.hpp"
#include "core/registration/launch_home.hpp"
#include "daemon/launch.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::commands {
namespace {

using diagnostics::DiagnosticCheck;

// The typed refusal's code and detail, or the default code with the error's text.
DiagnosticCheck refused(std::string id, const bridge::IoError& error, std::string_view default_code) {
  DiagnosticCheck check{std::move(id), false, std::nullopt, std::nullopt};
  const bridge::RuntimeCheckError* typed = error.check_error();
  // A refusal can sit on the error itself or inside its diagnosis; the direct one wins. The
  // pointer looks into `error`, so it is used only while that is alive.
  if (!typed && error.diagnosis() && error.diagnosis()->typed) typed = &*error.diagnosis()->typed;
  if (typed) {
    check.code = daemon::refusal_code_text(error, typed->code);
    check.detail = typed->detail;
  } else {
    check.code = std::string(default_code);
    check.detail = error.text();
  }
  return check;
}

}  // namespace

RuntimeChecks run_runtime_checks(const std::filesystem::path& resource_folder, const std::string& version,
                                 const std::filesystem::path& data_folder) {
  RuntimeChecks out;
  out.install_folder = daemon::simplify_path(resource_folder);
  // The payload lives in a folder named after the version, so version "0.3.21" is looked for under
  // runtime/0.3.21 in the install folder.
  const auto payload_folder = out.install_folder / "runtime" / version;
  auto payload = bridge::installed_files::verify_daemon_launch(payload_folder.string());
  if (payload) {
    out.checks.push_back({"payload", true, std::nullopt, std::nullopt});
    if (payload->version() == version) out.checks.push_back({"version", true, std::nullopt, version});
    else
      out.checks.push_back({"version", false, "runtime.version_mismatch", "expected " + version + ", found " + payload->version()});
  } else {
    out.checks.push_back(refused("payload", payload.error(), "runtime.unknown"));
    // The version entry is added even here, so the list keeps its three entries in the same order.
    // It has no code because the cause is already in the payload entry.
    out.checks.push_back({"version", false, std::nullopt, "not checked: the payload did not verify"});
  }
  auto home = bridge::protected_files::ProtectedHome::open_named(data_folder.string(), bridge::protected_files::HomeFolder::Local);
  if (home) {
    out.checks.push_back({"data_home", true, std::nullopt, std::nullopt});
  } else if (home.error().kind() == bridge::ErrorKind::NotFound) {
    // A missing folder, like the unregistered one below, passes with a detail: before the first
    // run neither is a failure. Other errors fail the check.
    out.checks.push_back({"data_home", true, std::nullopt, "not created yet"});
  } else if (bridge::protected_files::home_unregistered(data_folder.string())) {
    out.checks.push_back({"data_home", true, std::nullopt, "first run: setup will protect it"});
  } else {
    out.checks.push_back(refused("data_home", home.error(), "runtime.home_unprotected"));
  }
  return out;
}

std::string diagnostics_reply(const RuntimeChecks& checks, const std::string& version,
                              const std::filesystem::path& data_folder, const daemon::DaemonStatus& status) {
  diagnostics::ReportInputs inputs;
  inputs.version = version;
  inputs.install_folder = checks.install_folder;
  inputs.data_folder = data_folder;
  inputs.daemon_state = status.state;
  inputs.daemon_code = status.code;
  inputs.checks = checks.checks;
  common::json::Writer w;
  w.begin_object().key("checks").begin_array();
  for (const auto& check : checks.checks) {
    w.begin_object().key("id").string(check.id).key("ok").boolean(check.ok);
    // An absent code or detail leaves its key out instead of writing null.
    if (check.code) w.key("code").string(*check.code);
    if (check.detail) w.key("detail").string(*check.detail);
    w.end_object();
  }
  w.end_array().key("report").string(diagnostics::runtime_diagnostics_report(inputs)).end_object();
  return w.take();
}

}  // namespace zelk::desktop::commands
