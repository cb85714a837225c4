// Which application version is newer: the restricted Semantic Versioning 2.0.0 grammar of the
// runtime (at most 64 ASCII bytes, no build metadata) and its precedence. Registration and
// admission ask it whether taking over a home would be a downgrade. Pure functions over texts;
// an unparsable version yields no answer rather than an error, and callers treat that case apart.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::bridge::runtime_version {

struct RuntimeVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Absent, or a non-empty list of identifiers exactly as written.
  std::optional<std::vector<std::string>> pre;
};

std::optional<RuntimeVersion> parse(std::string_view text);

// Semantic Versioning precedence.
std::strong_ordering compare(const RuntimeVersion& a, const RuntimeVersion& b);

// Both parse and registered > installed.
bool is_downgrade(std::string_view registered, std::string_view installed);
// Both parse and a <= b.
bool is_non_downgrade(std::string_view a, std::string_view b);

}  // namespace zelk::bridge::runtime_version
