// Small text and randomness helpers used inside crash reporting and the diagnostics report:
// lossy UTF-8 for paths, Unicode white-space trimming, lowercase hex and the system random source.
// They stand in for the shared library's UTF-8, encoding and random modules until those are on
// main; nothing outside crash reporting and the diagnostics report may use them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelk::desktop::telemetry::support {

// Well-formed UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;
// Every ill-formed sequence becomes U+FFFD (one per maximal subpart).
std::string to_utf8_lossy(std::string_view bytes);
// Without leading and trailing Unicode White_Space characters.
std::string_view trim_white_space(std::string_view text) noexcept;
// Two lowercase hex digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// Fills `out` from getrandom(2); a failing random source stops the program.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace zelk::desktop::telemetry::support
