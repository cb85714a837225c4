// The records a browser sign-in session carries beside its grant, and the small readers around
// them: the device the grants were issued for (`NativeTargetDevice`), the refresh and logout
// requests of the shell grant with the exact bodies kept for resending them (`NativeRotation`,
// `NativeRevocation`), the daemon's workspace member (`PeerWorkspace`) and the UUID-or-null
// reader. Readers are strict and validate every member; writers put out what a record holds,
// compact and in a fixed key order. Texts are held in wiped storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cloud/native_grant.hpp"
#include "cloud/wire_values.hpp"
#include "zelk/common/json_record.hpp"

namespace zelk::desktop::cloud {

enum class NativePlatform { windows, linux };

// The flag that travels with the key-agreement key: missing means false, null is refused, and it
// is written (as true) only when set.
struct KxGuard {
  bool set = false;
  [[nodiscard]] bool has_value() const noexcept { return set; }
  friend bool operator==(const KxGuard&, const KxGuard&) = default;
};

struct NativeTargetDevice {
  Base32Id device_id;
  WirePublicKey sign_pub;
  WirePublicKey kx_pub;
  HwHash hw_hash;
  NativePlatform platform = NativePlatform::linux;
  AppVersionText app_version;
  KxGuard kx_guard;

  static constexpr std::string_view json_name = "NativeTargetDevice";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("device_id", &NativeTargetDevice::device_id),
                      json::field("sign_pub", &NativeTargetDevice::sign_pub),
                      json::field("kx_pub", &NativeTargetDevice::kx_pub),
                      json::field("hw_hash", &NativeTargetDevice::hw_hash),
                      json::field("platform", &NativeTargetDevice::platform),
                      json::field("app_version", &NativeTargetDevice::app_version),
                      json::field("kx_guard", &NativeTargetDevice::kx_guard, json::Defaulted | json::SkipIfNone)};
  }

  [[nodiscard]] NativeTargetDevice copy() const;
  // Appends `member_name` and the device object to the object being written.
  void serialize(std::string_view member_name, common::json::Writer& writer) const;
  static common::json::Result<NativeTargetDevice> deserialize(common::json::Reader& reader);
};

// The body of the shell grant's refresh (last member `rotation_id`) or logout (`logout_id`).
template <class Tag>
struct NativeGrantRequest {
  WireUuid grant_id;
  NativeAudience audience = NativeAudience::shell;
  WireUuid install_id;
  Base32Id device_id;
  WireKey32 refresh;
  WireUuid last_id;

  static constexpr std::string_view json_name = Tag::name;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("grant_id", &NativeGrantRequest::grant_id),
                      json::field("audience", &NativeGrantRequest::audience),
                      json::field("install_id", &NativeGrantRequest::install_id),
                      json::field("device_id", &NativeGrantRequest::device_id),
                      json::field("refresh", &NativeGrantRequest::refresh),
                      json::field(Tag::last_key, &NativeGrantRequest::last_id)};
  }

  [[nodiscard]] NativeGrantRequest copy() const {
    return NativeGrantRequest{grant_id.copy(), audience, install_id.copy(), device_id.copy(), refresh.copy(),
                              last_id.copy()};
  }
  // Appends the request object.
  void serialize(common::json::Writer& writer) const { common::json::write_value(writer, *this); }
  // The request as its body text, in wiped storage.
  [[nodiscard]] common::SecretString body() const;
  static common::json::Result<NativeGrantRequest> deserialize(common::json::Reader& reader) {
    NativeGrantRequest out;
    if (auto res = common::json::Codec<NativeGrantRequest>::read(reader, out); !res) return std::unexpected(res.error());
    return out;
  }
  // True only when serialising the request again gives exactly `body`, byte for byte.
  [[nodiscard]] bool matches_body(std::string_view body) const;
};

struct RefreshRequestTag {
  static constexpr std::string_view name = "NativeRefreshRequest";
  static constexpr std::string_view last_key = "rotation_id";
};
struct LogoutRequestTag {
  static constexpr std::string_view name = "NativeLogoutRequest";
  static constexpr std::string_view last_key = "logout_id";
};
using NativeRefreshRequest = NativeGrantRequest<RefreshRequestTag>;
using NativeLogoutRequest = NativeGrantRequest<LogoutRequestTag>;

struct NativeRotation {
  NativeRefreshRequest request;
  AnyText body;
  std::int64_t started_at_s = 0;

  static constexpr std::string_view json_name = "NativeRotation";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("request", &NativeRotation::request), json::field("body", &NativeRotation::body),
                      json::field("started_at_s", &NativeRotation::started_at_s)};
  }
  // None for null.
  static common::json::Result<std::optional<NativeRotation>> deserialize(common::json::Reader& reader);
};

struct NativeRevocation {
  NativeLogoutRequest request;
  AnyText body;

  static constexpr std::string_view json_name = "NativeRevocation";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("request", &NativeRevocation::request), json::field("body", &NativeRevocation::body)};
  }
  // Appends the member "revocation": null when none is pending.
  static void serialize(const std::optional<NativeRevocation>& revocation, common::json::Writer& writer);
  static common::json::Result<std::optional<NativeRevocation>> deserialize(common::json::Reader& reader);
};

struct PeerWorkspace {
  WireUuid id;
  static constexpr std::string_view json_name = "PeerWorkspace";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() { return std::tuple{common::json::field("id", &PeerWorkspace::id)}; }
  static common::json::Result<std::optional<PeerWorkspace>> deserialize(common::json::Reader& reader);
};

// Null gives none; otherwise a string that is a lowercase UUID version 4.
common::json::Result<std::optional<WireUuid>> deserialize_optional_uuid(common::json::Reader& reader);

// A member that reads as `deserialize_optional_uuid` does (usable as a record field).
struct OptionalUuid {
  std::optional<WireUuid> value;
  [[nodiscard]] bool has_value() const noexcept { return value.has_value(); }
};

}  // namespace zelk::desktop::cloud

namespace zelk::common::json {

template <>
struct EnumNames<desktop::cloud::NativePlatform> {
  static constexpr std::string_view name = "NativePlatform";
  static constexpr std::array<std::string_view, 2> names = {"windows", "linux"};
};

template <>
struct Codec<desktop::cloud::KxGuard> {
  static constexpr std::string_view expected = "a boolean";
  static Result<void> read(Reader& r, desktop::cloud::KxGuard& out) { return Codec<bool>::read(r, out.set); }
  static void write(Writer& w, const desktop::cloud::KxGuard&) { w.boolean(true); }
};

template <>
struct Codec<desktop::cloud::OptionalUuid> {
  static constexpr std::string_view expected = "a string";
  static Result<void> read(Reader& r, desktop::cloud::OptionalUuid& out) {
    auto v = desktop::cloud::deserialize_optional_uuid(r);
    if (!v) return std::unexpected(v.error());
    out.value = std::move(*v);
    return {};
  }
  static void write(Writer& w, const desktop::cloud::OptionalUuid& v) {
    if (v.value) w.string(v.value->view());
    else w.null();
  }
};

}  // namespace zelk::common::json

namespace zelk::desktop::cloud {

template <class Tag>
common::SecretString NativeGrantRequest<Tag>::body() const {
  common::json::Writer writer;
  writer.buffer().reserve(1024);
  serialize(writer);
  common::SecretString out(writer.text());
  common::secure_zero(writer.buffer().data(), writer.buffer().capacity());
  return out;
}

template <class Tag>
bool NativeGrantRequest<Tag>::matches_body(std::string_view stored) const {
  try {
    common::SecretString again = body();
    return again == stored;
  } catch (...) {
    return false;
  }
}

}  // namespace zelk::desktop::cloud
