/*
 * Holds the record side of the credential store: it checks a credential record, hands out the
 * terms a key record is matched against, and turns both record types into JSON and back. The
 * readers only parse, so a caller must still apply `is_valid` with the id taken from the file
 * name, or the matching check for a result. `terms` points into the record it is called on, which
 * must therefore outlive what it returns.
 */
#include "automation_keys/credential_files.hpp"

#include "zelk/common/json_write.hpp"

namespace zelk::desktop::automation_keys {
namespace {

namespace json = common::json;

void append(common::SecretBuffer& out, std::string_view text) { out.append(common::byte_view(text)); }

}  // namespace

bool CredentialFile::is_valid(std::string_view key_id) const noexcept {
  if (schema != CREDENTIAL_SCHEMA) return false;
  // The id inside has to equal the id the file was found under, so a credential file stored under
  // another key's name is refused.
  if (!is_lower_uuid(key_id) || create.id != key_id) return false;
  if (!expected.is_valid()) return false;
  if (!valid_key_name(create.name) || !valid_scopes(create.scopes)) return false;
  if (create.lifetime_seconds < MIN_LIFETIME_SECONDS || create.lifetime_seconds > MAX_LIFETIME_SECONDS) return false;
  if (!valid_key_text(create.credential.view(), key_id)) return false;
  // Phase and key go together: a pending record that already has a key is refused, and so is a
  // ready one without a key or with one that does not match the terms.
  switch (phase) {
    case Phase::pending:
      return !key.has_value();
    case Phase::ready:
      return key.has_value() && check_record(terms(), *key);
  }
  return false;
}

CredentialTerms CredentialFile::terms(const KeyMetadata* result_key) const noexcept {
  return CredentialTerms{create.id,
                         create.credential.view(),
                         &expected,
                         create.scopes,
                         create.lifetime_seconds,
                         key ? &*key : nullptr,
                         result_key};
}

// Copies field by field because the key text is duplicated through its own `copy`. A field added
// to either struct must be added here too, or the copy silently keeps its default.
CredentialFile CredentialFile::copy() const {
  CredentialFile out;
  out.schema = schema;
  out.expected = expected;
  out.create.id = create.id;
  out.create.credential = create.credential.copy();
  out.create.name = create.name;
  out.create.scopes = create.scopes;
  out.create.lifetime_seconds = create.lifetime_seconds;
  out.phase = phase;
  out.key = key;
  return out;
}

common::SecretBuffer write_credential_file(const CredentialFile& file) {
  // Written piece by piece into wiped storage, so the key text never sits in a plain string.
  common::SecretBuffer out;
  out.reserve(1024 + file.create.name.size() * 6 + (file.key ? file.key->name.size() * 6 : 0));
  append(out, "{\"schema\":");
  json::append_escaped(out, file.schema);
  append(out, ",\"expected\":");
  append(out, write_context(file.expected));
  append(out, ",\"create\":{\"id\":");
  json::append_escaped(out, file.create.id);
  append(out, ",\"credential\":");
  json::append_escaped(out, file.create.credential.view());
  append(out, ",\"name\":");
  json::append_escaped(out, file.create.name);
  append(out, ",\"scopes\":");
  append(out, json::write_document(file.create.scopes));
  append(out, ",\"lifetime_seconds\":");
  append(out, std::to_string(file.create.lifetime_seconds));
  append(out, "},\"phase\":");
  // These spellings have to stay equal to the `EnumNames` entries for `Phase`.
  append(out, file.phase == Phase::pending ? "\"pending\"" : "\"ready\"");
  append(out, ",\"key\":");
  append(out, file.key ? write_key(*file.key) : std::string("null"));
  append(out, "}");
  return out;
}

std::string write_credential_result(const CredentialResult& result) { return json::write_document(result); }

std::optional<CredentialFile> read_credential_file_bytes(std::span<const std::uint8_t> bytes) {
  auto read = json::read_document<CredentialFile>(bytes);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<CredentialResult> read_credential_result_bytes(std::span<const std::uint8_t> bytes) {
  auto read = json::read_document<CredentialResult>(bytes);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace zelk::desktop::automation_keys
