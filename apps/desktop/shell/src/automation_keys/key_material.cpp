#include "automation_keys/key_material.hpp"

namespace zelk::desktop::automation_keys {

bool free_of_key_material(std::string_view text) noexcept {
  if (text.size() < KEY_PREFIX.size()) return true;
  for (std::size_t i = 0; i + KEY_PREFIX.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < KEY_PREFIX.size() && match; ++j) {
      char c = text[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == KEY_PREFIX[j];
    }
    if (match) return false;
  }
  return true;
}

bool json_free_of_key_material(const common::json::Value& value) noexcept {
  switch (value.type()) {
    case common::json::Value::value_t::string:
      return free_of_key_material(value.get_ref<const std::string&>());
    case common::json::Value::value_t::array:
      for (const auto& element : value)
        if (!json_free_of_key_material(element)) return false;
      return true;
    case common::json::Value::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it)
        if (!free_of_key_material(it.key()) || !json_free_of_key_material(it.value())) return false;
      return true;
    default:
      return true;
  }
}

}  // namespace zelk::desktop::automation_keys
