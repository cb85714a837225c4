// The key-material guard: whether a text or a JSON value could carry an automation key. Every
// record the program accepts from the daemon or from its own credential files, every key name and
// every reply that passes through to the web UI is held to it, so no raw key can reach the page,
// a log line or a stored record where it does not belong. This module only looks; it keeps and
// logs nothing.
#pragma once

#include <optional>
#include <string_view>

#include "zelk/common/json.hpp"

namespace zelk::desktop::automation_keys {

// The first eight characters of every automation key.
inline constexpr std::string_view KEY_PREFIX = "zelk_sk_";
// What every key text begins with: the prefix and the format version.
inline constexpr std::string_view KEY_TEXT_PREFIX = "zelk_sk_v1_";
// The secret part's length: 32 bytes in unpadded URL-safe base64.
inline constexpr std::size_t SECRET_PART_LENGTH = 43;

// False when `text` holds the key prefix anywhere, in any ASCII letter case. With a key text
// given (and not empty), also false when `text` holds the whole key, or, for a key of the current
// format, its last 43 bytes (the secret part alone is as good as the key).
bool free_of_key_material(std::string_view text, std::optional<std::string_view> key = std::nullopt) noexcept;
// True when every string and every object key of `value`, at any depth, is free of the key
// prefix. Strings are judged as decoded, so an escaped spelling is caught like a plain one.
bool json_free_of_key_material(const common::json::Value& value) noexcept;

}  // namespace zelk::desktop::automation_keys
