/*
 * Searches texts and JSON trees for automation keys. The prefix search ignores ASCII case and
 * needs no knowledge of a particular key; a given key adds exact searches for its whole text and
 * its tail.
 */
#include "automation_keys/key_material.hpp"

namespace zelk::desktop::automation_keys {
namespace {

bool holds_prefix(std::string_view text) noexcept {
  if (text.size() < KEY_PREFIX.size()) return false;
  for (std::size_t i = 0; i + KEY_PREFIX.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < KEY_PREFIX.size() && match; ++j) {
      char c = text[i + j];
      // Only the searched text is folded to lower case, so `KEY_PREFIX` itself must stay lower
      // case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == KEY_PREFIX[j];
    }
    if (match) return true;
  }
  return false;
}

bool is_continuation_byte(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool free_of_key_material(std::string_view text, std::optional<std::string_view> key) noexcept {
  if (holds_prefix(text)) return false;
  // An empty key has to leave here, since an empty string is found in every text and would condemn
  // them all.
  if (!key || key->empty()) return true;
  if (text.find(*key) != std::string_view::npos) return false;
  if (key->size() >= KEY_TEXT_PREFIX.size() && key->starts_with(KEY_TEXT_PREFIX)) {
    // For a key of 100 bytes the tail starts at 100 - 43 = 57. A key of 43 bytes or fewer is
    // searched from its first byte.
    const std::size_t start = key->size() > SECRET_PART_LENGTH ? key->size() - SECRET_PART_LENGTH : 0;
    // A tail that would begin inside a character is no text of its own; the whole key was
    // already looked for.
    if (!is_continuation_byte((*key)[start]) && text.find(key->substr(start)) != std::string_view::npos) return false;
  }
  return true;
}

bool json_free_of_key_material(const common::json::Value& value) noexcept {
  switch (value.type()) {
    case common::json::Value::value_t::string:
      return !holds_prefix(value.get_ref<const std::string&>());
    case common::json::Value::value_t::array:
      for (const auto& element : value)
        if (!json_free_of_key_material(element)) return false;
      return true;
    case common::json::Value::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it)
        if (holds_prefix(it.key()) || !json_free_of_key_material(it.value())) return false;
      return true;
    // Numbers, booleans and null hold no text to search.
    default:
      return true;
  }
}

}  // namespace zelk::desktop::automation_keys
