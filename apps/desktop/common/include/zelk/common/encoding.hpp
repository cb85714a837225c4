// Binary-to-text encodings: base64 (standard, padded), base64url (unpadded), RFC 4648 base32,
// lowercase hex, Z85 (ZeroMQ RFC 32), URL component percent-encoding and
// application/x-www-form-urlencoded pairs. Decoders are strict: a text is accepted only in its
// one canonical form, so re-encoding the decoded bytes gives back the same text.
// Overloads taking SecretString/SecretBuffer never place the data in a plain string or vector.
// This module only converts; it must not log, and it knows nothing of what the bytes mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/common/secret.hpp"

namespace zelk::common {

enum class EncodingError {
  invalid_length,     // the text (or, for Z85 encoding, the input) has a length the format refuses
  invalid_character,  // a byte outside the alphabet, including white space and the wrong case
  invalid_padding,    // padding missing, extra, misplaced, or present where the form has none
  non_canonical,      // unused trailing bits are not zero, or a Z85 group exceeds 32 bits
};

std::string_view to_string(EncodingError error) noexcept;

enum class Padding { include, omit };
enum class HexCase { lower, either };

// The value (0 to 15) of one hex digit, or -1 for any other byte; upper-case digits count only
// with HexCase::either.
int hex_digit_value(char c, HexCase accept) noexcept;
// Exactly `length` hex digits (digests, commit ids, event ids).
bool is_hex_text(std::string_view text, std::size_t length, HexCase accept) noexcept;

// Decoders writing into a SecretBuffer replace its contents on success and leave it empty (wiped)
// on failure. Encoders writing into a SecretString replace its contents.

// Standard alphabet (A–Z a–z 0–9 + /) with "=" padding to a multiple of 4.
std::string base64_encode(std::span<const std::uint8_t> bytes);
void base64_encode(std::span<const std::uint8_t> bytes, SecretString& out);
std::expected<std::vector<std::uint8_t>, EncodingError> base64_decode(std::string_view text);
std::expected<void, EncodingError> base64_decode(std::string_view text, SecretBuffer& out);

// URL-safe alphabet (A–Z a–z 0–9 - _) without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
void base64url_encode(std::span<const std::uint8_t> bytes, SecretString& out);
std::expected<std::vector<std::uint8_t>, EncodingError> base64url_decode(std::string_view text);
std::expected<void, EncodingError> base64url_decode(std::string_view text, SecretBuffer& out);

// RFC 4648 base32, upper-case alphabet A–Z 2–7. With Padding::include the text is padded with "="
// to a multiple of 8; decoding with Padding::include requires exactly that padding, with
// Padding::omit it refuses any "=".
std::string base32_encode(std::span<const std::uint8_t> bytes, Padding padding = Padding::include);
void base32_encode(std::span<const std::uint8_t> bytes, SecretString& out,
                   Padding padding = Padding::include);
std::expected<std::vector<std::uint8_t>, EncodingError> base32_decode(
    std::string_view text, Padding padding = Padding::include);
std::expected<void, EncodingError> base32_decode(std::string_view text, SecretBuffer& out,
                                                 Padding padding = Padding::include);

// Lowercase hex. Decoding accepts only lowercase digits unless HexCase::either is given.
std::string hex_encode(std::span<const std::uint8_t> bytes);
void hex_encode(std::span<const std::uint8_t> bytes, SecretString& out);
std::expected<std::vector<std::uint8_t>, EncodingError> hex_decode(std::string_view text,
                                                                   HexCase accept = HexCase::lower);
std::expected<void, EncodingError> hex_decode(std::string_view text, SecretBuffer& out,
                                              HexCase accept = HexCase::lower);

// Z85: 4 bytes become 5 characters. The input of encoding must be a multiple of 4 bytes, the text
// of decoding a multiple of 5 characters.
std::expected<std::string, EncodingError> z85_encode(std::span<const std::uint8_t> bytes);
std::expected<void, EncodingError> z85_encode(std::span<const std::uint8_t> bytes,
                                              SecretString& out);
std::expected<std::vector<std::uint8_t>, EncodingError> z85_decode(std::string_view text);
std::expected<void, EncodingError> z85_decode(std::string_view text, SecretBuffer& out);

// One URL component (path segment, query name or value): the RFC 3986 unreserved characters
// (A–Z a–z 0–9 - . _ ~) are kept, every other byte becomes "%" and two upper-case hex digits.
std::string percent_encode_component(std::string_view text);
// Decodes every "%XX" (either case of hex) and keeps anything else, including a "%" that starts
// no valid escape, as it is; "+" is not a space here.
std::string percent_decode_lenient(std::string_view text);

// application/x-www-form-urlencoded: A–Z a–z 0–9 * - . _ kept, space as "+", every other byte as
// "%" and two upper-case hex digits.
std::string form_urlencode_component(std::string_view text);
// The pairs in their order, each as name "=" value, joined by "&". No pairs give "".
std::string form_urlencode(std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace zelk::common
