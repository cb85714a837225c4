// The native sync-key requests: every sync ceremony ends in one POST to the daemon's sync-key
// routes, carrying recovery codes the web UI never sees, sent right after the daemon has been
// made to hold this device's sync vault and over the very connection that accepted it. Also the
// daemon's public key state, read strictly, and the reply the sync-key commands give the page.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "commands/error.hpp"
#include "daemon/status.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::native_sync {

inline constexpr std::string_view kNativeRecoveryFailed = "sync.native_recovery_failed";
inline constexpr std::string_view kRecoveryOutdated = "sync.recovery_outdated";
inline constexpr std::string_view kInvalidKeyState = "daemon returned an invalid public sync-key state";
inline constexpr std::string_view kRecoveryRejected = "the current recovery code was rejected by the sync key";

struct SyncKeyState {
  std::string workspace_id;
  std::string state;  // "ready", "pending_key", "pending_confirmation" or "disabled"
  std::optional<std::uint64_t> active_key_version;
  std::vector<std::uint64_t> missing_versions;
  std::vector<std::uint64_t> unconfirmed_versions;

  bool operator==(const SyncKeyState&) const = default;

  static constexpr std::string_view json_name = "SyncKeyState";
  static constexpr bool json_array_form = false;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("workspace_id", &SyncKeyState::workspace_id),
                      json::field("state", &SyncKeyState::state),
                      json::field("active_key_version", &SyncKeyState::active_key_version,
                                  json::Optional | json::Nullable),
                      json::field("missing_versions", &SyncKeyState::missing_versions),
                      json::field("unconfirmed_versions", &SyncKeyState::unconfirmed_versions)};
  }

  // The strict reader: unknown or repeated keys, wrong types and other state texts are refused.
  static std::expected<SyncKeyState, std::string> deserialize(std::string_view text);
};

struct SyncKeysReply {
  bool cancelled = false;
  std::optional<SyncKeyState> key;
  // Set (true) only when the chosen recovery file already existed and its code was sent instead
  // of a new one, so the page can tell the user which code now protects the keys.
  std::optional<bool> existing_recovery_file_used;

  static constexpr std::string_view json_name = "SyncKeysReply";
  static constexpr bool json_array_form = false;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("cancelled", &SyncKeysReply::cancelled),
                      json::field("key", &SyncKeysReply::key, json::Optional | json::SkipIfNone),
                      json::field("existing_recovery_file_used", &SyncKeysReply::existing_recovery_file_used,
                                  json::Optional | json::SkipIfNone)};
  }
  // {"cancelled":…,"key":{…}} compact, "key" only with a state, its members in their order and
  // an absent version as null.
  [[nodiscard]] std::string serialize() const;
};

// The body of a 200 answer: exactly {"key": SyncKeyState}.
std::expected<SyncKeyState, std::string> read_reply(std::string_view text);

// The error of a non-200 answer: the outdated-recovery error when the daemon's code is
// "sync.recovery_invalid", else the rejection carrying the status.
commands::CommandError rejection(std::uint16_t status, std::string_view body);
// Whether an error of `post_sync_key_request` is the daemon's answer refusing the request (as
// against the vault not delivered, the request not sent or not answered, or an unreadable reply).
bool is_daemon_refusal(const commands::CommandError& error);

// What a sync-key request needs of the program.
struct SyncKeyRequestEnv {
  std::function<boost::asio::awaitable<std::expected<daemon::DaemonConnection, std::string>>()> redeliver;
  std::function<boost::asio::awaitable<std::expected<api::ApiResponse, std::string>>(const daemon::DaemonConnection&,
                                                                                    const api::ApiRequest&)>
      send;
};

// Re-delivers the vault, then POSTs `body` to `path` over the connection that accepted it. The
// body's strings are wiped on every path, sent or not. The caller holds the hand-over lock.
boost::asio::awaitable<std::expected<SyncKeyState, commands::CommandError>> post_sync_key_request(
    SyncKeyRequestEnv env, std::string path, common::json::Value body);

}  // namespace zelk::desktop::native_sync
