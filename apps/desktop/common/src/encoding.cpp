/*
 * Turns bytes into base64, base64url, base32, hex and Z85 text and back, and escapes text for URLs
 * and form bodies. The byte codecs are templates that append to a sink, and the public overloads
 * choose the alphabet, the padding rule and whether that sink is ordinary or secret. Decoders
 * check characters, length and form strictly and report the first rule broken. Overloads that fill
 * a secret output empty it first, while the others build a new result. Percent and form escaping
 * cannot be refused, and the lenient percent decoder copies malformed escapes through.
 */
#include "zelk/common/encoding.hpp"

#include <algorithm>
#include <array>

namespace zelk::common {

namespace {

// A character's position is its value, so the order must not change: the encoders index these
// strings and the reverse tables are built from them.
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";
constexpr std::string_view kLowerHex = "0123456789abcdef";

// Cannot collide with a real value, as the largest alphabet here has 85 characters and so its
// values end at 84.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

using ReverseTable = std::array<std::uint8_t, 256>;

// Inverts an alphabet into a table with an entry for each possible byte, so decoding is one lookup
// per character and foreign bytes are found by the same lookup. The cast to unsigned char keeps
// bytes from 0x80 up from becoming negative indexes.
constexpr ReverseTable reverse_of(std::string_view alphabet) {
  ReverseTable table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr ReverseTable kBase64Reverse = reverse_of(kBase64Alphabet);
constexpr ReverseTable kBase64UrlReverse = reverse_of(kBase64UrlAlphabet);
constexpr ReverseTable kBase32Reverse = reverse_of(kBase32Alphabet);
constexpr ReverseTable kZ85Reverse = reverse_of(kZ85Alphabet);

// Output sinks: text encoders write into std::string or SecretString, decoders into a byte vector
// or a SecretBuffer, through the same templates so that secrets take the same code path.
void put(std::string& out, char c) { out.push_back(c); }
void put(SecretString& out, char c) { out.push_back(c); }
void put(std::vector<std::uint8_t>& out, std::uint8_t b) { out.push_back(b); }
void put(SecretBuffer& out, std::uint8_t b) { out.push_back(b); }

// The RFC 4648 family: each character carries `Bits` bits, `Group` characters make a whole number
// of bytes, and `=` pads the last group.
template <unsigned Bits, std::size_t Group>
struct Radix {
  // Both members refer to constants with static lifetime, and must describe the same alphabet for
  // decoding to reverse encoding.
  std::string_view alphabet;
  const ReverseTable* reverse;
};

constexpr Radix<6, 4> kBase64{kBase64Alphabet, &kBase64Reverse};
constexpr Radix<6, 4> kBase64Url{kBase64UrlAlphabet, &kBase64UrlReverse};
constexpr Radix<5, 8> kBase32{kBase32Alphabet, &kBase32Reverse};

// Shifts bytes into an accumulator and takes characters off its top. The byte 0x66 in base64 gives
// 0x66 >> 2 = 25, "Z", and leaves the two bits 10; these are filled with four zeros to 32, "g",
// and padding makes "Zg==". Output is appended, so the caller supplies an empty sink.
template <unsigned Bits, std::size_t Group, typename Sink>
void radix_encode(const Radix<Bits, Group>& radix, std::span<const std::uint8_t> bytes,
                  Padding padding, Sink& out) {
  // Bits divided by Bits and rounded up: one byte needs (8 + 5) / 6 = 2 characters in base64.
  // Padding is counted on from this number, and the extra Group in the reserve leaves room for it.
  const std::size_t chars = (bytes.size() * 8 + Bits - 1) / Bits;
  out.reserve(chars + Group);
  std::uint32_t acc = 0;
  unsigned held = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    held += 8;
    while (held >= Bits) {
      held -= Bits;
      put(out, radix.alphabet[(acc >> held) & ((1U << Bits) - 1)]);
    }
    // Fewer than Bits bits remain here, so the accumulator never holds more than 13 and cannot
    // overflow however long the input is.
    acc &= (1U << held) - 1;  // keep only the bits not yet written
  }
  if (held > 0) {
    put(out, radix.alphabet[(acc << (Bits - held)) & ((1U << Bits) - 1)]);
  }
  if (padding == Padding::include) {
    for (std::size_t n = chars; n % Group != 0; ++n) {
      put(out, '=');
    }
  }
}

// A final partial group of r characters is meaningful only when it holds at least one whole byte
// and its last character contributes to one (fewer unused bits than a character carries):
// base64 allows r = 2, 3; base32 allows r = 2, 4, 5, 7.
template <unsigned Bits>
constexpr bool valid_partial(std::size_t r) {
  // Base64 with r = 3 has 18 bits, two bytes and 2 spare, which passes. Base32 with r = 3 has 15
  // bits, one byte and 7 spare, so its last character would carry nothing and it is refused.
  const std::size_t bits = r * Bits;
  return r == 0 || (bits >= 8 && bits % 8 < Bits);
}

// Validates the entire text before writing anything, so a refused text puts no bytes in the sink.
// Empty text decodes to no bytes.
template <unsigned Bits, std::size_t Group, typename Sink>
std::expected<void, EncodingError> radix_decode(const Radix<Bits, Group>& radix,
                                                std::string_view text, Padding padding,
                                                Sink& out) {
  std::size_t pad = 0;
  // Strips all trailing "=" whatever their number; whether that number is right is decided further
  // down. An "=" left in the body therefore stands before other characters and is misplaced.
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') {
    ++pad;
  }
  const std::string_view body = text.substr(0, text.size() - pad);
  for (char c : body) {
    if (c == '=') {
      return std::unexpected(EncodingError::invalid_padding);
    }
    if ((*radix.reverse)[static_cast<unsigned char>(c)] == kNotInAlphabet) {
      return std::unexpected(EncodingError::invalid_character);
    }
  }
  const std::size_t r = body.size() % Group;
  if (!valid_partial<Bits>(r)) {
    return std::unexpected(EncodingError::invalid_length);
  }
  // Exactly the missing characters of the last group are expected, and none when it is full or
  // padding is omitted. Thus "====" is refused: its body is empty, so the expected count is 0, not
  // 4.
  const std::size_t expected_pad = padding == Padding::include && r != 0 ? Group - r : 0;
  if (pad != expected_pad) {
    return std::unexpected(EncodingError::invalid_padding);
  }
  // The spare low bits of the last character must be zero, or several texts would decode to the
  // same bytes. "Zg==" has 12 bits, so 4 are spare; "g" is 32 and passes, while "Zh==" ends in 33,
  // whose low bits are 0001, and is refused. A nonzero count also means the body is not empty,
  // which makes back() valid.
  const unsigned unused = static_cast<unsigned>((body.size() * Bits) % 8);
  if (unused != 0) {
    const std::uint8_t last = (*radix.reverse)[static_cast<unsigned char>(body.back())];
    if ((last & ((1U << unused) - 1)) != 0) {
      return std::unexpected(EncodingError::non_canonical);
    }
  }
  out.reserve(body.size() * Bits / 8);
  std::uint32_t acc = 0;
  unsigned held = 0;
  for (char c : body) {
    acc = (acc << Bits) | (*radix.reverse)[static_cast<unsigned char>(c)];
    held += Bits;
    // At most one byte completes per character, since a character carries fewer than 8 bits. Bits
    // still held after the loop are the zeros checked above and are dropped.
    if (held >= 8) {
      held -= 8;
      put(out, static_cast<std::uint8_t>(acc >> held));
      acc &= (1U << held) - 1;
    }
  }
  return {};
}

template <typename Sink>
void hex_encode_into(std::span<const std::uint8_t> bytes, Sink& out) {
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    put(out, kLowerHex[b >> 4]);
    put(out, kLowerHex[b & 0x0F]);
  }
}

template <typename Sink>
std::expected<void, EncodingError> hex_decode_into(std::string_view text, HexCase accept,
                                                   Sink& out) {
  // Checking the whole text first keeps the -1 of hex_digit_value out of the shift below. It also
  // means that a bad character is reported ahead of an odd length.
  for (char c : text) {
    if (hex_digit_value(c, accept) < 0) {
      return std::unexpected(EncodingError::invalid_character);
    }
  }
  if (text.size() % 2 != 0) {
    return std::unexpected(EncodingError::invalid_length);
  }
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
    put(out, static_cast<std::uint8_t>(hex_digit_value(text[i], accept) << 4 |
                                       hex_digit_value(text[i + 1], accept)));
  }
  return {};
}

template <typename Sink>
std::expected<void, EncodingError> z85_encode_into(std::span<const std::uint8_t> bytes,
                                                   Sink& out) {
  // Z85 has no padding, so only whole groups of four bytes can be encoded; the refusal comes
  // before anything is written.
  if (bytes.size() % 4 != 0) {
    return std::unexpected(EncodingError::invalid_length);
  }
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // Reads the group as a big-endian number, with the casts widening each byte before its shift.
    std::uint32_t value = static_cast<std::uint32_t>(bytes[i]) << 24 |
                          static_cast<std::uint32_t>(bytes[i + 1]) << 16 |
                          static_cast<std::uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3];
    char group[5];
    // Remainders come out lowest digit first, so the group is filled from the end. The bytes 00 00
    // 00 56 are 86 = 1 * 85 + 1 and give "00011".
    for (int k = 4; k >= 0; --k) {
      group[k] = kZ85Alphabet[value % 85];
      value /= 85;
    }
    for (char c : group) {
      put(out, c);
    }
  }
  return {};
}

template <typename Sink>
std::expected<void, EncodingError> z85_decode_into(std::string_view text, Sink& out) {
  for (char c : text) {
    if (kZ85Reverse[static_cast<unsigned char>(c)] == kNotInAlphabet) {
      return std::unexpected(EncodingError::invalid_character);
    }
  }
  if (text.size() % 5 != 0) {
    return std::unexpected(EncodingError::invalid_length);
  }
  // Bytes already put before a refused group are dropped by the caller with the whole result.
  out.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    // Needs 64 bits: "#####" stands for 85^5 - 1 = 4437053124, which would wrap in 32 bits and
    // slip past the range test below.
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      value = value * 85 + kZ85Reverse[static_cast<unsigned char>(text[i + k])];
    }
    // Five characters can express up to 85^5 - 1; only values that fit 32 bits are encodings.
    if (value > 0xFFFFFFFFULL) {
      return std::unexpected(EncodingError::non_canonical);
    }
    put(out, static_cast<std::uint8_t>(value >> 24));
    put(out, static_cast<std::uint8_t>(value >> 16));
    put(out, static_cast<std::uint8_t>(value >> 8));
    put(out, static_cast<std::uint8_t>(value));
  }
  return {};
}

// Tests ASCII ranges directly, so the answer does not vary with the locale as std::isalnum's may,
// and bytes of multi-byte characters are never taken for letters.
bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void put_percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0x0F]);
}

// Runs a decoder into a fresh vector.
template <typename Decode>
std::expected<std::vector<std::uint8_t>, EncodingError> to_vector(Decode&& decode) {
  std::vector<std::uint8_t> out;
  // On failure the partly filled vector is discarded, so the caller receives either the full
  // result or the error alone.
  if (auto done = decode(out); !done) {
    return std::unexpected(done.error());
  }
  return out;
}

// Runs a decoder into a secret buffer; a failed decode leaves nothing behind.
template <typename Decode>
std::expected<void, EncodingError> to_secret(SecretBuffer& out, Decode&& decode) {
  // The decoders append, so old contents would otherwise stay in front of the new bytes. The text
  // being decoded must not be a view into `out`, as it is read only after this.
  out.clear();
  auto done = decode(out);
  if (!done) {
    out.clear();
  }
  return done;
}

}  // namespace

// Gives -1 for anything that is not an accepted digit; callers must test for it before using the
// value in arithmetic. Lowercase is accepted in both modes.
int hex_digit_value(char c, HexCase accept) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (accept == HexCase::either && c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// `length` counts characters, not bytes: the hex of a 32-byte digest needs 64. Empty text passes
// when `length` is 0.
bool is_hex_text(std::string_view text, std::size_t length, HexCase accept) noexcept {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [accept](char c) { return hex_digit_value(c, accept) >= 0; });
}

std::string_view to_string(EncodingError error) noexcept {
  switch (error) {
    case EncodingError::invalid_length:
      return "invalid length";
    case EncodingError::invalid_character:
      return "invalid character";
    case EncodingError::invalid_padding:
      return "invalid padding";
    case EncodingError::non_canonical:
      return "non-canonical encoding";
  }
  return "invalid encoding";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  radix_encode(kBase64, bytes, Padding::include, out);
  return out;
}

// Replaces the contents of `out`. The bytes must not lie inside it, since it is emptied before
// they are read.
void base64_encode(std::span<const std::uint8_t> bytes, SecretString& out) {
  out.clear();
  radix_encode(kBase64, bytes, Padding::include, out);
}

std::expected<std::vector<std::uint8_t>, EncodingError> base64_decode(std::string_view text) {
  return to_vector([&](auto& out) { return radix_decode(kBase64, text, Padding::include, out); });
}

std::expected<void, EncodingError> base64_decode(std::string_view text, SecretBuffer& out) {
  return to_secret(out,
                   [&](auto& o) { return radix_decode(kBase64, text, Padding::include, o); });
}

// Unlike base64_encode this omits padding, and the matching decoder refuses text that carries any
// "=".
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  radix_encode(kBase64Url, bytes, Padding::omit, out);
  return out;
}

void base64url_encode(std::span<const std::uint8_t> bytes, SecretString& out) {
  out.clear();
  radix_encode(kBase64Url, bytes, Padding::omit, out);
}

std::expected<std::vector<std::uint8_t>, EncodingError> base64url_decode(std::string_view text) {
  return to_vector([&](auto& out) { return radix_decode(kBase64Url, text, Padding::omit, out); });
}

std::expected<void, EncodingError> base64url_decode(std::string_view text, SecretBuffer& out) {
  return to_secret(out,
                   [&](auto& o) { return radix_decode(kBase64Url, text, Padding::omit, o); });
}

std::string base32_encode(std::span<const std::uint8_t> bytes, Padding padding) {
  std::string out;
  radix_encode(kBase32, bytes, padding, out);
  return out;
}

void base32_encode(std::span<const std::uint8_t> bytes, SecretString& out, Padding padding) {
  out.clear();
  radix_encode(kBase32, bytes, padding, out);
}

std::expected<std::vector<std::uint8_t>, EncodingError> base32_decode(std::string_view text,
                                                                      Padding padding) {
  return to_vector([&](auto& out) { return radix_decode(kBase32, text, padding, out); });
}

std::expected<void, EncodingError> base32_decode(std::string_view text, SecretBuffer& out,
                                                 Padding padding) {
  return to_secret(out, [&](auto& o) { return radix_decode(kBase32, text, padding, o); });
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  hex_encode_into(bytes, out);
  return out;
}

void hex_encode(std::span<const std::uint8_t> bytes, SecretString& out) {
  out.clear();
  hex_encode_into(bytes, out);
}

std::expected<std::vector<std::uint8_t>, EncodingError> hex_decode(std::string_view text,
                                                                   HexCase accept) {
  return to_vector([&](auto& out) { return hex_decode_into(text, accept, out); });
}

std::expected<void, EncodingError> hex_decode(std::string_view text, SecretBuffer& out,
                                              HexCase accept) {
  return to_secret(out, [&](auto& o) { return hex_decode_into(text, accept, o); });
}

std::expected<std::string, EncodingError> z85_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  if (auto done = z85_encode_into(bytes, out); !done) {
    return std::unexpected(done.error());
  }
  return out;
}

std::expected<void, EncodingError> z85_encode(std::span<const std::uint8_t> bytes,
                                              SecretString& out) {
  // The length is checked before any character is written, so a refusal leaves `out` empty.
  out.clear();
  return z85_encode_into(bytes, out);
}

std::expected<std::vector<std::uint8_t>, EncodingError> z85_decode(std::string_view text) {
  return to_vector([&](auto& out) { return z85_decode_into(text, out); });
}

std::expected<void, EncodingError> z85_decode(std::string_view text, SecretBuffer& out) {
  return to_secret(out, [&](auto& o) { return z85_decode_into(text, o); });
}

std::string percent_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // These are the unreserved characters of RFC 3986. All else is escaped byte by byte, so a
    // space becomes "%20", "/" becomes "%2F" and a two-byte UTF-8 character becomes two escapes.
    // Apply it to single components, not to a whole URL, whose separators would be escaped too.
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      put_percent(out, c);
    }
  }
  return out;
}

std::string form_urlencode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The form rules differ from percent_encode_component: "*" stays, "~" becomes "%7E" and a
    // space becomes "+". A literal "+" turns into "%2B", which keeps it distinct from a space.
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      put_percent(out, c);
    }
  }
  return out;
}

// Keeps the order of the pairs and any repeated names. An empty value still gets its "=", as in
// "a=", and an empty list gives an empty text. Separators are added after escaping, so a "&" or
// "=" inside a name or value cannot be mistaken for one.
std::string form_urlencode(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) {
      out.push_back('&');
    }
    first = false;
    out += form_urlencode_component(name);
    out.push_back('=');
    out += form_urlencode_component(value);
  }
  return out;
}

std::string percent_decode_lenient(std::string_view text) {
  auto hex = [](char c) { return hex_digit_value(c, HexCase::either); };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound ensures that both digits exist, so a cut-off escape such as "%4" at the end is
    // copied as it stands, as is "%zz".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      // Together with the loop's own step this passes the whole escape, so decoded output is not
      // read again: "%2541" gives "%41", not "A". A "+" is left alone, so this does not undo form
      // encoding, and the result may hold any byte, including zero or invalid UTF-8.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace zelk::common
