// UUID texts: making the lowercase version-4 text from 16 caller-supplied random bytes and
// checking the textual forms the programs exchange. The random bytes come from the caller's random
// source; this module draws none itself and keeps no state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zelk/common/encoding.hpp"

namespace zelk::common {

// The 36-character 8-4-4-4-12 lowercase text of the bytes with the version nibble set to 4 and the
// variant bits to 10xx (RFC 4122). The other 122 bits are taken from `random` unchanged.
std::string uuid_v4_text(std::span<const std::uint8_t, 16> random);

// Exactly 36 characters, "-" at 8, 13, 18 and 23, "4" at 14, one of "89ab" at 19, lowercase hex
// digits elsewhere.
bool is_uuid_v4_text(std::string_view text) noexcept;

// A lowercase RFC 4122 UUID of versions 1 to 5: the shape above with the version digit (position
// 14) in "1"–"5" and the variant digit (position 19) in "89ab".
bool is_canonical_uuid_text(std::string_view text) noexcept;

// Only the 8-4-4-4-12 shape: 36 characters, "-" at 8, 13, 18 and 23, hex digits elsewhere, in
// lowercase or (with HexCase::either) either case. No version or variant is required.
bool is_uuid_shaped_text(std::string_view text, HexCase accept = HexCase::lower) noexcept;

}  // namespace zelk::common
