/*
 * Turns 32 bytes into hyphenated base32 text and tells whether a given text has that form.
 * Generation fills a wiping buffer from the random source and passes it to the same formatter; the
 * check goes the other way, gathering the letters between the hyphens and decoding them.
 */
#include "native_sync/recovery_code.hpp"

#include "zelk/common/encoding.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::native_sync {

std::expected<void, std::string> check_recovery_code(std::string_view text) {
  auto refuse = [] { return std::unexpected(std::string(NOT_A_RECOVERY_CODE)); };
  if (text.size() != 64) return refuse();
  common::SecretString letters;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Counting from 0, places 4, 9 and so on up to 59 take hyphens. That is 12, leaving 52
    // letters, whose 260 bits cover the 256 of 32 bytes.
    const bool hyphen_place = i % 5 == 4;
    if (hyphen_place != (text[i] == '-')) return refuse();
    if (!hyphen_place) letters.push_back(text[i]);
  }
  common::SecretBuffer decoded;  // wiped when it goes
  if (!common::base32_decode(letters.view(), decoded, common::Padding::omit) || decoded.size() != 32) return refuse();
  return {};
}

common::SecretString recovery_code_of(std::span<const std::uint8_t, 32> bytes) {
  common::SecretString letters;
  common::base32_encode(bytes, letters, common::Padding::omit);
  common::SecretString code;
  code.reserve(64);
  for (std::size_t i = 0; i < letters.size(); ++i) {
    if (i > 0 && i % 4 == 0) code.push_back('-');
    code.push_back(letters.view()[i]);
  }
  return code;
}

std::expected<common::SecretString, std::string> generate_recovery_code(common::RandomSource& random) {
  common::SecretBuffer bytes(32);
  if (!random.fill(bytes.mutable_span())) return std::unexpected(std::string(NO_RANDOM_FOR_CODE));
  return recovery_code_of(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

}  // namespace zelk::desktop::native_sync
