// The key-material guard: whether a text or a JSON value could carry an automation key, judged
// by the key prefix alone. Replies that pass through to the web UI are held to it, so no raw key
// can reach the page. This module only looks; it keeps and logs nothing.
#pragma once

#include <string_view>

#include "zelk/common/json.hpp"

namespace zelk::desktop::automation_keys {

// The first eight characters of every automation key.
inline constexpr std::string_view KEY_PREFIX = "zelk_sk_";

// False when `text` holds the key prefix anywhere, in any ASCII letter case.
bool free_of_key_material(std::string_view text) noexcept;
// True when every string and every object key of `value`, at any depth, is free of key material.
bool json_free_of_key_material(const common::json::Value& value) noexcept;

}  // namespace zelk::desktop::automation_keys
