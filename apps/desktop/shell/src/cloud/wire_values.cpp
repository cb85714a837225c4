/*
 * Texts are accepted or refused here by size, alphabet, decoding or regular expression, with the
 * cheap tests placed first. The pattern tests share one process-wide cache of compiled
 * expressions, guarded by a mutex; where they run inside a `noexcept` test, an exception becomes a
 * refusal. The JSON readers at the end go through `read_member` to the codec of the member type,
 * which calls these same tests through its rule, so a format is defined in one place for both
 * uses.
 */
#include "cloud/wire_values.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <re2/re2.h>

#include "zelk/common/encoding.hpp"
#include "zelk/common/time_format.hpp"
#include "zelk/common/utf8.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::cloud {
namespace {

constexpr std::string_view kEmailPattern =
    "(?i)\\A[a-z0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[a-z0-9!#$%&'*+/=?^_`{|}~-]+)*@"
    "(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\z";
// The alphabet leaves out I, O, 0 and 1, and there is no case folding: "ABCDE-23456" matches,
// "abcde-23456" does not.
constexpr std::string_view kUserCodePattern =
    "\\A[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{5}-[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{5}\\z";
// This fixes the shape alone, with exactly three fraction digits and a capital Z; whether the
// numbers form a real time is left to `parse_rfc3339`.
constexpr std::string_view kTimestampPattern =
    "\\A[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\\z";
constexpr std::string_view kControlOrFormat = "[\\p{Cc}\\p{Cf}]";

// RE2 spells the text anchors \A and \z as the Perl dialect does; its (?i) folds by Unicode
// simple case folding, so K and the Kelvin sign match alike.
const re2::RE2& compiled(std::string_view pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<re2::RE2>, std::less<>> cache;
  // The lock covers both lookup and insertion, so two threads cannot compile the same pattern
  // twice. The reference returned outlives the lock because entries are never erased and each
  // expression sits behind its own pointer; matching on a const RE2 needs no lock.
  std::lock_guard lock(mutex);
  auto it = cache.find(pattern);
  if (it == cache.end()) {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    // An abort is not an exception, so the `catch (...)` blocks of the callers cannot turn a
    // broken pattern into a quiet refusal.
    if (!re->ok()) {
      std::fputs("native wire pattern\n", stderr);
      std::abort();
    }
    it = cache.emplace(std::string(pattern), std::move(re)).first;
  }
  return *it->second;
}

bool decodes_to_32(std::string_view text, bool url) {
  common::SecretBuffer out;
  auto res = url ? common::base64url_decode(text, out) : common::base64_decode(text, out);
  // The length test is needed besides the decoding: 44 base64 characters can hold 31, 32 or 33
  // bytes depending on the padding.
  return res.has_value() && out.size() == 32;
}

}  // namespace

bool wire_pattern_matches(std::string_view text, std::string_view pattern) {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), compiled(pattern));
}

bool is_wire_uuid(std::string_view text) noexcept { return common::is_uuid_v4_text(text); }

bool is_base32_id(std::string_view text) noexcept {
  if (text.size() != 26) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

bool is_wire_public_key(std::string_view text) noexcept {
  // 32 bytes make ten groups of three and two left over, so eleven groups of four characters, 44
  // with one "=".
  return text.size() == 44 && decodes_to_32(text, false);
}

// Without the padding the same 32 bytes take 10 * 4 + 3 = 43 characters.
bool is_wire_key32(std::string_view text) noexcept { return text.size() == 43 && decodes_to_32(text, true); }

bool is_access_token_text(std::string_view text) noexcept {
  // A UTF-8 character takes at most four bytes, so anything over 32768 bytes is refused before its
  // characters are counted.
  if (text.empty() || text.size() > 8192 * 4) return false;
  const auto n = common::count_scalar_values(text);
  return n >= 1 && n <= 8192;
}

bool is_wire_timestamp_text(std::string_view text) noexcept {
  // The fixed size also keeps the `substr` below, which stands outside the `try`, within range.
  if (text.size() != 24) return false;
  try {
    if (!wire_pattern_matches(text, kTimestampPattern)) return false;
  } catch (...) {
    return false;
  }
  // A leap second is refused even where the date-time reader admits one.
  if (text.substr(17, 2) == "60") return false;
  // The seconds sit at offset 17, after ten characters of date, the "T" and six of "hh:mm:".
  return common::parse_rfc3339(text).has_value();
}

bool is_printable_text_view(std::string_view text) noexcept {
  const auto n = common::count_scalar_values(text);
  // The limit counts characters, so 120 four-byte ones (480 bytes) pass. Refusing empty text here
  // keeps `text.size() - 1` below from wrapping around.
  if (n < 1 || n > 120 || !common::is_valid_utf8(text)) return false;
  const auto first = common::decode_utf8_step(text);
  if (common::is_white_space(first.value)) return false;
  // The last character: step back over continuation bytes.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  // For the bytes 61 C3 A9, `start` goes from 2 (A9, a continuation byte) to 1 (C3) and the last
  // character is decoded whole. White space is thus refused at either end but not, by this test,
  // in between.
  if (common::is_white_space(common::decode_utf8_step(text.substr(start)).value)) return false;
  try {
    // A partial match is wanted: one control or format character anywhere, such as a zero-width
    // space, refuses the text.
    return !re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), compiled(kControlOrFormat));
  } catch (...) {
    return false;
  }
}

bool is_wire_email(std::string_view text) noexcept {
  if (common::count_scalar_values(text) > 254) return false;
  try {
    return wire_pattern_matches(text, kEmailPattern);
  } catch (...) {
    return false;
  }
}

bool is_user_code(std::string_view text) noexcept {
  try {
    return wire_pattern_matches(text, kUserCodePattern);
  } catch (...) {
    return false;
  }
}

bool is_hw_hash(std::string_view text) noexcept { return common::is_hex_text(text, 64, common::HexCase::lower); }

bool is_app_version_text(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

std::optional<common::SecretString> is_wire_timestamp(common::SecretString text) {
  // The parameter is owned, so an accepted text is moved into the result instead of leaving a
  // second copy behind.
  if (is_wire_timestamp_text(text.view())) return text;
  text.clear();
  return std::nullopt;
}

std::optional<common::SecretString> is_printable_text(common::SecretString text) {
  if (is_printable_text_view(text.view())) return text;
  text.clear();
  return std::nullopt;
}

namespace {
template <class T>
common::json::Result<T> read_member(common::json::Reader& reader) {
  T out;
  // The codec empties `out` before it reports an error, so no refused text remains in it on this
  // path.
  if (auto res = common::json::Codec<T>::read(reader, out); !res) return std::unexpected(res.error());
  return out;
}
}  // namespace

common::json::Result<WireUuid> deserialize_wire_uuid(common::json::Reader& r) { return read_member<WireUuid>(r); }
common::json::Result<Base32Id> deserialize_base32_id(common::json::Reader& r) { return read_member<Base32Id>(r); }
common::json::Result<WirePublicKey> deserialize_wire_public_key(common::json::Reader& r) {
  return read_member<WirePublicKey>(r);
}
common::json::Result<WireKey32> deserialize_wire_key32(common::json::Reader& r) { return read_member<WireKey32>(r); }
common::json::Result<WireTimestamp> deserialize_wire_timestamp(common::json::Reader& r) {
  return read_member<WireTimestamp>(r);
}
common::json::Result<WireEmail> deserialize_wire_email(common::json::Reader& r) { return read_member<WireEmail>(r); }
common::json::Result<UserCode> deserialize_user_code(common::json::Reader& r) { return read_member<UserCode>(r); }

}  // namespace zelk::desktop::cloud
