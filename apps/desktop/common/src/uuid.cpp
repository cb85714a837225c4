/*
 * Writes version 4 UUID text from 16 random bytes supplied by the caller, and checks text for UUID
 * form at three levels of strictness. The two stricter checks call is_uuid_shaped_text first; it
 * guarantees 36 characters, so the version and variant positions can then be indexed.
 */
#include "zelk/common/uuid.hpp"

#include <algorithm>
#include <array>

namespace zelk::common {

namespace {

constexpr std::size_t kUuidTextLength = 36;
constexpr std::size_t kVersionPos = 14;
constexpr std::size_t kVariantPos = 19;

bool is_dash_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

bool is_variant_digit(char c) { return c == '8' || c == '9' || c == 'a' || c == 'b'; }

}  // namespace

std::string uuid_v4_text(std::span<const std::uint8_t, 16> random) {
  std::array<std::uint8_t, 16> bytes;
  std::copy(random.begin(), random.end(), bytes.begin());
  // The high half of byte 6 becomes the version digit, so 0xAB turns into 0x4B. Byte 8 gets the
  // top bits 10, which makes its first digit 8, 9, a or b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = hex_encode(bytes);
  std::string out;
  out.reserve(kUuidTextLength);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // These positions count hex digits without dashes, so 12 here is position 13 in
    // is_dash_position.
    if (i == 8 || i == 12 || i == 16 || i == 20) {
      out.push_back('-');
    }
    out.push_back(hex[i]);
  }
  return out;
}

bool is_uuid_shaped_text(std::string_view text, HexCase accept) noexcept {
  if (text.size() != kUuidTextLength) {
    return false;
  }
  // Checked in place (ids are checked very often, one listing checks thousands).
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_dash_position(i)) {
      if (c != '-') return false;
      continue;
    }
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                       (accept == HexCase::either && c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

bool is_uuid_v4_text(std::string_view text) noexcept {
  return is_uuid_shaped_text(text) && text[kVersionPos] == '4' &&
         is_variant_digit(text[kVariantPos]);
}

bool is_canonical_uuid_text(std::string_view text) noexcept {
  return is_uuid_shaped_text(text) && text[kVersionPos] >= '1' && text[kVersionPos] <= '5' &&
         is_variant_digit(text[kVariantPos]);
}

}  // namespace zelk::common
