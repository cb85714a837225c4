// UTF-8 text helpers: strict validation, lossy conversion (ill-formed sequences become U+FFFD,
// one per maximal subpart, the practice of the Unicode Standard and of WHATWG decoders), scalar
// counts, Unicode White_Space trimming and truncation at a character boundary.
// Everything works on bytes of unknown validity and never reads outside the given view.
// This module knows no normalisation, case folding or grapheme rules and must not grow them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zelk/common/secret.hpp"

namespace zelk::common {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One step of decoding at the start of `bytes` (which must not be empty): the scalar value and the
// number of bytes it took, or, for an ill-formed sequence, U+FFFD with `valid` false and `length`
// the size of its maximal subpart (at least 1).
struct Utf8Step {
  char32_t value;
  std::size_t length;
  bool valid;
};
Utf8Step decode_utf8_step(std::string_view bytes) noexcept;

// Appends the UTF-8 form of a scalar value; surrogates and values above U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t value);

// Well-formed UTF-8: shortest forms only, no surrogates (U+D800–U+DFFF), nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// The text with every ill-formed sequence replaced by U+FFFD. Valid input comes back unchanged.
std::string to_utf8_lossy(std::string_view bytes);
// The same into a secret string (its contents are replaced).
void to_utf8_lossy(std::string_view bytes, SecretString& out);

// The number of scalar values of the lossy conversion: each ill-formed subpart counts as one.
std::size_t count_scalar_values(std::string_view bytes) noexcept;

// The Unicode White_Space property: U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c) noexcept;

// Views without the leading and/or trailing White_Space characters. Ill-formed bytes are not white
// space and stop the trimming.
std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_white_space_start(std::string_view text) noexcept;
std::string_view trim_white_space_end(std::string_view text) noexcept;

// The longest prefix of at most `max_bytes` bytes that does not cut a character (or an ill-formed
// subpart) in two.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace zelk::common
