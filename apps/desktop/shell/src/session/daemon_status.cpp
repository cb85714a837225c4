/*
 * Turns the daemon's HTTP replies into typed readings and compares the reported session with the
 * shell's identity. A body is parsed as one JSON document, then each member is picked out by type,
 * so one odd member does not spoil the rest. from_response chooses by HTTP status first and parses
 * a body only for 200 and 401. compare_daemon_identity works on an already parsed status and needs
 * no JSON. Parse failures become empty results or fallback codes.
 */
#include "session/daemon_status.hpp"

#include "zelk/common/json.hpp"

namespace zelk::desktop::session {
namespace {

namespace json = common::json;

// A whole document, a repeated key keeping its last value.
std::optional<json::Value> lenient_document(std::string_view body) {
  auto value = json::read_value(body, {}, false);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A missing key and a value of another type give the same empty result, so {"device_id": 5} reads
// like {}.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Views the bytes as characters without copying them; the other overload does the parsing.
std::optional<DaemonSessionStatus> DaemonSessionStatus::from_json(std::span<const std::uint8_t> body) {
  return from_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::optional<DaemonSessionStatus> DaemonSessionStatus::from_json(std::string_view body) {
  auto doc = lenient_document(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto state = string_member(*doc, "state");
  // "state" is the one required member. Everything read after it is optional and cannot make the
  // result empty.
  if (!state) return std::nullopt;
  DaemonSessionStatus out;
  out.state = std::move(*state);
  if (auto it = doc->find("online"); it != doc->end() && it->is_boolean()) out.online = it->get<bool>();
  out.device_id = string_member(*doc, "device_id");
  out.sign_pub = string_member(*doc, "sign_pub");
  out.account_id = string_member(*doc, "account_id");
  if (auto it = doc->find("workspace"); it != doc->end() && it->is_object())
    out.workspace_id = string_member(*it, "id");
  if (auto it = doc->find("capabilities"); it != doc->end() && it->is_array()) {
    // Elements that are not strings are skipped, so ["x", 3, "registered_kx_marker"] still sets
    // the flag.
    for (const auto& element : *it)
      if (element.is_string() && element.get_ref<const std::string&>() == "registered_kx_marker")
        out.has_registered_kx_marker = true;
  }
  // A non-negative integer of 64 bits; negative numbers and fractions are not sequences.
  if (auto it = doc->find("logout_seq"); it != doc->end()) {
    // A number held as signed is cast only once it is known to be zero or more. Without that test
    // -1 would turn into 18446744073709551615.
    if (it->is_number_unsigned()) out.logout_seq = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      out.logout_seq = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return out;
}

// A 200 reply with an unusable body becomes Invalid rather than OtherStatus, so the caller can
// tell a bad body from a different HTTP status.
DaemonSessionStatus::Reading DaemonSessionStatus::from_response(std::uint16_t status, std::string_view body) {
  if (status == 200) {
    if (auto parsed = from_json(body)) return std::move(*parsed);
    return Invalid{};
  }
  if (status == 401) {
    auto doc = lenient_document(body);
    if (doc && doc->is_object())
      if (auto code = string_member(*doc, "error")) return Unauthorized{std::move(*code)};
    // Reached when the body is no JSON object or has no string "error"; a 401 therefore still
    // reads as Unauthorized with an empty body.
    return Unauthorized{"unauthorized"};
  }
  return OtherStatus{status};
}

std::string daemon_error_code(std::string_view body) {
  auto doc = lenient_document(body);
  if (doc && doc->is_object())
    if (auto code = string_member(*doc, "error")) return std::move(*code);
  return "unknown";
}

std::string_view alignment_text(DaemonAlignment alignment) noexcept {
  switch (alignment) {
    case DaemonAlignment::Aligned: return "aligned";
    case DaemonAlignment::Unknown: return "unknown";
    case DaemonAlignment::SignedOut: return "signed_out";
    case DaemonAlignment::Mismatched: return "mismatched";
  }
  // Reached only for a value outside the four enumerators, which a cast could produce.
  return "unknown";
}

DaemonAlignment compare_daemon_identity(const DaemonSessionStatus& status,
                                        const std::optional<std::string>& device_id,
                                        const std::optional<std::string>& sign_pub,
                                        const std::optional<std::string>& workspace_id) {
  // The sign-out is tested first because such a status may lack the ids, and would otherwise be
  // reported as Unknown.
  if (status.state == "signed_out") return DaemonAlignment::SignedOut;
  // One absent value on either side is enough for Unknown, even when another pair already differs:
  // a mismatch is reported only with all three pairs present. This check also makes the
  // dereferences below valid.
  if (!status.workspace_id || !workspace_id || !status.sign_pub || !sign_pub || !device_id || !status.device_id)
    return DaemonAlignment::Unknown;
  // Two empty workspace ids would compare equal, so an empty one counts as not known.
  if (workspace_id->empty() || status.workspace_id->empty()) return DaemonAlignment::Unknown;
  if (*device_id != *status.device_id || *sign_pub != *status.sign_pub || *workspace_id != *status.workspace_id)
    return DaemonAlignment::Mismatched;
  return DaemonAlignment::Aligned;
}

}  // namespace zelk::desktop::session
