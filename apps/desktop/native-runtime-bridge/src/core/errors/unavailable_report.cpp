#include "core/errors/unavailable_report.hpp"

#include <algorithm>
#include <array>

#include "zelk/common/utf8.hpp"

namespace zelk::bridge::runtime_error {
namespace {

constexpr std::array<std::string_view, 33> kOps = {
    "unknown", "runtimeSetup", "runtimePrepare", "runtimePublishReady", "runtimeAssertCurrent",
    "runtimeReadJournal", "runtimeWriteJournal", "runtimeWriteSession", "runtimeClose", "runtimeSetDevice",
    "runtimeRegisterSocket", "runtimeCloseSocket", "runtimeAdmitRequest", "runtimeAssertRequest",
    "runtimeCloseRequest", "runtimeAuthorizeBody", "runtimeWithRequest", "runtimeWriteDeviceKeys",
    "runtimeAutostartApply", "runtimeStatus", "runtimeStop", "runtimeServerStatus", "runtimeServerInstructions",
    "runtimeServiceBegin", "runtimeServicePublish", "runtimeServiceShouldStop", "runtimeServiceClose",
    "runtimeHandshake", "runtimeCliPrepare", "runtimeCliAssert", "runtimeCliRelease", "runtimeWriteToken",
    "runtimeVerifyPrivate"};

constexpr std::array<std::string_view, 34> kChecks = {
    "admit.autostart", "admit.binding", "admit.descriptor", "admit.home", "admit.lease", "admit.lifecycle",
    "admit.lock", "admit.payload", "admit.process", "call.arguments", "descriptor.read", "home.cloud",
    "home.device", "home.repair", "home.setup", "lease.absent", "lease.descriptor", "lease.home",
    "lease.instance", "lease.lock", "lease.payload", "lease.revoked", "lease.state", "pairing.start",
    "payload.root", "ready.endpoint", "ready.instance", "ready.listener", "ready.process", "ready.published",
    "record.device_keys", "record.journal", "record.session", "record.token"};

constexpr std::array<std::string_view, 12> kClasses = {
    "runtime.install_unprotected", "runtime.path_redirected", "runtime.payload_missing",
    "runtime.payload_tampered", "runtime.signature_invalid", "runtime.version_mismatch",
    "runtime.home_unprotected", "runtime.home_repair_failed", "runtime.registered_manual",
    "runtime.home_registered_elsewhere", "runtime.downgrade_refused", "runtime.unknown"};

constexpr std::array<std::string_view, 23> kReasons = {
    "administrators_owner", "busy", "current_logon_session", "deny_or_unsupported_ace", "empty_dacl",
    "foreign_ace", "foreign_owner", "hard_links", "home_not_private", "inherited_ace", "no_full_control",
    "no_user_full_control", "other_logon_session", "parent_not_private", "policy", "repair_changed",
    "repair_denied", "repair_failed", "repair_incomplete", "reparse_point", "unprotected_dacl",
    "unreadable_acl", "wrong_object_type"};

template <std::size_t N>
bool known(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The first known value is kept, an unknown one ignored; a second token of the key once one is
// kept spoils the report.
template <std::size_t N>
bool record_once(std::optional<std::string>& slot, const std::array<std::string_view, N>& list,
                 std::string_view value) {
  if (slot) return false;
  if (known(list, value)) slot = std::string(value);
  return true;
}

}  // namespace

std::optional<UnavailableReport> parse_unavailable_report(std::string_view text) {
  const auto at = text.rfind(kUnavailableMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = common::trim_white_space_end(text.substr(at + kUnavailableMarker.size()));
  if (rest.empty() || rest.back() != ']') return std::nullopt;
  std::string_view body = rest.substr(0, rest.size() - 1);

  std::optional<std::string> op;
  UnavailableReport report;
  std::size_t start = 0;
  while (true) {
    const auto space = body.find(' ', start);
    const std::string_view token = body.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    const auto eq = token.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = token.substr(0, eq);
    const std::string_view value = token.substr(eq + 1);
    if (key == "op") {
      if (op || !known(kOps, value)) return std::nullopt;
      op = std::string(value);
    } else if (key == "check") {
      if (!record_once(report.check, kChecks, value)) return std::nullopt;
    } else if (key == "class") {
      if (!record_once(report.refusal_class, kClasses, value)) return std::nullopt;
    } else if (key == "reason") {
      if (!record_once(report.reason, kReasons, value)) return std::nullopt;
    } else if (key != "os" && key != "kind" && key != "registered" && key != "installed") {
      return std::nullopt;
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (!op) return std::nullopt;
  report.op = std::move(*op);
  return report;
}

}  // namespace zelk::bridge::runtime_error
