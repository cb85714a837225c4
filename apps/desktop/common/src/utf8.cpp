/*
 * Reads UTF-8 one step at a time to validate, repair, count, trim and cut text. Apart from
 * append_utf8 and is_white_space, the functions rest on decode_utf8_step, which returns a value,
 * the bytes it used and whether they were well formed. The length is at least 1 even on failure,
 * so the loops that add it to their index move forward. The trimming and truncating functions
 * return views into the caller's bytes, which must outlive the result.
 */
#include "zelk/common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zelk::common {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

template <typename Sink>
void lossy_into(std::string_view bytes, Sink& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = decode_utf8_step(bytes.substr(i));
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      // One U+FFFD stands for each failed step, not each byte: a cut-off E2 82 at the end gives
      // one, two stray 80 bytes give two.
      out.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
}

}  // namespace

// The view must not be empty, since the first byte is read unchecked; callers test their index
// first. On failure the length stops before the offending byte, which then starts the next step:
// E2 41 fails with length 1, and the 'A' survives.
Utf8Step decode_utf8_step(std::string_view bytes) noexcept {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) {
    return {b0, 1, true};
  }
  // The bounds of the second byte exclude overlong forms (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4); later bytes are plain continuation bytes.
  std::size_t need = 0;
  char32_t value = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    lower = b0 == 0xE0 ? 0xA0 : 0x80;
    upper = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    lower = b0 == 0xF0 ? 0x90 : 0x80;
    upper = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= bytes.size()) {
      return {kReplacementCharacter, k, false};
    }
    const auto b = static_cast<unsigned char>(bytes[k]);
    if (b < lower || b > upper) {
      return {kReplacementCharacter, k, false};
    }
    value = (value << 6) | (b & 0x3F);
    // Only the second byte has narrowed bounds. Without this reset, E0 A0 80 would be refused for
    // its third byte.
    lower = 0x80;
    upper = 0xBF;
  }
  return {value, need + 1, true};
}

// Surrogates and values above U+10FFFF have no UTF-8 form, so they are swapped before the size is
// chosen. U+00E9 takes the two-byte branch and becomes C3 A9.
void append_utf8(std::string& out, char32_t value) {
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    value = kReplacementCharacter;
  }
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else if (value < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (value >> 12)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (value >> 18)));
    out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Long texts are mostly ASCII: eight bytes at a time while none has its high bit set.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      // Copied because the position may not be aligned for a 64-bit read. The mask is the same in
      // each byte, so byte order does not matter.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // The word loop may have used up the text exactly, and the reads below need a byte.
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8_step(bytes.substr(i));
    if (!step.valid) {
      return false;
    }
    i += step.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  // Valid text, by far the usual case, stands as it is.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  lossy_into(bytes, out);
  return out;
}

void to_utf8_lossy(std::string_view bytes, SecretString& out) {
  out.clear();
  out.reserve(bytes.size());
  lossy_into(bytes, out);
}

std::size_t count_scalar_values(std::string_view bytes) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < bytes.size(); ++count) {
    i += decode_utf8_step(bytes.substr(i)).length;
  }
  return count;
}

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space_start(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = decode_utf8_step(text.substr(i));
    if (!step.valid || !is_white_space(step.value)) {
      break;
    }
    i += step.length;
  }
  return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    // Find where the last character would start: at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    const Utf8Step step = decode_utf8_step(text.substr(start, end - start));
    // The length check keeps stray bytes: for 20 80 the walk back reaches the space, which decodes
    // as 1 byte of 2, so trimming stops instead of dropping both.
    if (!step.valid || step.length != end - start || !is_white_space(step.value)) {
      break;
    }
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  return trim_white_space_end(trim_white_space_start(text));
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) {
    return text;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = decode_utf8_step(text.substr(i)).length;
    // Cuts before the step that would cross the limit: "a" followed by C3 A9, limited to 2 bytes,
    // gives "a".
    if (i + length > max_bytes) {
      break;
    }
    i += length;
  }
  return text.substr(0, i);
}

}  // namespace zelk::common
