#include "cloud/native_signin.hpp"

#include "zelk/common/json_write.hpp"

namespace zelk::desktop::cloud {
namespace {

namespace json = common::json;

// Builds a body in a writer whose buffer is reserved up front, so no reallocation leaves a copy,
// and moves it into wiped storage.
template <class Fn>
common::SecretString write_body(Fn fill) {
  json::Writer writer;
  writer.buffer().reserve(kNativeBodyCap + 1024);
  fill(writer);
  common::SecretString out(writer.text());
  common::secure_zero(writer.buffer().data(), writer.buffer().capacity());
  return out;
}

void write_transaction_members(json::Writer& w, std::string_view transaction_id, std::string_view install_id,
                               std::string_view device_id, const common::SecretString& code) {
  w.key("transaction_id").string(transaction_id);
  w.key("install_id").string(install_id);
  w.key("device_id").string(device_id);
  w.key("transaction_code").string(code.view());
}

template <class T>
void drop(T& value) {
  T gone = std::move(value);
  (void)gone;
}

// Reads the operation's record from a checked body: unreadable gives BadReply with its status.
template <class T>
std::expected<T, NativeCallError> read_reply(const NativeReplyBody& sent) {
  auto reply = read_native_reply<T>(sent);
  if (!reply) return std::unexpected(NativeCallError::bad_reply(sent.status));
  return std::move(*reply);
}

// The grant must be for `audience`, this install and device, and this device's signing key.
bool grant_matches(const NativeGrant& grant, NativeAudience audience, std::string_view install_id,
                   std::string_view device_id, const DeviceKeys& keys) {
  return grant.audience == audience && grant.install_id == install_id && grant.device_id == device_id &&
         grant.sign_pub == sign_pub_base64(keys);
}

bool optional_id_matches(const OptionalUuid& id, std::string_view expected) {
  return !id.value || *id.value == expected;
}

}  // namespace

common::SecretString NativeCreateRequest::body() const {
  return write_body([&](json::Writer& w) {
    w.begin_object();
    w.key("protocol").string(kNativeProtocol);
    w.key("request_id").string(request_id);
    w.key("install_id").string(install_id);
    w.key("client");
    json::write_value(w, client);
    device.serialize("device", w);
    w.key("device_name").string(device_name);
    w.key("expected_account_id");
    if (expected_account_id)
      w.string(*expected_account_id);
    else
      w.null();
    w.end_object();
  });
}

common::SecretString NativePollRequest::body() const {
  return write_body([&](json::Writer& w) {
    w.begin_object();
    write_transaction_members(w, transaction_id, install_id, device_id, transaction_code);
    w.end_object();
  });
}

common::SecretString NativeRedeemRequest::body() const {
  return write_body([&](json::Writer& w) {
    w.begin_object();
    write_transaction_members(w, transaction_id, install_id, device_id, transaction_code);
    w.key("redemption_id").string(redemption_id);
    w.end_object();
  });
}

common::SecretString NativeCancelRequest::body() const {
  return write_body([&](json::Writer& w) {
    w.begin_object();
    write_transaction_members(w, transaction_id, install_id, device_id, transaction_code);
    w.key("cancel_id").string(cancel_id);
    w.end_object();
  });
}

TransactionStatus transaction_status(std::string_view text) noexcept {
  if (text == "pending") return TransactionStatus::Pending;
  if (text == "approved") return TransactionStatus::Approved;
  if (text == "denied") return TransactionStatus::Denied;
  if (text == "cancelled") return TransactionStatus::Cancelled;
  if (text == "expired") return TransactionStatus::Expired;
  if (text == "redeemed") return TransactionStatus::Redeemed;
  return TransactionStatus::Unknown;
}

std::expected<NativeCreateReplyV2, NativeCallError> native_create(const CloudClient& client,
                                                                  const DeviceKeys& keys,
                                                                  const NativeCreateRequest& request) {
  // Only this device's own keys may be registered by its sign-in.
  const auto kx_pub = kx_pub_base64(keys);
  if (request.device.sign_pub != sign_pub_base64(keys) || !kx_pub || request.device.kx_pub != *kx_pub)
    return std::unexpected(NativeCallError::not_sent());
  const auto body = request.body();
  auto sent = send_native(client, NativeOp::transactions, request.device.device_id.view(), request.install_id, body,
                          request.request_id, keys);
  if (!sent) return std::unexpected(sent.error());
  return read_reply<NativeCreateReplyV2>(*sent);
}

std::expected<NativePollReplyV2, NativeCallError> native_poll(const CloudClient& client,
                                                              const DeviceKeys& keys,
                                                              const NativePollRequest& request) {
  const auto body = request.body();
  auto sent = send_native(client, NativeOp::poll, request.device_id, request.install_id, body, std::nullopt, keys);
  if (!sent) return std::unexpected(sent.error());
  auto reply = read_reply<NativePollReplyV2>(*sent);
  if (!reply) return reply;
  if (!optional_id_matches(reply->transaction_id, request.transaction_id)) {
    drop(*reply);
    return std::unexpected(NativeCallError::bad_reply(200));
  }
  return reply;
}

std::expected<NativeRedeemReplyV2, NativeCallError> native_redeem(const CloudClient& client,
                                                                  const DeviceKeys& keys,
                                                                  const NativeRedeemRequest& request) {
  const auto body = request.body();
  auto sent = send_native(client, NativeOp::redeem, request.device_id, request.install_id, body,
                          request.redemption_id, keys);
  if (!sent) return std::unexpected(sent.error());
  auto reply = read_reply<NativeRedeemReplyV2>(*sent);
  if (!reply) return reply;
  if (reply->transaction_id != request.transaction_id || reply->redemption_id != request.redemption_id ||
      !grant_matches(reply->grant, NativeAudience::shell, request.install_id, request.device_id, keys)) {
    drop(*reply);
    return std::unexpected(NativeCallError::bad_reply(200));
  }
  return reply;
}

std::expected<void, NativeCallError> native_cancel(const CloudClient& client, const DeviceKeys& keys,
                                                   const NativeCancelRequest& request) {
  const auto body = request.body();
  auto sent = send_native(client, NativeOp::cancel, request.device_id, request.install_id, body, request.cancel_id,
                          keys);
  if (!sent) return std::unexpected(sent.error());
  auto reply = read_reply<NativeCancelReply>(*sent);
  if (!reply) return std::unexpected(reply.error());
  if (reply->transaction_id != request.transaction_id) return std::unexpected(NativeCallError::bad_reply(200));
  return {};
}

std::expected<void, NativeCallError> native_cancel_v2(const CloudClient& client, const DeviceKeys& keys,
                                                      const NativeCancelRequest& request) {
  const auto body = request.body();
  auto sent = send_native(client, NativeOp::cancel, request.device_id, request.install_id, body, request.cancel_id,
                          keys);
  if (!sent) return std::unexpected(sent.error());
  auto reply = read_reply<NativeCancelReplyV2>(*sent);
  if (!reply) return std::unexpected(reply.error());
  if (!optional_id_matches(reply->transaction_id, request.transaction_id))
    return std::unexpected(NativeCallError::bad_reply(200));
  return {};
}

std::expected<NativeDaemonGrantReply, NativeCallError> native_daemon_grant(
    const CloudClient& client, const DeviceKeys& keys, std::string_view op_id,
    const common::SecretString& access_token, std::string_view device_id, std::string_view install_id) {
  // The formatted value lives in wiped storage, so it is cleared whether it is accepted or not.
  common::SecretString authorization("Bearer ");
  authorization.append(access_token.view());
  if (!net::is_valid_header_value(authorization.view())) return std::unexpected(NativeCallError::not_sent());
  const auto body = write_body([&](json::Writer& w) {
    w.begin_object().key("protocol").string(kNativeProtocol).key("op_id").string(op_id).end_object();
  });
  std::vector<net::Header> extra;
  extra.push_back({"Authorization", std::move(authorization)});
  auto sent = send_native(client, NativeOp::daemon_grant, device_id, install_id, body, op_id, keys, std::move(extra));
  if (!sent) return std::unexpected(sent.error());
  auto reply = read_reply<NativeDaemonGrantReply>(*sent);
  if (!reply) return reply;
  if (reply->op_id != op_id || !grant_matches(reply->grant, NativeAudience::daemon, install_id, device_id, keys)) {
    drop(*reply);
    return std::unexpected(NativeCallError::bad_reply(200));
  }
  return reply;
}

}  // namespace zelk::desktop::cloud
