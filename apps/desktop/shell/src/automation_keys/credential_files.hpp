// The two small files the local credential store keeps for every key this computer creates: the
// credential file (the creation's terms and the full key text) and the result file (the daemon's
// record of the provisioned key and a digest of the credential file it belongs to). Their records,
// compact writers, strict readers and the validity rules the store applies to every such file it
// reads or publishes. The credential file holds a secret: its bytes and the key text live in
// wiped buffers only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "automation_keys/records.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::automation_keys {

inline constexpr std::string_view CREDENTIAL_SCHEMA = "zelk-api-key/v1";
inline constexpr std::string_view RESULT_SCHEMA = "zelk-api-key-result/v1";
inline constexpr std::uint32_t MIN_LIFETIME_SECONDS = 60;
inline constexpr std::uint32_t MAX_LIFETIME_SECONDS = 31'536'000;

enum class Phase { pending, ready };

}  // namespace zelk::desktop::automation_keys

namespace zelk::common::json {
template <>
struct EnumNames<desktop::automation_keys::Phase> {
  static constexpr std::string_view name = "Phase";
  static constexpr std::array<std::string_view, 2> names{"pending", "ready"};
};
}  // namespace zelk::common::json

namespace zelk::desktop::automation_keys {

// The creation's parameters and the key text.
struct Create {
  std::string id;
  common::SecretString credential;
  std::string name;
  std::vector<Scope> scopes;
  std::uint32_t lifetime_seconds = 0;

  static constexpr std::string_view json_name = "Create";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("id", &Create::id), json::field("credential", &Create::credential),
                      json::field("name", &Create::name), json::field("scopes", &Create::scopes),
                      json::field("lifetime_seconds", &Create::lifetime_seconds)};
  }
};

struct CredentialFile {
  std::string schema;
  Context expected;
  Create create;
  Phase phase = Phase::pending;
  std::optional<KeyMetadata> key;  // written as null while pending

  // Every rule for a file found under `key_id`.
  bool is_valid(std::string_view key_id) const noexcept;
  // The terms a key record is matched against; `result_key` is the result file's record, if any.
  CredentialTerms terms(const KeyMetadata* result_key = nullptr) const noexcept;
  CredentialFile copy() const;

  static constexpr std::string_view json_name = "CredentialFile";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("schema", &CredentialFile::schema), json::field("expected", &CredentialFile::expected),
                      json::field("create", &CredentialFile::create), json::field("phase", &CredentialFile::phase),
                      json::field("key", &CredentialFile::key, json::Nullable)};
  }
};

struct CredentialResult {
  std::string schema;
  std::string credential_file_sha256;
  KeyMetadata key;

  static constexpr std::string_view json_name = "CredentialResult";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("schema", &CredentialResult::schema),
                      json::field("credential_file_sha256", &CredentialResult::credential_file_sha256),
                      json::field("key", &CredentialResult::key)};
  }
};

// Compact JSON: no white space, fields in declared order, no trailing newline.
common::SecretBuffer write_credential_file(const CredentialFile& file);
std::string write_credential_result(const CredentialResult& result);

// Strict readers; none on any failure (the store reports every one alike).
std::optional<CredentialFile> read_credential_file_bytes(std::span<const std::uint8_t> bytes);
std::optional<CredentialResult> read_credential_result_bytes(std::span<const std::uint8_t> bytes);

}  // namespace zelk::desktop::automation_keys
