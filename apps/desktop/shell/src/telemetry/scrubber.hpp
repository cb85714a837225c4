// The crash-report scrubber: replaces the user's folders, bearer tokens, URL credentials, e-mail
// addresses, long hexadecimal values, recovery codes and base64 secrets in texts that leave the
// computer by fixed placeholders. It owns the prefix list, the six patterns and the walk over a
// JSON document. It reads the environment only when built (for the home folder) and must not hold
// any state that changes after that: one scrubber is shared by threads without a lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace re2 {
class RE2;
}

namespace zelk::desktop::telemetry {

class Scrubber {
 public:
  struct Prefix {
    std::string text;
    std::string placeholder;
    bool operator==(const Prefix&) const = default;
  };

  // The home folder comes from `HOME` when it is set, else `USERPROFILE`.
  static Scrubber create(const std::optional<std::filesystem::path>& data_folder);
  // The same with the home folder's raw bytes given (none: no home prefix).
  Scrubber(const std::optional<std::filesystem::path>& data_folder,
           const std::optional<std::string>& home);

  Scrubber(Scrubber&&) noexcept;
  Scrubber& operator=(Scrubber&&) noexcept;
  ~Scrubber();

  // Adds `path` (trailing separators removed) and its other-separator form, when longer than 3
  // bytes. Bytes that are not UTF-8 become U+FFFD.
  static void add_prefix(std::vector<Prefix>& list, std::string_view path,
                         std::string_view placeholder);

  // The prefixes in the order they are applied: longest first, equal lengths in added order.
  [[nodiscard]] const std::vector<Prefix>& prefixes() const { return prefixes_; }

  // Prefixes first, then the six patterns in order, each on the result of the one before; after a
  // bearer match the search goes on from the start of its token. Repeated until the text is
  // stable, so that scrubbing the result again changes nothing.
  [[nodiscard]] std::string scrub(std::string_view text) const;

 private:
  struct Patterns;
  // Passes after the first one; texts settle after one more in practice.
  static constexpr int kMaxPasses = 4;
  [[nodiscard]] std::string scrub_once(std::string text) const;
  std::vector<Prefix> prefixes_;
  std::unique_ptr<const Patterns> patterns_;
};

// Identifier values that must reach the crash-report host unchanged, whatever they look like.
bool is_identifier_key(std::string_view key) noexcept;

namespace detail {
template <class Json>
void scrub_json_value(const Scrubber& scrubber, Json& value) {
  if (value.is_string()) {
    auto& text = value.template get_ref<typename Json::string_t&>();
    std::string scrubbed = scrubber.scrub(text);
    if (scrubbed != text) text = std::move(scrubbed);
  } else if (value.is_array()) {
    for (auto& element : value) scrub_json_value(scrubber, element);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_identifier_key(it.key())) continue;
      scrub_json_value(scrubber, it.value());
    }
  }
}
}  // namespace detail

// Scrubs every string of the document in place, depth first; keys are never changed and the
// values under "event_id", "trace_id", "span_id" and "parent_span_id" are left whole.
inline void scrub_json(const Scrubber& scrubber, nlohmann::json& document) {
  detail::scrub_json_value(scrubber, document);
}
inline void scrub_json(const Scrubber& scrubber, nlohmann::ordered_json& document) {
  detail::scrub_json_value(scrubber, document);
}

}  // namespace zelk::desktop::telemetry
