// The records in which automation keys travel between the daemon, the credential files and the
// web UI, and the rules every one of them must pass before the program shows, stores or acts on
// it: the key record `KeyMetadata` with its enumerations, the daemon's one-key reply and page of
// keys, the automation context that binds keys to a user, a workspace and a device, the text form
// of a key, and the match of a key record against the local credential it belongs to.
//
// Everything here is a pure function over values in memory. A rule answers true or false and
// never says which member failed, nor puts a member's text anywhere (it could carry a key).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/common/json.hpp"
#include "zelk/common/json_record.hpp"

namespace zelk::desktop::automation_keys {

enum class Scope { status_read, profiles_read, proxies_read, profiles_run, profiles_stop, profiles_cdp };
enum class RoleCeiling { owner, manager, operator_, starter };
enum class KeyStatus { active, expired, revoked };

}  // namespace zelk::desktop::automation_keys

namespace zelk::common::json {
template <>
struct EnumNames<desktop::automation_keys::Scope> {
  static constexpr std::string_view name = "Scope";
  static constexpr std::array<std::string_view, 6> names{"status:read",  "profiles:read", "proxies:read",
                                                         "profiles:run", "profiles:stop", "profiles:cdp"};
};
template <>
struct EnumNames<desktop::automation_keys::RoleCeiling> {
  static constexpr std::string_view name = "RoleCeiling";
  static constexpr std::array<std::string_view, 4> names{"owner", "manager", "operator", "starter"};
};
template <>
struct EnumNames<desktop::automation_keys::KeyStatus> {
  static constexpr std::string_view name = "KeyStatus";
  static constexpr std::array<std::string_view, 3> names{"active", "expired", "revoked"};
};
}  // namespace zelk::common::json

namespace zelk::desktop::automation_keys {

// The daemon's record of one key; the twelve members in their wire order.
struct KeyMetadata {
  std::string id;
  std::string workspace_id;
  std::string delegated_user_id;
  std::string device_id;
  std::string name;
  std::vector<Scope> scopes;
  RoleCeiling role_ceiling = RoleCeiling::owner;
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> last_used_at;
  std::optional<std::string> revoked_at;
  KeyStatus status = KeyStatus::active;

  // Every text member free of key material (with `key`: of that key too).
  bool free_of_key_material(std::optional<std::string_view> key = std::nullopt) const noexcept;
  bool is_valid() const noexcept;
  // The same creation and expiry texts, byte for byte, and the same role ceiling.
  bool same_terms(const KeyMetadata& other) const noexcept;

  bool operator==(const KeyMetadata&) const = default;

  static constexpr std::string_view json_name = "KeyMetadata";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("id", &KeyMetadata::id),
                      json::field("workspace_id", &KeyMetadata::workspace_id),
                      json::field("delegated_user_id", &KeyMetadata::delegated_user_id),
                      json::field("device_id", &KeyMetadata::device_id),
                      json::field("name", &KeyMetadata::name),
                      json::field("scopes", &KeyMetadata::scopes),
                      json::field("role_ceiling", &KeyMetadata::role_ceiling),
                      json::field("created_at", &KeyMetadata::created_at),
                      json::field("expires_at", &KeyMetadata::expires_at),
                      json::field("last_used_at", &KeyMetadata::last_used_at, json::Nullable),
                      json::field("revoked_at", &KeyMetadata::revoked_at, json::Nullable),
                      json::field("status", &KeyMetadata::status)};
  }
};

// The daemon's reply about one key.
struct KeyReply {
  KeyMetadata key;
  static constexpr std::string_view json_name = "KeyReply";
  static constexpr auto json_fields() { return std::tuple{common::json::field("key", &KeyReply::key)}; }
};

// One page of the daemon's key list, in the daemon's order.
struct KeyPage {
  std::vector<KeyMetadata> items;
  std::optional<std::string> next_cursor;  // an absent member reads as none
  static constexpr std::string_view json_name = "KeyPage";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("items", &KeyPage::items),
                      json::field("next_cursor", &KeyPage::next_cursor, json::Optional | json::Nullable)};
  }
};

inline constexpr std::size_t PAGE_MAX_ITEMS = 50;
inline constexpr std::size_t CURSOR_MAX_BYTES = 4096;

// The automation context of the signed-in identity: who a key acts for, where and from which
// device. Two contexts are equal when all four members are equal byte for byte.
struct Context {
  std::string user_id;
  std::string workspace_id;
  std::string device_id;
  std::string device_sign_pub;

  bool is_valid() const noexcept;
  bool operator==(const Context&) const = default;

  static constexpr std::string_view json_name = "Context";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("user_id", &Context::user_id), json::field("workspace_id", &Context::workspace_id),
                      json::field("device_id", &Context::device_id),
                      json::field("device_sign_pub", &Context::device_sign_pub)};
  }
};

// What a key record is matched against: the terms a local credential asked for and the key
// records already known for it (the credential file's own, and the result file's once read).
struct CredentialTerms {
  std::string_view key_id;
  std::string_view key_text;
  const Context* expected = nullptr;
  std::span<const Scope> scopes;
  std::uint32_t lifetime_seconds = 0;
  const KeyMetadata* file_key = nullptr;
  const KeyMetadata* result_key = nullptr;
};

// --- rules ---
bool is_lower_uuid(std::string_view text) noexcept;
// 26 characters of the upper-case base32 alphabet.
bool is_device_id(std::string_view text) noexcept;
bool valid_key_name(std::string_view text) noexcept;
bool valid_scopes(std::span<const Scope> scopes) noexcept;
bool valid_timestamp(std::string_view text) noexcept;
// The rest of a key text after the prefix, the key id and "_".
bool valid_secret_part(std::string_view text) noexcept;
// The whole key text for `key_id`: prefix, that id, "_", a valid secret part.
bool valid_key_text(std::string_view text, std::string_view key_id) noexcept;
// The page rules: at most 50 items, a cursor of 1 to 4096 bytes free of the key prefix, every
// item valid and of `workspace_id`.
bool valid_page(const KeyPage& page, std::string_view workspace_id) noexcept;
// Whether `record` is the key the credential describes.
bool check_record(const CredentialTerms& credential, const KeyMetadata& record) noexcept;

// --- strict readers (exactly one JSON value, surrounded by white space at most) ---
template <class T>
std::optional<T> read_strict(std::string_view bytes) {
  auto read = common::json::read_document<T>(bytes);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The compact writers give the members in their declared order and an absent time as null.
std::string write_key(const KeyMetadata& key);
std::string write_context(const Context& context);

}  // namespace zelk::desktop::automation_keys
