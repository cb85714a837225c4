/*
 * Reads and writes native grants as JSON and picks single claims out of access tokens. The claim
 * readers share `token_payload`, which cuts out the token's second part, decodes it and parses it;
 * each reader then applies its own rules for a missing or mistyped claim. The other parts of the
 * token are not examined, so a result says what the token states and nothing about its signature.
 * The codec at the end maps audience names to the enum.
 */
#include "cloud/native_grant.hpp"

#include <array>

#include "zelk/common/encoding.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::cloud {
namespace {

// How many dot-separated parts a token must have. `second_of_any` takes "a.b", "a.b.c" and
// "a.b.c.d" alike and reads "b"; `exactly_three` accepts just the middle one.
enum class PartRule { second_of_any, exactly_three };

// The payload's JSON value, or none when the token, the payload or its JSON is refused.
std::optional<common::json::Value> token_payload(std::string_view token, PartRule rule) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  std::string_view payload;
  if (rule == PartRule::exactly_three) {
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  }
  // For "a.b.c" the dots are at 1 and 3, giving `substr(2, 1)`, "b". Without a second dot the
  // payload runs to the end of the token.
  payload = second == std::string_view::npos ? token.substr(first + 1) : token.substr(first + 1, second - first - 1);
  if (payload.empty()) return std::nullopt;
  // Restricts the payload to the base64url alphabet before decoding, so padding with "=" and the
  // standard alphabet's "+" and "/" are refused.
  for (char c : payload)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return std::nullopt;
  common::SecretBuffer bytes;
  if (!common::base64url_decode(payload, bytes)) return std::nullopt;
  // Later members win, as a claim given twice counts by its last occurrence.
  auto value = common::json::read_value(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), {}, false);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// Any value other than `daemon` yields the shell text, so a new audience needs a branch of its own
// here.
std::string_view audience_text(NativeAudience audience) noexcept {
  return audience == NativeAudience::daemon ? kDaemonAudience : kShellAudience;
}

common::json::Result<NativeGrant> NativeGrant::deserialize(common::json::Reader& reader) {
  NativeGrant grant;
  if (auto res = common::json::Codec<NativeGrant>::read(reader, grant); !res) return std::unexpected(res.error());
  return grant;
}

void NativeGrant::serialize(common::json::Writer& writer) const { common::json::write_value(writer, *this); }

// The text is copied out before the writer's buffer is wiped, and the wipe covers the full
// capacity rather than the text's length. Reserving 16 KiB first avoids regrowth while writing a
// grant within that size; each regrowth would leave an older copy of the secrets outside the wiped
// buffer.
common::SecretString NativeGrant::to_json() const {
  common::json::Writer writer;
  writer.buffer().reserve(16 * 1024);
  serialize(writer);
  common::SecretString out(writer.text());
  common::secure_zero(writer.buffer().data(), writer.buffer().capacity());
  return out;
}

common::json::Result<NativeGrant> read_native_grant(std::string_view text) {
  return common::json::read_document<NativeGrant>(text);
}

// A claim that is missing or not a string gives none; an empty string is returned as it is.
std::optional<std::string> access_token_claim(std::string_view token, std::string_view claim) {
  auto payload = token_payload(token, PartRule::second_of_any);
  if (!payload || !payload->is_object()) return std::nullopt;
  auto it = payload->find(std::string(claim));
  if (it == payload->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Keeps "no workspace" apart from "unusable". A missing or null "ws", or a payload that is not an
// object, is `absent`; an unreadable token, an empty string or a value of another type, such as 5,
// is `invalid`.
WorkspaceClaim access_token_workspace(std::string_view token) {
  auto payload = token_payload(token, PartRule::exactly_three);
  if (!payload) return {WorkspaceClaim::Kind::invalid, {}};
  if (!payload->is_object()) return {WorkspaceClaim::Kind::absent, {}};
  auto it = payload->find("ws");
  if (it == payload->end() || it->is_null()) return {WorkspaceClaim::Kind::absent, {}};
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) return {WorkspaceClaim::Kind::invalid, {}};
  return {WorkspaceClaim::Kind::present, it->get<std::string>()};
}

std::optional<std::int64_t> access_token_expiry(std::string_view token) {
  auto payload = token_payload(token, PartRule::exactly_three);
  if (!payload || !payload->is_object()) return std::nullopt;
  auto it = payload->find("exp");
  if (it == payload->end()) return std::nullopt;
  // `is_number_integer` is true for unsigned values as well, so the second test leaves the
  // negative ones to this branch. Unsigned values are range-checked below, where 2^63 and above
  // give none instead of wrapping negative; a fraction such as 1.5 also gives none.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

bool is_uuid_text(std::string_view text) noexcept { return common::is_canonical_uuid_text(text); }

}  // namespace zelk::desktop::cloud

namespace zelk::common::json {

// `index` has two layers: empty means no variant name could be read from the next token, while a
// filled one holds either the position or the reader's error. The position is cast straight to the
// enum, so `EnumNames` must list the names in enum order.
Result<void> Codec<desktop::cloud::NativeAudience>::read(Reader& r, desktop::cloud::NativeAudience& out) {
  const auto& names = EnumNames<desktop::cloud::NativeAudience>::names;
  auto index = detail::read_variant_name(r, std::span<const std::string_view>(names.data(), names.size()),
                                         "enum NativeAudience");
  if (!index) {
    if (r.peek() == Token::End) return std::unexpected(r.error(ErrorKind::Syntax, "EOF while parsing a value"));
    r.describe_next();
    return std::unexpected(r.error(ErrorKind::Syntax, "expected value"));
  }
  if (!*index) return std::unexpected(index->error());
  out = static_cast<desktop::cloud::NativeAudience>(**index);
  return {};
}

}  // namespace zelk::common::json
