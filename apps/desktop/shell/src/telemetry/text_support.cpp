/*
 * Decodes UTF-8 by hand for checking, repairing and trimming text, and supplies hexadecimal output
 * and random bytes. The three text functions share decode_step and advance by the length it
 * reports, which is at least 1, so their loops end on malformed input too. Random bytes come from
 * the kernel, and a failure there ends the process.
 */
#include "telemetry/text_support.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelk::desktop::telemetry::support {
namespace {

struct Step {
  char32_t value;
  std::size_t length;
  bool valid;
};

// One decoding step at the start of a non-empty view; an ill-formed sequence gives the length of
// its maximal subpart.
Step decode_step(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t value = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise allow
    // overlong forms, ED surrogates, and F4 values above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {U'\uFFFD', 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return {U'\uFFFD', i, false};
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    // The offending byte is not counted: E2 82 41 gives length 2, and 41 is then decoded on its
    // own.
    if (b < l || b > h) return {U'\uFFFD', i, false};
    // E2 82 AC runs through 0x2 and 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need + 1, true};
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const Step step = decode_step(bytes);
    if (!step.valid) return false;
    bytes.remove_prefix(step.length);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Step step = decode_step(bytes);
    if (step.valid)
      out.append(bytes.substr(0, step.length));
    else
      out += "\xEF\xBF\xBD";
    bytes.remove_prefix(step.length);
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const Step step = decode_step(text);
    if (!step.valid || !is_white_space(step.value)) break;
    text.remove_prefix(step.length);
  }
  while (!text.empty()) {
    // Walk back to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const Step step = decode_step(text.substr(start));
    // The length test stops at stray continuation bytes: for 20 80 the walk back reaches the
    // space, but its length 1 does not cover both bytes, so nothing is cut.
    if (!step.valid || start + step.length != text.size() || !is_white_space(step.value)) break;
    text.remove_suffix(step.length);
  }
  return text;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop
    // and the retry.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "the system random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace zelk::desktop::telemetry::support
