// The cloud operations of a browser sign-in transaction under "zelk-native-auth/v2": create,
// poll, redeem, cancel (legacy and current reply) and the daemon grant. Each builds its request
// body, signs it for the right device and install, sends it through `send_native`, reads its
// reply record strictly and matches it against the request and this device. A reply that fails
// any check is wiped and refused; nothing here logs, waits or retries.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/native.hpp"

namespace zelk::desktop::cloud {

inline constexpr std::string_view kNativeProtocol = "zelk-native-auth/v2";

enum class NativeClientKind { desktop, cli };

struct NativeCreateRequest {
  std::string request_id;
  std::string install_id;
  NativeClientKind client = NativeClientKind::desktop;
  NativeTargetDevice device;
  std::string device_name;
  std::optional<std::string> expected_account_id;

  // {"protocol", "request_id", "install_id", "client", "device", "device_name",
  // "expected_account_id"} with null for no expected account.
  [[nodiscard]] common::SecretString body() const;
};

// The poll, redeem and cancel requests share their first four members; the last one (none,
// `redemption_id`, `cancel_id`) is also the idempotency key.
struct NativePollRequest {
  std::string transaction_id;
  std::string install_id;
  std::string device_id;
  common::SecretString transaction_code;
  [[nodiscard]] common::SecretString body() const;
};

struct NativeRedeemRequest {
  std::string transaction_id;
  std::string install_id;
  std::string device_id;
  common::SecretString transaction_code;
  std::string redemption_id;
  [[nodiscard]] common::SecretString body() const;
};

struct NativeCancelRequest {
  std::string transaction_id;
  std::string install_id;
  std::string device_id;
  common::SecretString transaction_code;
  std::string cancel_id;
  [[nodiscard]] common::SecretString body() const;
};

namespace rules {
struct Protocol { static bool accepts(std::string_view t) noexcept { return t == kNativeProtocol; } };
struct Active { static bool accepts(std::string_view t) noexcept { return t == "active"; } };
struct Cancelled { static bool accepts(std::string_view t) noexcept { return t == "cancelled"; } };
}  // namespace rules

struct NativeCreateReplyV2 {
  WireUuid transaction_id;
  WireKey32 transaction_code;
  WireTimestamp expires_at;
  UserCode user_code;
  static constexpr std::string_view json_name = "NativeCreateReplyV2";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("transaction_id", &NativeCreateReplyV2::transaction_id),
                      json::field("transaction_code", &NativeCreateReplyV2::transaction_code),
                      json::field("expires_at", &NativeCreateReplyV2::expires_at),
                      json::field("user_code", &NativeCreateReplyV2::user_code)};
  }
};

enum class TransactionStatus { Pending, Approved, Denied, Cancelled, Expired, Redeemed, Unknown };
TransactionStatus transaction_status(std::string_view text) noexcept;

struct NativePollReplyV2 {
  std::string status;
  OptionalUuid transaction_id;
  static constexpr std::string_view json_name = "NativePollReplyV2";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("status", &NativePollReplyV2::status),
                      json::field("transaction_id", &NativePollReplyV2::transaction_id, json::Defaulted)};
  }
  [[nodiscard]] TransactionStatus state() const noexcept { return transaction_status(status); }
};

struct NativeRedeemReplyV2 {
  WireText<rules::Protocol> protocol;
  WireUuid transaction_id;
  WireUuid redemption_id;
  WireText<rules::Active> status;
  NativeGrant grant;
  static constexpr std::string_view json_name = "NativeRedeemReplyV2";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("protocol", &NativeRedeemReplyV2::protocol),
                      json::field("transaction_id", &NativeRedeemReplyV2::transaction_id),
                      json::field("redemption_id", &NativeRedeemReplyV2::redemption_id),
                      json::field("status", &NativeRedeemReplyV2::status),
                      json::field("grant", &NativeRedeemReplyV2::grant)};
  }
};

struct NativeCancelReply {
  WireUuid transaction_id;
  WireText<rules::Cancelled> status;
  static constexpr std::string_view json_name = "NativeCancelReply";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("transaction_id", &NativeCancelReply::transaction_id),
                      json::field("status", &NativeCancelReply::status)};
  }
};

struct NativeCancelReplyV2 {
  OptionalUuid transaction_id;
  static constexpr std::string_view json_name = "NativeCancelReplyV2";
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    return std::tuple{common::json::field("transaction_id", &NativeCancelReplyV2::transaction_id,
                                          common::json::Defaulted)};
  }
};

struct NativeDaemonGrantReply {
  WireUuid op_id;
  NativeGrant grant;
  static constexpr std::string_view json_name = "NativeDaemonGrantReply";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("op_id", &NativeDaemonGrantReply::op_id),
                      json::field("grant", &NativeDaemonGrantReply::grant)};
  }
};

std::expected<NativeCreateReplyV2, NativeCallError> native_create(const CloudClient& client,
                                                                  const DeviceKeys& keys,
                                                                  const NativeCreateRequest& request);
std::expected<NativePollReplyV2, NativeCallError> native_poll(const CloudClient& client,
                                                              const DeviceKeys& keys,
                                                              const NativePollRequest& request);
std::expected<NativeRedeemReplyV2, NativeCallError> native_redeem(const CloudClient& client,
                                                                  const DeviceKeys& keys,
                                                                  const NativeRedeemRequest& request);
std::expected<void, NativeCallError> native_cancel(const CloudClient& client, const DeviceKeys& keys,
                                                   const NativeCancelRequest& request);
std::expected<void, NativeCallError> native_cancel_v2(const CloudClient& client, const DeviceKeys& keys,
                                                      const NativeCancelRequest& request);
std::expected<NativeDaemonGrantReply, NativeCallError> native_daemon_grant(
    const CloudClient& client, const DeviceKeys& keys, std::string_view op_id,
    const common::SecretString& access_token, std::string_view device_id, std::string_view install_id);

}  // namespace zelk::desktop::cloud

namespace zelk::common::json {
template <>
struct EnumNames<desktop::cloud::NativeClientKind> {
  static constexpr std::string_view name = "NativeClientKind";
  static constexpr std::array<std::string_view, 2> names = {"desktop", "cli"};
};
}  // namespace zelk::common::json
