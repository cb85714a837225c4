#include "core/desktop_release/strict_json.hpp"

namespace zelk::bridge::desktop_release {

namespace json = common::json;

std::expected<json::Value, RecordFailure> parse_json_strict(std::string_view bytes) {
  // The value depth bound alone limits recursion; container nesting cannot go past it.
  json::Bounds bounds{.max_nesting = kMaxValueDepth + 1, .max_value_depth = kMaxValueDepth};
  auto v = json::read_value(bytes, bounds, /*refuse_duplicates=*/true);
  if (v) return std::move(*v);
  switch (v.error().kind) {
    case json::ErrorKind::Duplicate: return std::unexpected(RecordFailure{"duplicate release JSON key"});
    case json::ErrorKind::Depth: return std::unexpected(RecordFailure{"release JSON depth exceeded"});
    case json::ErrorKind::Number: return std::unexpected(RecordFailure{"invalid number"});
    default: return std::unexpected(RecordFailure{"invalid release JSON"});
  }
}

std::expected<json::Value, RecordFailure> parse_json_strict(std::span<const std::uint8_t> bytes) {
  return parse_json_strict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool exact_keys(const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (auto k : keys)
    if (!object.contains(std::string(k))) return false;
  return true;
}

}  // namespace zelk::bridge::desktop_release
