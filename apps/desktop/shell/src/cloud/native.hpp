// Signed requests to the cloud's native sign-in API (paths under /v1/auth/native/): the
// operation table with its paths and success statuses, the device proof header over the exact
// body bytes (pure Ed25519 over an eight-line text), the caps on request and reply bodies, the
// strict JSON check of replies, the error envelope with its code-to-status table, the failure
// classification `NativeCallError`, and the grant refresh as the first operation built on them.
// It keeps no state, logs nothing and never retries; `retry_after_s` is passed on to callers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cloud/client.hpp"
#include "cloud/native_grant.hpp"
#include "cloud/native_records.hpp"
#include "device/files.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::cloud {

enum class NativeOp { transactions, poll, redeem, cancel, refresh, logout, daemon_grant };

std::string_view native_path(NativeOp op) noexcept;
bool is_success_status(NativeOp op, std::uint16_t status) noexcept;

inline constexpr std::size_t kNativeBodyCap = 16'384;
inline constexpr std::string_view kProofHeader = "x-zelk-device-proof";
inline constexpr std::string_view kProofContext = "zelk-native-auth-request/v1";

// The cloud's native error codes in their fixed order, each allowed under one status only.
enum class NativeErrorCode {
  invalid_request, invalid_proof, unauthorized, not_found, denied, cancelled, expired, used, committed, busy,
  account_changed, idempotency_conflict, slow_down, rate_limited, unavailable, unsupported, key_conflict,
  kx_conflict, device_limit, workspace_suspended, workspace_lapsed,
};
std::string_view to_string(NativeErrorCode code) noexcept;
std::uint16_t status_of(NativeErrorCode code) noexcept;
std::optional<NativeErrorCode> parse_native_error_code(std::string_view text) noexcept;

struct NativeCloudError {
  NativeErrorCode code = NativeErrorCode::invalid_request;
  std::uint16_t status = 0;
  std::optional<std::uint32_t> retry_after_s;
  // 64 lowercase hex digits, or empty when the cloud sent a value of another form.
  std::optional<std::string> registered_kx_fingerprint;
  friend bool operator==(const NativeCloudError&, const NativeCloudError&) = default;
};

struct NativeCallError {
  enum class Kind {
    NotSent,   // nothing left this computer
    NoReply,   // sent, but no reply came (connection failure, time-out)
    BadReply,  // a reply that cannot be used; `status` is its status
    Status,    // an error status outside the envelope's statuses
    Cloud,     // a conforming error envelope
  };
  Kind kind = Kind::NotSent;
  std::uint16_t status = 0;
  std::optional<NativeCloudError> cloud;

  static NativeCallError not_sent() { return {Kind::NotSent, 0, std::nullopt}; }
  static NativeCallError no_reply() { return {Kind::NoReply, 0, std::nullopt}; }
  static NativeCallError bad_reply(std::uint16_t status) { return {Kind::BadReply, status, std::nullopt}; }
  static NativeCallError bad_status(std::uint16_t status) { return {Kind::Status, status, std::nullopt}; }
  friend bool operator==(const NativeCallError&, const NativeCallError&) = default;
};
// "NotSent", "BadReply (404)", "Cloud (auth.native.slow_down, 429)" and the like, for logs.
std::string to_string(const NativeCallError& error);

// What signs a native request: the device's Ed25519 seed with its verifying key, and the X25519
// key-agreement private key.
using device::DeviceKeys;

// The verifying key in padded standard base64 (44 characters), the form replies carry.
std::string sign_pub_base64(const DeviceKeys& keys);
// The key-agreement public key computed from the private key, in the same form; none when the
// private key is unusable.
std::optional<std::string> kx_pub_base64(const DeviceKeys& keys);

// An unsent request to the operation's URL with Accept and User-Agent, or none when the origin
// is not a bare https origin (http only to loopback where the client allows it).
std::optional<net::Request> native_request(const CloudClient& client, NativeOp op);

struct ProofNonce {
  std::uint64_t time_s = 0;
  std::string nonce;
};
// The proof time (whole seconds, below 10^12) and a fresh version-4 UUID nonce, or none.
std::optional<ProofNonce> new_proof_nonce(const CloudClient& client);

// The eight lines that are signed, each ended by a line feed.
std::string proof_text(std::string_view device_id, std::string_view install_id, std::string_view path,
                       std::string_view body_sha256_hex, std::uint64_t time_s, std::string_view nonce);
// "v1.{time}.{nonce}.{signature in unpadded base64url}".
std::optional<std::string> device_proof(const DeviceKeys& keys, std::string_view proof_text,
                                        std::uint64_t time_s, std::string_view nonce);

void with_device_proof(net::Request& request, std::string_view proof);
void with_idempotency_key(net::Request& request, std::string_view key);

// The body bytes of a reply read within the cap, or the failure with the reply's status.
std::expected<std::span<const std::uint8_t>, std::uint16_t> read_capped_body(const net::Reply& reply);

// One JSON value of any kind with no key twice in any object ("duplicate native JSON key"), at
// most 127 levels deep, and only white space after it. The error is the reader's message.
std::expected<void, std::string> parse_strict_json(std::span<const std::uint8_t> bytes);

// An error status of a native reply, read against the envelope's rules.
NativeCallError parse_native_error(std::uint16_t status, const net::Reply& reply,
                                   std::span<const std::uint8_t> body);

struct NativeReplyBody {
  std::uint16_t status = 0;
  common::SecretBuffer body;  // has passed the strict JSON check
};

// Sends one signed request. `body_json` is the compact JSON body; `extra` adds headers (the
// daemon grant's Authorization). The request and reply bodies are wiped on every path.
std::expected<NativeReplyBody, NativeCallError> send_native(const CloudClient& client, NativeOp op,
                                                            std::string_view device_id, std::string_view install_id,
                                                            const common::SecretString& body_json,
                                                            std::optional<std::string_view> idempotency_key,
                                                            const DeviceKeys& keys,
                                                            std::vector<net::Header> extra = {});

// The refresh reply: exactly these two members.
struct NativeRefreshReply {
  WireUuid rotation_id;
  NativeGrant grant;
  static constexpr std::string_view json_name = "NativeRefreshReply";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("rotation_id", &NativeRefreshReply::rotation_id),
                      json::field("grant", &NativeRefreshReply::grant)};
  }
};

// POST /v1/auth/native/refresh with the request's body, keyed by its rotation id; the reply must
// answer this rotation for this grant, install and device.
std::expected<NativeRefreshReply, NativeCallError> native_refresh(const CloudClient& client,
                                                                  const NativeRefreshRequest& request,
                                                                  const DeviceKeys& keys);

// Reads a typed reply record from a body that passed the strict check.
template <class T>
common::json::Result<T> read_native_reply(const NativeReplyBody& reply) {
  return common::json::read_document<T>(reply.body.span());
}

}  // namespace zelk::desktop::cloud
