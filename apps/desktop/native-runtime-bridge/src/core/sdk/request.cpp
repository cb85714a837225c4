/*
 * Turns the bytes of a request into a Request, or into nothing when some part is out of form,
 * without saying which part. parse_request goes from cheap checks to detailed ones: size and
 * encoding, strict JSON, the fixed fields, the whole key set, then the binding through
 * parse_v1_binding and the optional engine version. descriptor_path_of holds the rule that ties a
 * descriptor to its home, and the connecting code uses the same rule.
 */
#include "core/sdk/request.hpp"

#include <algorithm>

#include "core/desktop_release/strict_json.hpp"
#include "core/sdk/failure.hpp"
#include "core/sdk_engine/engine_proofs.hpp"
#include "core/sdk_engine/installed_engine.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::sdk {
namespace {

using common::json::Value;
using desktop_release::exact_keys;

bool nonce_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// null is absent; a string must be a clean absolute path; anything else is invalid.
bool nullable_path(const Value& value, std::optional<std::string>& out) {
  // Null leaves the output untouched, so the caller must pass an empty optional for it to mean
  // absent.
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  auto path = clean_absolute(value.get_ref<const std::string&>());
  if (!path) return false;
  out = std::move(*path);
  return true;
}

}  // namespace

// The root already ends in a slash: "/" gives "/local/runtime.json" and "/data" gives
// "/data/local/runtime.json". Callers compare the whole string, so a doubled slash would make a
// matching pair look different.
std::string descriptor_path_of(std::string_view home) {
  std::string out(home);
  if (out != "/") out += '/';
  out += "local/runtime.json";
  return out;
}

std::optional<std::string> clean_absolute(std::string_view text) { return sdk_engine::clean_absolute(text); }

std::optional<BindingEndpoint> endpoint_value(const Value& value) {
  if (!value.is_object() || !exact_keys(value, {"host", "port"})) return std::nullopt;
  const Value& host = value["host"];
  const Value& port = value["port"];
  if (!host.is_string()) return std::nullopt;
  const auto& text = host.get_ref<const std::string&>();
  // The host is compared as text, so "localhost" and longer spellings of ::1 are refused.
  if (text != "127.0.0.1" && text != "::1") return std::nullopt;
  // The strict reader keeps integers exact; a fraction or an exponent is a float.
  if (!port.is_number_integer()) return std::nullopt;
  // Unsigned values are read as such because one above the signed 64-bit range would not survive
  // the signed read below. The range test comes before the narrowing cast, which would turn 65536
  // into 0.
  if (port.is_number_unsigned()) {
    const auto n = port.get<std::uint64_t>();
    if (n < 1 || n > 65535) return std::nullopt;
    return BindingEndpoint{text, static_cast<std::uint16_t>(n)};
  }
  const auto n = port.get<std::int64_t>();
  if (n < 1 || n > 65535) return std::nullopt;
  return BindingEndpoint{text, static_cast<std::uint16_t>(n)};
}

// All four keys must be present, with null standing for a value not given; the lookups below rely
// on that.
std::optional<V1Binding> parse_v1_binding(const Value& value) {
  if (!value.is_object() || !exact_keys(value, {"mode", "home", "endpoint", "descriptor_path"})) return std::nullopt;
  const Value& mode = value["mode"];
  if (!mode.is_string() || mode.get_ref<const std::string&>() != "v1") return std::nullopt;
  V1Binding binding;
  if (!nullable_path(value["descriptor_path"], binding.descriptor_path)) return std::nullopt;
  if (!nullable_path(value["home"], binding.home)) return std::nullopt;
  if (!value["endpoint"].is_null()) {
    binding.endpoint = endpoint_value(value["endpoint"]);
    // An endpoint that is given but malformed refuses the binding and is not treated as absent.
    if (!binding.endpoint) return std::nullopt;
  }
  // Home "/data/a" with descriptor "/data/b/local/runtime.json" is refused, since the two name
  // different homes.
  if (binding.home && binding.descriptor_path && *binding.descriptor_path != descriptor_path_of(*binding.home)) {
    return std::nullopt;
  }
  return binding;
}

std::optional<Request> parse_request(std::span<const std::uint8_t> bytes) {
  // The size is limited before the bytes are scanned or parsed, so an oversized request costs
  // almost nothing.
  if (bytes.empty() || bytes.size() > kMaxRequestBytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with("\xEF\xBB\xBF") || !common::is_valid_utf8(text)) return std::nullopt;
  auto parsed = desktop_release::parse_json_strict(bytes);
  if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
  const Value& doc = *parsed;

  // Returns a pointer into the parsed document, valid while that lives, and null both for a
  // missing key and for a value that is not a string.
  auto string_field = [&](std::string_view key) -> const std::string* {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  const std::string* schema = string_field("schema");
  if (schema == nullptr || *schema != kClientSchema) return std::nullopt;
  const std::string* nonce = string_field("nonce");
  if (nonce == nullptr || nonce->size() != kNonceLength || !std::all_of(nonce->begin(), nonce->end(), nonce_char)) {
    return std::nullopt;
  }
  const std::string* operation = string_field("operation");
  if (operation == nullptr || *operation != kResolveOperation) return std::nullopt;
  // This has to stay ahead of the lookups of the binding and the engine version, which need their
  // keys to exist.
  if (!exact_keys(doc, {"schema", "nonce", "operation", "binding", "engine_version"})) return std::nullopt;
  auto binding = parse_v1_binding(doc["binding"]);
  if (!binding) return std::nullopt;

  Request request{*nonce, std::move(*binding), std::nullopt};
  const Value& version = doc["engine_version"];
  // Null asks for no particular release and leaves the field empty.
  if (!version.is_null()) {
    if (!version.is_string() || !sdk_engine::valid_engine_release(version.get_ref<const std::string&>())) {
      return std::nullopt;
    }
    request.engine_version = version.get<std::string>();
  }
  return request;
}

}  // namespace zelk::bridge::sdk
