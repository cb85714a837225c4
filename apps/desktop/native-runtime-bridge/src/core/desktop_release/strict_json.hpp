// The strict reader for signed release records and native SDK requests and replies: one JSON
// document, no repeated keys, values at most 32 levels deep, finite numbers only, nothing but
// white space after it. Callers bound the input size first and only learn that reading failed.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include "zelk/common/json.hpp"

namespace zelk::bridge::desktop_release {

// The one failure the strict reader reports; its cause stays inside (see `strict_json_reason`).
struct RecordFailure {
  std::string_view reason;  // "duplicate release JSON key", "release JSON depth exceeded", "invalid number", or a syntax error
};

inline constexpr std::size_t kMaxValueDepth = 32;

std::expected<common::json::Value, RecordFailure> parse_json_strict(std::span<const std::uint8_t> bytes);
std::expected<common::json::Value, RecordFailure> parse_json_strict(std::string_view bytes);

// True when the object has exactly the listed (distinct) keys.
bool exact_keys(const common::json::Value& object, std::initializer_list<std::string_view> keys);

}  // namespace zelk::bridge::desktop_release
