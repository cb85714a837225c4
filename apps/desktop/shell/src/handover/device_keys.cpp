// This device's private keys for the daemon, inside the body of its session adoption: the cloud is
// made to know this device's exchange key first unless the daemon already holds these keys.
#include <variant>

#include "cloud/client.hpp"
#include "handover/handover.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::handover {
namespace {

CommandError internal_error(std::string message) {
  CommandError error;
  error.code = "internal";
  error.message = std::move(message);
  return error;
}

// Padded base64 of secret bytes as a JSON string; the intermediate text is wiped.
common::json::Value secret_base64(std::span<const std::uint8_t> bytes) {
  common::SecretString text;
  common::base64_encode(bytes, text);
  return common::json::Value(std::string(text.view()));
}

}  // namespace

// Builds the adoption body from whichever parts are given; a null pointer or empty optional leaves
// its member out instead of writing a null.
common::json::Value device_keys_body(std::string_view refresh, const device::DeviceKeys* keys,
                                     const DeviceParts* device, std::optional<std::span<const std::uint8_t, 32>> vault_key,
                                     const std::optional<std::string>& registered_fingerprint) {
  // An object value keeps its members sorted by name, so the body is written in that order.
  common::json::Value body = common::json::Value::object();
  body["refresh"] = std::string(refresh);
  if (keys) {
    common::json::Value pair = common::json::Value::object();
    pair["kx_priv"] = secret_base64(keys->kx_private.span());
    pair["sign_priv"] = secret_base64(keys->signing_seed.span());
    body["device_keys"] = std::move(pair);
    // The fingerprint is sent only if it belongs to the very keys in this body. If the
    // registration was made for one key and the identity has since changed, the member is omitted,
    // so the daemon is not told that an unregistered key is registered.
    if (registered_fingerprint && session::kx_fingerprint(*keys) == *registered_fingerprint)
      body["registered_kx_fingerprint"] = *registered_fingerprint;
  }
  if (device) body["device"] = common::json::Value{{"device_id", device->device_id}, {"hw_hash", device->hw_hash}};
  if (vault_key) body["sync_vault_key"] = secret_base64(*vault_key);
  return body;
}

// Gives three kinds of result: an error, an empty optional when the shell session is in no state
// to hand anything over, or the finished body. The caller must not hold the refresh gate, because
// the registration branch locks it.
boost::asio::awaitable<std::expected<std::optional<common::json::Value>, CommandError>> hand_over_device_keys(
    const Context& ctx, const common::SecretString& refresh, bool include_vault_key) {
  using Result = std::expected<std::optional<common::json::Value>, CommandError>;
  session::SessionManager& sessions = *ctx.sessions;
  // 2.
  std::optional<DaemonSessionStatus> status;
  // A missing connection and an unreadable answer both leave `status` empty and end in the same
  // error.
  if (auto connection = ctx.supervisor->connection()) status = co_await read_daemon_session_state(ctx, *connection);
  if (!status) co_return Result(std::unexpected(internal_error("the daemon's session state cannot be read")));
  // 3.
  if (sessions.sign_out_pending() || sessions.has_native_session() || !sessions.native_readiness() ||
      !sessions.is_loaded())
    co_return Result(std::nullopt);
  // 4-5.
  auto identity = sessions.device_id();
  if (!identity) co_return Result(std::unexpected(internal_error(identity.error())));
  const std::string kx_fingerprint = session::kx_fingerprint((*identity)->keys);
  const std::string sign_pub = common::base64_encode((*identity)->keys.verifying_key);
  // 6.
  std::optional<std::string> registered;
  // A daemon that already reports this device's signing key needs no registration, so the cloud is
  // not contacted and `registered` stays empty. A daemon reporting no key or a different one takes
  // the branch.
  if (!(status->sign_pub && *status->sign_pub == sign_pub)) {
    // Checked before the cloud is contacted, so a daemon without the marker causes no
    // registration. The blocker stays set after the return and is cleared only by a later run that
    // gets past this step.
    if (!status->has_registered_kx_marker) {
      sessions.set_handover_blocker(session::HandoverBlocker::daemon_update_required);
      CommandError error;
      error.code = "runtime.update_required";
      error.message = "update the Zelk runtime: the background service is too old to take this app's device keys";
      co_return Result(std::unexpected(std::move(error)));
    }
    // The gate stays locked until the branch ends, so it covers both fetching the bearer and the
    // registration request that uses it.
    auto gate = co_await sessions.refresh_gate().lock();
    auto grant = co_await sessions.valid_access_token(*ctx.runtime, false, gate);
    if (!grant) co_return Result(std::unexpected(grant.error()));
    auto record = sessions.require_saved_device_id();
    if (!record) co_return Result(std::unexpected(record.error()));
    const common::SecretString& bearer = grant->token;
    const session::DeviceRegistration& registration = *record;
    auto reply = co_await ctx.runtime->run_blocking(
        [&] { return cloud::register_device(*sessions.cloud(), &bearer, registration); });
    if (!reply) {
      CommandError error = reply.error();
      // Only a key conflict sets a blocker, and its details are removed before the error goes
      // back; other cloud errors are returned unchanged and leave the blocker as it was.
      if (error.code == "device.kx_conflict") {
        sessions.set_handover_blocker(session::HandoverBlocker::key_conflict);
        error.details.reset();
      }
      co_return Result(std::unexpected(std::move(error)));
    }
    // Holds the fingerprint computed before the request, which device_keys_body compares with the
    // keys it is finally given.
    registered = kx_fingerprint;
  }
  // 7.
  sessions.set_handover_blocker(std::nullopt);
  // 8-9.
  auto again = sessions.device_id();
  // The identity is read again because the registration may have suspended this coroutine for a
  // while; keys and device id in the body then come from one and the same reading.
  if (!again) co_return Result(std::unexpected(internal_error(again.error())));
  const DeviceParts parts{(*again)->device_id, (*again)->hw_hash};
  common::json::Value body;
  // The body is built inside the callback because the vault key is only lent for its duration. The
  // lambda also accepts an empty key, so a vault without one still yields a body, just without
  // `sync_vault_key`.
  auto build = [&](std::optional<std::span<const std::uint8_t, 32>> key) {
    body = device_keys_body(refresh.view(), &(*again)->keys, &parts, key, registered);
  };
  if (include_vault_key) ctx.vault->with_key(build);
  else build(std::nullopt);
  co_return Result(std::optional<common::json::Value>(std::move(body)));
}

}  // namespace zelk::desktop::handover
