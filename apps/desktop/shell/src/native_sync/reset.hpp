// The reset path of the sync key setup. A reset of a workspace's sync keys is started and
// committed in the cloud by other means; the page then hands the desktop the reset it means
// (`ResetInitIntent`). Before the daemon may make new keys for it, the desktop proves that the
// signed-in identity still belongs to that workspace, that the vault went to the running daemon,
// that the user owns the workspace and that the cloud holds a committed receipt of exactly this
// reset; and before and after every wait it checks that neither the daemon connection, nor the
// signed-in identity, nor the vault delivery changed meanwhile (`SyncAuthority`).
//
// Every failure here is a text; the setup command turns it into its own error.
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
#include "cloud/client.hpp"
#include "daemon/status.hpp"
#include "native_sync/sync_keys.hpp"
#include "session/status.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::session {
class SessionManager;
}

namespace zelk::desktop::native_sync {

inline constexpr std::string_view kWorkspaceChanged = "native sync workspace changed";
inline constexpr std::string_view kAuthorityChanged = "native sync authority changed";
inline constexpr std::string_view kIdentityUnavailable = "native identity unavailable";
inline constexpr std::string_view kConnectionChanged = "native sync connection changed";
inline constexpr std::string_view kAuthorizationUnavailable = "native sync authorization unavailable";
inline constexpr std::string_view kNotOwner = "only the current workspace owner can initialize reset sync keys";
inline constexpr std::string_view kReceiptUnavailable = "committed sync reset receipt unavailable";
inline constexpr std::string_view kResetIncomplete = "native reset initialization did not complete";
inline constexpr std::string_view kInvalidResetReply = "invalid native reset initialization reply";
inline constexpr std::string_view kInvalidResetBinding = "invalid native reset initialization binding";

inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1

struct ResetInitIntent {
  std::string expected_workspace_id;
  std::string reset_id;
  std::uint64_t sync_generation = 0;
  bool operator==(const ResetInitIntent&) const = default;
};

// An object of exactly the three members in any order, or an array of the three in field order;
// both identifiers lowercase UUID v4 texts and the generation a non-negative JSON integer.
std::optional<ResetInitIntent> read_reset_intent(const common::json::Value& value);

// The setup command's argument, as its JSON text: {} for a plain setup, {"reset": intent} for a
// reset. A member given twice is a second member; a field of the intent given twice makes the
// intent malformed. The three refusals are `validation_failed` errors with status 400.
std::expected<std::optional<ResetInitIntent>, commands::CommandError> read_setup_arguments(
    std::string_view args);

struct SyncAuthority {
  session::PrincipalKnown principal;
  std::uint64_t generation = 0;         // the session-state generation counter
  std::uint64_t daemon_generation = 0;  // the daemon process generation the vault went to
  bool operator==(const SyncAuthority&) const = default;
};

struct ResetContext {
  daemon::DaemonConnection connection;
  SyncAuthority authority;
  ResetInitIntent intent;
};

// A snapshot under the Events identity barrier: a known principal, the vault delivered to
// `daemon_generation`, a usable key in the vault, and the counter read last.
std::expected<SyncAuthority, std::string> capture_authority(session::SessionManager& sessions,
                                                            std::uint64_t daemon_generation);

// True when one of the workspace entries is the principal's workspace with the role "owner".
struct WorkspaceRole {
  std::string id;
  std::string role;
};
bool is_workspace_owner(const std::vector<WorkspaceRole>& workspaces, const session::PrincipalKnown& principal);

// What `GET /v1/me` says that the reset looks at.
struct MeReply {
  std::string user_id;
  std::string device_id;
  std::vector<WorkspaceRole> workspaces;
};
// Reads the members the reset needs; others are ignored.
std::expected<MeReply, std::string> read_me_reply(std::string_view body);
// GET /v1/me with the token. Blocks: run it on the blocking pool.
std::expected<MeReply, std::string> get_me(const cloud::CloudClient& client, const common::SecretString& token);

// Whether the cloud client's base URL is exactly the built-in production origin: it parses, has
// no user or password, the path "/", no query or fragment, and equals `production` as text.
bool is_production_origin(const cloud::CloudClient& client, std::string_view production);
// The reset status rules in their order; the first that fails names itself in the error.
std::expected<void, std::string> parse_sync_reset_reply(std::span<const std::uint8_t> body,
                                                        const ResetInitIntent& intent);
// GET /v1/workspaces/{ws}/sync/reset?reset_id={id} on the production origin only, the body read
// within 64 KiB and checked. Blocks: run it on the blocking pool. The error is for the log.
std::expected<void, std::string> get_sync_reset(const cloud::CloudClient& client, std::string_view production,
                                                const common::SecretString& token, const ResetInitIntent& intent);

// What the reset needs of the program; the program's own is `app_reset_env`.
struct ResetEnv {
  std::function<session::EventsPrincipal()> principal;
  std::function<boost::asio::awaitable<std::expected<daemon::DaemonConnection, std::string>>()> redeliver;
  std::function<std::expected<SyncAuthority, std::string>(std::uint64_t daemon_generation)> capture;
  std::function<bool(const daemon::DaemonConnection&)> connection_is_current;
  // The committed-reset confirmation; it rechecks the authority with `recheck` between its steps.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(
      const SyncAuthority&, const ResetInitIntent&, std::function<std::expected<void, std::string>()> recheck)>
      confirm;
  std::function<boost::asio::awaitable<std::expected<api::ApiResponse, std::string>>(const daemon::DaemonConnection&,
                                                                                    const api::ApiRequest&)>
      send;
};

std::expected<void, std::string> ensure_authority_unchanged(const ResetEnv& env, const SyncAuthority& held);
std::expected<void, std::string> ensure_reset_context_current(const ResetEnv& env, const ResetContext& context);

boost::asio::awaitable<std::expected<ResetContext, std::string>> prepare_reset(const ResetEnv& env,
                                                                              ResetInitIntent intent);

// The body {"recovery_code", "reset": {…}} and its strict three-member answer bound to the intent.
boost::asio::awaitable<std::expected<SyncKeyState, std::string>> initialize_native_reset(const ResetEnv& env,
                                                                                        const ResetContext& context,
                                                                                        std::string_view code);

// The confirmation over the session store, holding its refresh gate from the first step to the
// last: token, account, ownership and reset status, with a recheck after every wait.
struct ConfirmEnv {
  session::SessionManager* sessions = nullptr;
  webshell::AsyncRuntime* runtime = nullptr;
  std::string production_origin;
};
boost::asio::awaitable<std::expected<void, std::string>> confirm_committed_reset(
    ConfirmEnv env, const SyncAuthority& authority, const ResetInitIntent& intent,
    std::function<std::expected<void, std::string>()> recheck);

// The reset the signed-in workspace is waiting for, so that the page can offer it: the cloud's
// current reset of that workspace (GET /v1/workspaces/{ws}/sync/reset, without a reset id), read
// under the refresh gate. A reset is offered only when its status passes every rule the
// confirmation applies, for the intent it names; anything else (no reset, another status, a
// malformed answer, another workspace) offers nothing. The confirmation still decides when the
// user starts it, against the production origin only.
std::optional<ResetInitIntent> read_reset_offer(std::span<const std::uint8_t> body, std::string_view workspace_id);
boost::asio::awaitable<std::expected<std::optional<ResetInitIntent>, std::string>> find_committed_reset(ConfirmEnv env);

}  // namespace zelk::desktop::native_sync
