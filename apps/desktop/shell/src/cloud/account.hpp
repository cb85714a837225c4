// The account requests of the web UI's account screen: the profile and its locale, two-factor
// set-up, confirmation and removal, the device list and the removal of one device, the password
// reset, and the sign-up. Each sends one request with `send_json` and reads the reply into its
// record; the records are handed to the page as the compact JSON of their declarations, so keys
// the reader skipped never reach it.
//
// The calls block for at most the client's time-out: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/client.hpp"
#include "zelk/common/json_record.hpp"

namespace zelk::desktop::cloud {

inline constexpr std::string_view kMePath = "/v1/me";
inline constexpr std::string_view kTotpSetupPath = "/v1/auth/2fa/setup";
inline constexpr std::string_view kTotpConfirmPath = "/v1/auth/2fa/confirm";
inline constexpr std::string_view kTotpDisablePath = "/v1/auth/2fa/disable";
inline constexpr std::string_view kDevicesPath = "/v1/devices";
inline constexpr std::string_view kForgotPasswordPath = "/v1/auth/password/forgot";
inline constexpr std::string_view kResetPasswordPath = "/v1/auth/password/reset";
inline constexpr std::string_view kSignupPath = "/v1/auth/signup";

// The code on which the account commands repair the daemon's session once and try again.
inline constexpr std::string_view kDaemonSessionMissing = "workspace.daemon_session_missing";

namespace account_fields {
inline constexpr unsigned kOptional = common::json::Defaulted | common::json::Nullable;
}

struct User {
  std::string id;
  std::string email;
  bool email_verified = false;
  bool totp_enabled = false;
  std::string created_at;
  std::optional<std::string> last_login_at;
  std::optional<std::string> locale;

  static constexpr std::string_view json_name = "User";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    using account_fields::kOptional;
    return std::tuple{json::field("id", &User::id),
                      json::field("email", &User::email),
                      json::field("email_verified", &User::email_verified),
                      json::field("totp_enabled", &User::totp_enabled),
                      json::field("created_at", &User::created_at),
                      json::field("last_login_at", &User::last_login_at, kOptional),
                      json::field("locale", &User::locale, kOptional)};
  }
};

struct Plan {
  std::string id;
  std::string name;
  std::int64_t profiles = 0;
  std::int64_t seats = 0;
  std::vector<std::string> features;  // missing: empty; null refused

  static constexpr std::string_view json_name = "Plan";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("id", &Plan::id), json::field("name", &Plan::name),
                      json::field("profiles", &Plan::profiles), json::field("seats", &Plan::seats),
                      json::field("features", &Plan::features, json::Defaulted)};
  }
};

struct Workspace {
  std::string id;
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> status;
  std::optional<Plan> plan;
  std::optional<std::int64_t> seats;
  std::optional<std::int64_t> seats_extra;
  std::optional<std::string> period_end;
  std::optional<std::string> grace_until;
  std::optional<std::string> created_at;

  static constexpr std::string_view json_name = "Workspace";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    using account_fields::kOptional;
    return std::tuple{json::field("id", &Workspace::id),
                      json::field("name", &Workspace::name),
                      json::field("role", &Workspace::role, kOptional),
                      json::field("status", &Workspace::status, kOptional),
                      json::field("plan", &Workspace::plan, kOptional),
                      json::field("seats", &Workspace::seats, kOptional),
                      json::field("seats_extra", &Workspace::seats_extra, kOptional),
                      json::field("period_end", &Workspace::period_end, kOptional),
                      json::field("grace_until", &Workspace::grace_until, kOptional),
                      json::field("created_at", &Workspace::created_at, kOptional)};
  }
};

struct MeReply {
  User user;
  std::vector<Workspace> workspaces;  // missing: empty; null refused
  Device device;
  std::int64_t recovery_codes_left = 0;  // missing: 0; null refused

  static constexpr std::string_view json_name = "MeReply";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("user", &MeReply::user),
                      json::field("workspaces", &MeReply::workspaces, json::Optional),
                      json::field("device", &MeReply::device),
                      json::field("recovery_codes_left", &MeReply::recovery_codes_left, json::Defaulted)};
  }
};

// The shared secret and its otpauth address; neither is logged or kept.
struct TotpSetupReply {
  common::SecretString secret;
  common::SecretString otpauth_url;

  static constexpr std::string_view json_name = "TotpSetupReply";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("secret", &TotpSetupReply::secret),
                      json::field("otpauth_url", &TotpSetupReply::otpauth_url)};
  }
};

struct DeviceListReply {
  std::vector<Device> devices;
  std::int64_t max_devices = 0;

  static constexpr std::string_view json_name = "DeviceListReply";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("devices", &DeviceListReply::devices),
                      json::field("max_devices", &DeviceListReply::max_devices)};
  }
};

// The confirmation's reply: an object only.
struct TotpConfirmReply {
  bool enabled = false;
  std::vector<common::SecretString> recovery_codes;  // missing: empty; null refused

  static constexpr std::string_view json_name = "TotpConfirmReply";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr bool json_array_form = false;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("enabled", &TotpConfirmReply::enabled),
                      json::field("recovery_codes", &TotpConfirmReply::recovery_codes, json::Optional)};
  }
};

struct SignupReply {
  std::string user_id;
  bool verify_required = false;  // missing: false; null refused

  static constexpr std::string_view json_name = "SignupReply";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("user_id", &SignupReply::user_id),
                      json::field("verify_required", &SignupReply::verify_required, json::Defaulted)};
  }
};

// --- the paths and bodies -------------------------------------------------------------------------

// Form encoding, byte by byte: letters, digits and "*-._" kept, a space as "+", every other byte
// as "%XX" in upper case.
std::string form_encode(std::string_view text);
// "/v1/devices/" and the encoded id, or the refusal of an id that is not a device id (26 of A-Z
// and 2-7). An empty id, "." or ".." would name the collection or a parent once a client or a
// proxy removed dot segments, so a DELETE would land on another resource.
std::expected<std::string, CommandError> device_path(std::string_view device_id);

// The sign-up body: the e-mail address trimmed of Unicode White_Space, the password and the
// verification token exactly as given, and this computer's registration record.
common::SecretString signup_body(std::string_view email, std::string_view password, std::string_view turnstile_token,
                                 const DeviceRegistration& device);

// --- the requests ---------------------------------------------------------------------------------

std::expected<MeReply, CommandError> get_me(const CloudClient& client, const common::SecretString& access_token);
// PATCH /v1/me with {"locale": text or null}; the reply must read as a `User`.
std::expected<void, CommandError> set_locale(const CloudClient& client, const common::SecretString& access_token,
                                             const std::optional<std::string>& locale);
std::expected<TotpSetupReply, CommandError> totp_setup(const CloudClient& client,
                                                       const common::SecretString& access_token);
std::expected<TotpConfirmReply, CommandError> confirm_totp(const CloudClient& client,
                                                           const common::SecretString& access_token,
                                                           std::string_view code);
std::expected<void, CommandError> disable_totp(const CloudClient& client, const common::SecretString& access_token,
                                               std::string_view password, std::string_view totp);
std::expected<DeviceListReply, CommandError> list_devices(const CloudClient& client, const common::SecretString& bearer);
// Refuses an id that is not a device id before anything is sent.
std::expected<void, CommandError> remove_device(const CloudClient& client, const common::SecretString& bearer,
                                                std::string_view device_id);
std::expected<void, CommandError> forgot_password(const CloudClient& client, std::string_view email);
std::expected<void, CommandError> reset_password(const CloudClient& client, std::string_view email,
                                                 std::string_view code, std::string_view new_password);
std::expected<SignupReply, CommandError> signup(const CloudClient& client, const common::SecretString& body);

}  // namespace zelk::desktop::cloud
