/*
 * Decides whether key records, pages, contexts and key texts are acceptable, and writes records
 * and contexts as JSON. Small text rules feed the larger ones: a record's validity check applies
 * them to its members, the page check applies that to every item, and the match against a local
 * credential starts from it. Times are compared as parsed instants for order and lifetime, but as
 * raw text when two records must share the same terms.
 */
#include "automation_keys/records.hpp"

#include <algorithm>

#include "automation_keys/key_material.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/common/time_format.hpp"
#include "zelk/common/utf8.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::automation_keys {
namespace {

std::optional<common::UtcInstant> instant(std::string_view text) {
  auto parsed = common::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

bool is_lower_uuid(std::string_view text) noexcept {
  return common::is_uuid_shaped_text(text, common::HexCase::lower);
}

bool is_device_id(std::string_view text) noexcept {
  return text.size() == 26 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

// The limit of 100 counts code points, not bytes: 100 two-byte letters take 200 bytes and pass.
// UTF-8 is checked first because the decoding loop steps through the text by each decoded length.
bool valid_key_name(std::string_view text) noexcept {
  if (!common::is_valid_utf8(text)) return false;
  std::size_t count = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const auto step = common::decode_utf8_step(rest);
    // Refuses the control characters below U+0020 and from U+007F to U+009F.
    if (step.value < 0x20 || (step.value >= 0x7F && step.value <= 0x9F)) return false;
    ++count;
    rest.remove_prefix(step.length);
  }
  if (count < 1 || count > 100) return false;
  // A name of white space alone fails; white space around other text is accepted and not removed.
  if (common::trim_white_space(text).empty()) return false;
  return free_of_key_material(text);
}

// Accepts one to six different scopes in any order. The size test comes first, so the pairwise
// search makes at most 15 comparisons.
bool valid_scopes(std::span<const Scope> scopes) noexcept {
  if (scopes.empty() || scopes.size() > 6) return false;
  for (std::size_t i = 0; i < scopes.size(); ++i)
    for (std::size_t j = i + 1; j < scopes.size(); ++j)
      if (scopes[i] == scopes[j]) return false;
  return true;
}

bool valid_timestamp(std::string_view text) noexcept {
  // Only the upper-case "Z" form of UTC passes; a text ending in "+00:00" is refused although it
  // names the same instant.
  if (text.empty() || text.size() > 40 || text.back() != 'Z') return false;
  return common::parse_rfc3339(text).has_value();
}

bool valid_secret_part(std::string_view text) noexcept {
  if (text.size() != SECRET_PART_LENGTH) return false;
  // The decoder refuses every form but the canonical one (no padding, unused bits zero), so a
  // text it decodes to 32 bytes is the encoding of those bytes.
  common::SecretBuffer decoded;
  return common::base64url_decode(text, decoded) && decoded.size() == 32;
}

// Peels the text from the front, and each `starts_with` makes the following cut valid. The secret
// part has a fixed length, so nothing can trail it.
bool valid_key_text(std::string_view text, std::string_view key_id) noexcept {
  if (!is_lower_uuid(key_id) || !text.starts_with(KEY_TEXT_PREFIX)) return false;
  std::string_view rest = text.substr(KEY_TEXT_PREFIX.size());
  if (!rest.starts_with(key_id)) return false;
  rest.remove_prefix(key_id.size());
  if (!rest.starts_with('_')) return false;
  return valid_secret_part(rest.substr(1));
}

bool KeyMetadata::free_of_key_material(std::optional<std::string_view> key) const noexcept {
  namespace ak = automation_keys;
  // The `ak` alias is needed because this member hides the free function of the same name. Scopes,
  // role and status are enumerations and cannot carry text.
  for (std::string_view text : {std::string_view(id), std::string_view(workspace_id), std::string_view(delegated_user_id),
                                std::string_view(device_id), std::string_view(name), std::string_view(created_at),
                                std::string_view(expires_at)})
    if (!ak::free_of_key_material(text, key)) return false;
  if (last_used_at && !ak::free_of_key_material(*last_used_at, key)) return false;
  if (revoked_at && !ak::free_of_key_material(*revoked_at, key)) return false;
  return true;
}

bool KeyMetadata::is_valid() const noexcept {
  if (!free_of_key_material()) return false;
  // A revocation time is present exactly when the status is revoked: an active record with one
  // fails, and so does a revoked record without one.
  if (revoked_at.has_value() != (status == KeyStatus::revoked)) return false;
  if (!is_lower_uuid(id) || !is_lower_uuid(workspace_id) || !is_lower_uuid(delegated_user_id)) return false;
  if (!valid_key_name(name) || !valid_scopes(scopes)) return false;
  if (!is_device_id(device_id)) return false;
  if (!valid_timestamp(created_at) || !valid_timestamp(expires_at)) return false;
  if (last_used_at && !valid_timestamp(*last_used_at)) return false;
  if (revoked_at && !valid_timestamp(*revoked_at)) return false;
  const auto created = instant(created_at);
  const auto expires = instant(expires_at);
  // The expiry must be strictly later than the creation; equal instants fail.
  return created && expires && *expires > *created;
}

// Texts are compared, not instants: "10:00:00Z" and "10:00:00.0Z" in otherwise equal times differ
// here. The name is left out, since a rename changes it.
bool KeyMetadata::same_terms(const KeyMetadata& other) const noexcept {
  return created_at == other.created_at && expires_at == other.expires_at && role_ceiling == other.role_ceiling;
}

bool Context::is_valid() const noexcept {
  if (!is_lower_uuid(user_id) || !is_lower_uuid(workspace_id) || !is_device_id(device_id)) return false;
  // 32 bytes fill 11 groups of four characters, so 44 with padding. The decoded size is still
  // tested, because 44 characters can also hold 31 or 33 bytes.
  if (device_sign_pub.size() != 44) return false;
  // Canonical padded base64 only: the decoder refuses any other form of the same bytes.
  auto decoded = common::base64_decode(device_sign_pub);
  return decoded && decoded->size() == 32;
}

bool valid_page(const KeyPage& page, std::string_view workspace_id) noexcept {
  if (page.items.size() > PAGE_MAX_ITEMS) return false;
  if (page.next_cursor) {
    const auto& cursor = *page.next_cursor;
    if (cursor.empty() || cursor.size() > CURSOR_MAX_BYTES || !free_of_key_material(cursor)) return false;
  }
  return std::all_of(page.items.begin(), page.items.end(),
                     [&](const KeyMetadata& item) { return item.is_valid() && item.workspace_id == workspace_id; });
}

bool check_record(const CredentialTerms& credential, const KeyMetadata& record) noexcept {
  if (!credential.expected || !record.is_valid()) return false;
  if (!record.free_of_key_material(credential.key_text)) return false;
  const auto created = instant(record.created_at);
  const auto expires = instant(record.expires_at);
  // Equal fractions make the difference a whole number of seconds. With a lifetime of 3600, a key
  // created at 10:00:00.5 must expire at 11:00:00.5; 11:00:00.6 fails.
  if (!created || !expires || expires->nanoseconds != created->nanoseconds ||
      expires->unix_seconds - created->unix_seconds != static_cast<std::int64_t>(credential.lifetime_seconds))
    return false;
  const Context& expected = *credential.expected;
  if (record.id != credential.key_id || record.workspace_id != expected.workspace_id ||
      record.delegated_user_id != expected.user_id || record.device_id != expected.device_id)
    return false;
  // Order does not matter. `is_valid` has refused duplicates in the record, so equal sizes plus
  // every scope found means both sets are the same.
  if (record.scopes.size() != credential.scopes.size()) return false;
  for (Scope scope : record.scopes)
    if (std::find(credential.scopes.begin(), credential.scopes.end(), scope) == credential.scopes.end()) return false;
  // The result's record takes precedence over the file's, and only one is compared. With neither
  // known yet, the checks above are enough.
  if (credential.result_key) return record.same_terms(*credential.result_key);
  if (credential.file_key) return record.same_terms(*credential.file_key);
  return true;
}

std::string write_key(const KeyMetadata& key) { return common::json::write_document(key); }
std::string write_context(const Context& context) { return common::json::write_document(context); }

}  // namespace zelk::desktop::automation_keys
