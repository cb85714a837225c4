/*
 * Maps the ways an accepted request can fail onto fixed rows of code, action and status, and
 * writes such a row out as a result document. from_io ranks the possible causes of an I/O error
 * and passes a captured daemon reply to from_error_reply, which picks a row by status and code.
 * from_engine chooses by the kind of engine error and is the one path here that keeps a message
 * made elsewhere. Codes and actions are views of string literals, so a Failure can be copied and
 * kept without owning them.
 */
#include "core/sdk/failure.hpp"

#include <cerrno>

#include "core/desktop_release/strict_json.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::sdk {
namespace {

using common::json::Value;
using sdk_engine::EngineError;

// Only the message is copied. The code and the action remain views, so whatever is passed for them
// must outlive every copy of the failure, as literals do.
Failure row(std::string_view message, std::string_view code, std::string_view action, std::uint16_t status) {
  return Failure{std::string(message), code, action, status};
}

// General category Cc: U+0000–U+001F and U+007F–U+009F (the latter written C2 80 … C2 9F).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

Failure Failure::unavailable() {
  return row("Verified native runtime is not running.", "runtime.not_running", "start", 503);
}
Failure Failure::invalid_response() {
  return row("Runtime returned an invalid response.", "runtime.invalid_response", "update_runtime", 502);
}
Failure Failure::transport() { return row("Runtime transport failed.", "runtime.transport", "retry", 502); }
Failure Failure::storage() { return row("Native SDK result could not be encoded.", "runtime.storage", "retry", 500); }
Failure Failure::cancelled() { return row("Native operation was cancelled.", "runtime.cancelled", "retry", 499); }
Failure Failure::timed_out() { return row("Native operation timed out.", "runtime.timeout", "retry", 504); }
Failure Failure::conflict() {
  return row("Runtime endpoint no longer matches the requested binding.", "runtime.conflict", "stop_explicitly", 409);
}

// The form of the body is checked in full before the status and code are compared. The daemon's
// message has to be well formed too, though its text is then dropped in favour of the row's own.
Failure from_error_reply(std::uint16_t status, std::span<const std::uint8_t> body) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // A byte order mark is itself valid UTF-8, so it needs a test of its own.
  if (text.starts_with("\xEF\xBB\xBF") || !common::is_valid_utf8(text)) return Failure::transport();
  auto value = desktop_release::parse_json_strict(body);
  if (!value || !value->is_object()) return Failure::transport();
  const bool two = desktop_release::exact_keys(*value, {"error", "message"});
  const bool three = desktop_release::exact_keys(*value, {"error", "message", "details"});
  // The details may be left out, but when present they must be an object. They are looked up only
  // once the three-key form has matched.
  if (!two && !(three && (*value)["details"].is_object())) return Failure::transport();
  const Value& error = (*value)["error"];
  const Value& message = (*value)["message"];
  if (!error.is_string() || !message.is_string()) return Failure::transport();
  const auto& said = message.get_ref<const std::string&>();
  // The limit counts bytes, not characters. The control test runs on the decoded string, so a
  // control character written as a JSON escape is found as well.
  if (said.empty() || said.size() > kMaxFailureMessageBytes || has_control(said)) return Failure::transport();

  const auto& code = error.get_ref<const std::string&>();
  // Status and code must match as a pair: "unauthorized" with 404 falls through to the transport
  // failure at the end.
  if (status == 400 && code == "runtime.invalid_request")
    return row("Invalid runtime request.", "runtime.invalid_request", "select_home", 400);
  if (status == 401 && code == "unauthorized")
    return row("Runtime authorization is no longer valid.", "unauthorized", "login", 401);
  if (status == 404 && code == "browser.not_found")
    return row("Requested browser is not installed.", "browser.not_found", "install_engine", 404);
  if (status == 404 && code == "browser.not_installed")
    return row("Requested browser is not installed.", "browser.not_installed", "install_engine", 404);
  // The daemon may send this code with 502 or 503, but the caller gets 502 either way.
  if ((status == 502 || status == 503) && code == "runtime.invalid_response") return Failure::invalid_response();
  // The code changes on the way through: "runtime.unavailable" from the daemon reaches the caller
  // as "runtime.not_running".
  if (status == 503 && code == "runtime.unavailable") return Failure::unavailable();
  return Failure::transport();
}

// The error is taken by value so that the reply body it holds can be wiped here once it has been
// read.
Failure Failure::from_io(client::RequestError error, const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_acquire)) return cancelled();
  // A time-out can show up as the error's kind or only as the system's error number, so both are
  // tested.
  if (error.error.kind() == ErrorKind::TimedOut || error.error.os_error() == ETIMEDOUT) return timed_out();
  if (error.http) {
    Failure failure = from_error_reply(error.http->status, error.http->body);
    common::secure_zero(error.http->body.data(), error.http->body.size());
    return failure;
  }
  // An HTTP status error without a captured reply is recognised by the start of its text alone. If
  // that wording changes where it is produced, such errors end up as "not running" below.
  if (error.error.text().starts_with("native HTTP status ")) return transport();
  return unavailable();
}

Failure Failure::from_engine(const EngineError& error) {
  std::string message(common::truncate_utf8(error.message(), kMaxFailureMessageBytes));
  // There is no default label, so compilers that check enum switches can point out a newly added
  // kind. A value outside the listed kinds reaches the last return, which uses the missing-engine
  // row.
  switch (error.kind()) {
    case EngineError::Kind::InvalidInventory:
    case EngineError::Kind::MultipleDefaults:
      return {std::move(message), "runtime.invalid_response", "update_runtime", 502};
    case EngineError::Kind::NoDefaultEngine:
    case EngineError::Kind::ReleaseMismatch:
    case EngineError::Kind::ProofUnverified:
      return {std::move(message), "browser.not_installed", "install_engine", 404};
    case EngineError::Kind::FileMismatch:
      return {std::move(message), "browser.proof_mismatch", "reinstall_engine", 409};
    case EngineError::Kind::UnexpectedFile:
      return {std::move(message), "browser.unexpected_file", "reinstall_engine", 409};
    case EngineError::Kind::TimedOut:
      return {std::move(message), "runtime.timeout", "retry", 504};
  }
  return {std::move(message), "browser.not_installed", "install_engine", 404};
}

// The inner object has the same three keys that from_error_reply accepts from the daemon, while
// the status stands outside it. This document has no handshake or engine key.
Value failure_document(const Failure& failure, std::string_view nonce) {
  Value details = Value::object();
  details["next_action"] = std::string(failure.action);
  Value inner = Value::object();
  inner["error"] = std::string(failure.code);
  inner["message"] = failure.message;
  inner["details"] = std::move(details);
  Value doc = Value::object();
  doc["schema"] = std::string(kClientSchema);
  doc["nonce"] = std::string(nonce);
  doc["operation"] = std::string(kResolveOperation);
  doc["ok"] = false;
  doc["status"] = failure.status;
  doc["failure"] = std::move(inner);
  return doc;
}

}  // namespace zelk::bridge::sdk
