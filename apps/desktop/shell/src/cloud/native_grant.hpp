// The grant of a browser sign-in (`NativeGrant`) with its audience, account and workspace parts,
// the install fence of a stored session (`NativeAuthFence`), their strict readers and compact
// writers, and the readers of claims from an access token's payload (read without checking its
// signature). One grant reader serves the cloud's replies and the session file alike. Every
// text member lives in wiped storage, so a grant that is released, or a read that fails halfway,
// leaves no copy of its tokens behind. This module neither sends nor stores anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/wire_values.hpp"
#include "zelk/common/json_record.hpp"

namespace zelk::desktop::cloud {

enum class NativeAudience { shell, daemon };
inline constexpr std::string_view kShellAudience = "zelk-shell";
inline constexpr std::string_view kDaemonAudience = "zelk-daemon";
std::string_view audience_text(NativeAudience audience) noexcept;

struct NativeAccountRef {
  WireUuid id;
  WireEmail email;
  static constexpr std::string_view json_name = "NativeAccountRef";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("id", &NativeAccountRef::id), json::field("email", &NativeAccountRef::email)};
  }
};

struct NativeWorkspaceRef {
  WireUuid id;
  PrintableText name;
  static constexpr std::string_view json_name = "NativeWorkspaceRef";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("id", &NativeWorkspaceRef::id), json::field("name", &NativeWorkspaceRef::name)};
  }
};

struct NativeAuthFence {
  WireUuid install_id;
  WireUuid authority_epoch;
  static constexpr std::string_view json_name = "NativeAuthFence";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("install_id", &NativeAuthFence::install_id),
                      json::field("authority_epoch", &NativeAuthFence::authority_epoch)};
  }
};

struct NativeGrant {
  WireUuid grant_id;
  NativeAudience audience = NativeAudience::shell;
  NativeAccountRef account;
  NativeWorkspaceRef workspace;
  WireUuid install_id;
  Base32Id device_id;
  WirePublicKey sign_pub;
  AccessTokenText access;
  WireKey32 refresh;
  WireTimestamp access_expires_at;
  WireTimestamp refresh_expires_at;

  static constexpr std::string_view json_name = "NativeGrant";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("grant_id", &NativeGrant::grant_id),
                      json::field("audience", &NativeGrant::audience),
                      json::field("account", &NativeGrant::account),
                      json::field("workspace", &NativeGrant::workspace),
                      json::field("install_id", &NativeGrant::install_id),
                      json::field("device_id", &NativeGrant::device_id),
                      json::field("sign_pub", &NativeGrant::sign_pub),
                      json::field("access", &NativeGrant::access),
                      json::field("refresh", &NativeGrant::refresh),
                      json::field("access_expires_at", &NativeGrant::access_expires_at),
                      json::field("refresh_expires_at", &NativeGrant::refresh_expires_at)};
  }

  // Reads one grant value (object or array form) at the reader's position.
  static common::json::Result<NativeGrant> deserialize(common::json::Reader& reader);
  // Appends the grant as one compact object. The caller wipes the text when done.
  void serialize(common::json::Writer& writer) const;
  // The grant as one compact document, in wiped storage.
  [[nodiscard]] common::SecretString to_json() const;
};

// Reads a whole document holding one grant.
common::json::Result<NativeGrant> read_native_grant(std::string_view text);

// Claims read from an access token's payload, without checking its signature. They never fail:
// a malformed token, payload or claim comes back as none (or, for the workspace, as invalid).
std::optional<std::string> access_token_claim(std::string_view token, std::string_view claim);

struct WorkspaceClaim {
  enum class Kind { present, absent, invalid };
  Kind kind = Kind::absent;
  std::string id;  // only when present
};
WorkspaceClaim access_token_workspace(std::string_view token);
std::optional<std::int64_t> access_token_expiry(std::string_view token);

// A lowercase hyphenated UUID of version 1 to 5 with the RFC 4122 variant.
bool is_uuid_text(std::string_view text) noexcept;

}  // namespace zelk::desktop::cloud

namespace zelk::common::json {

template <>
struct EnumNames<desktop::cloud::NativeAudience> {
  static constexpr std::string_view name = "NativeAudience";
  static constexpr std::array<std::string_view, 2> names = {desktop::cloud::kShellAudience,
                                                             desktop::cloud::kDaemonAudience};
};

// The audience reads from its exact text or from a one-key object {text: null}; any other kind
// of value is a syntax error, as the wire form has no other spelling of it.
template <>
struct Codec<desktop::cloud::NativeAudience> {
  static constexpr std::string_view expected = "NativeAudience";
  static Result<void> read(Reader& r, desktop::cloud::NativeAudience& out);
  static void write(Writer& w, desktop::cloud::NativeAudience v) { w.string(desktop::cloud::audience_text(v)); }
};

}  // namespace zelk::common::json
