/*
 * Converts JSON text into the engine records and replaces each reader error with an empty
 * `DecodeFailure`. The browser reply goes through `parse_json` and then `decode_browsers_reply`,
 * while the inventory goes from text to record in `read_inventory`. `browser_wire_value` runs the
 * other way, from record to loose value. The byte overloads view the caller's buffer as text and
 * forward to the text ones.
 */
#include "core/sdk_engine/engine_records.hpp"

#include "core/desktop_release/strict_json.hpp"

namespace zelk::bridge::sdk_engine {

namespace {

template <class T>
Decoded<T> decode(const json::Value& value) {
  // The field list comes from the record's own `json_fields`, so a new field is added there and
  // not here.
  auto record = json::from_value<T>(value);
  if (!record) return std::unexpected(DecodeFailure{});
  return std::move(*record);
}

}  // namespace

Decoded<json::Value> parse_json(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(DecodeFailure{});
  auto value = desktop_release::parse_json_strict(bytes);
  if (!value) return std::unexpected(DecodeFailure{});
  return std::move(*value);
}

Decoded<json::Value> parse_json(std::span<const std::uint8_t> bytes) {
  return parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Decoded<BrowsersReply> decode_browsers_reply(const json::Value& value) { return decode<BrowsersReply>(value); }

Decoded<Inventory> read_inventory(std::string_view bytes) {
  // Repeated from `parse_json` because this path does not go through it.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(DecodeFailure{});
  // Both limits derive from the strict reader's depth constant, so the two ways of reading move
  // together when it changes.
  const json::Bounds bounds{.max_nesting = desktop_release::kMaxValueDepth + 1,
                            .max_value_depth = desktop_release::kMaxValueDepth};
  auto record = json::read_document<Inventory>(bytes, bounds);
  if (!record) return std::unexpected(DecodeFailure{});
  return std::move(*record);
}

Decoded<Inventory> read_inventory(std::span<const std::uint8_t> bytes) {
  return read_inventory(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

json::Value browser_wire_value(const BrowserWire& engine) {
  json::Value out = json::Value::object();
  out["version"] = engine.version;
  out["chromium"] = engine.chromium;
  out["target"] = engine.target;
  out["path"] = engine.path;
  out["executable"] = engine.executable;
  out["installed_at"] = engine.installed_at;
  out["size_bytes"] = engine.size_bytes;
  // The key is "default", not the member's name. These keys match `BrowserWire::json_fields`, so a
  // renamed field has to change in both places.
  out["default"] = engine.is_default;
  return out;
}

}  // namespace zelk::bridge::sdk_engine
