// Keeping the daemon's account session in step with the desktop's: one hand-over step that first
// makes what is owed (a device removal's sign-out, the app's sign-out after a command-line logout,
// an owed daemon sign-out, a pending browser-session revocation) and then judges the daemon's
// session against the desktop's and acts on that judgement (the sync vault key for an aligned
// daemon, a minted daemon session with this device's keys under a password session, an owed fresh
// browser hand-over under a browser session); the device keys body; the sign-out and its owed
// daemon and cloud parts; and the delivery guard that keeps a command-line logout effective.
//
// Everything here runs with the session store's hand-over lock held by its caller (the keeper
// round, `run_handover`, the sign-out command), so two steps never overlap. Failures are logged
// and left owed for the next step; nothing here returns an error to a background caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "commands/error.hpp"
#include "daemon/supervisor.hpp"
#include "handover/vault_port.hpp"
#include "session/manager.hpp"
#include "zelk/common/json.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::handover {

inline constexpr std::string_view kLogTarget = "zelk_desktop_lib";
inline constexpr std::string_view kGuardLogTarget = "zelk_desktop_lib::delivery_guard";

using commands::CommandError;
using session::DaemonAlignment;
using session::DaemonSessionStatus;

// A boxed step the hand-over runs but another area owns; unset means not available yet.
using GuardedStep = std::function<boost::asio::awaitable<std::expected<void, CommandError>>()>;

// What the steps reach: the managed states and the hooks of areas that arrive later.
struct Context {
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<daemon::Supervisor> supervisor;
  std::shared_ptr<const api::ApiClient> api;
  std::shared_ptr<SyncVault> vault;
  webshell::AsyncRuntime* runtime = nullptr;
  session::Emitter emit;  // where the account status is published
  // The workspace rebind reconciliation and the guarded reconciliation (adoption for the current
  // workspace, then the rebind); unset, a pending rebind is deferred.
  GuardedStep reconcile_pending_rebind;
  GuardedStep run_boxed_handover_steps;

  void publish() const { sessions->publish_status(emit); }
};

// --- reading the daemon -------------------------------------------------------------------------

// GET /v1/licence on `connection`; none for a transport failure, another status or a body that
// does not read.
boost::asio::awaitable<std::optional<DaemonSessionStatus>> read_daemon_session_state(
    const Context& ctx, const daemon::DaemonConnection& connection);
// True exactly when GET /v1/licence answered 200 with a readable status that is "signed_out".
boost::asio::awaitable<bool> daemon_holds_no_session(const Context& ctx, const daemon::DaemonConnection& connection);

// --- the delivery guard -------------------------------------------------------------------------

// The daemon's session against the desktop's device id, signing key, workspace and principal.
DaemonAlignment daemon_alignment(session::SessionManager& sessions, const DaemonSessionStatus& status);

// The command-line logout rule on a fresh reading: whether a logout from outside is detected, and
// the baseline to write (only ever set while aligned).
struct LogoutRuling {
  bool detected = false;
  std::optional<std::uint64_t> new_baseline;
  bool operator==(const LogoutRuling&) const = default;
};
LogoutRuling logout_rule(DaemonAlignment alignment, std::optional<std::uint64_t> daemon_seq,
                         std::optional<std::uint64_t> baseline);

// Whether `cli-logout-signout.bin` exists or cannot be read.
bool cli_logout_marker_present(const std::filesystem::path& store_folder);

boost::asio::awaitable<void> settle_cli_logout(const Context& ctx, std::uint64_t sequence, bool defer);
// True: a command-line logout was found and the app signed out; false: delivery may go on.
boost::asio::awaitable<std::expected<bool, CommandError>> check_cli_logout(const Context& ctx,
                                                                           const daemon::DaemonConnection& connection);
// The owed app sign-out after a command-line logout, resumed or dropped; true when it ran.
boost::asio::awaitable<bool> resume_cli_logout_signout(const Context& ctx, const daemon::DaemonConnection& connection);

// --- the hand-over step -------------------------------------------------------------------------

// One step; the caller holds the hand-over lock.
boost::asio::awaitable<void> hand_over_to_daemon(const Context& ctx);
// Takes the hand-over lock, runs one step, lets it go.
boost::asio::awaitable<void> run_handover(const Context& ctx);
// Runs `run_handover` while a daemon sign-out or a removal is owed, at most 4 times, one
// second apart on `clock`.
boost::asio::awaitable<void> retry_owed_handover(const Context& ctx, const common::SleepClock& clock);

// Records on the loaded browser session that a fresh browser-session hand-over is owed.
std::optional<session::NativeErrorCode> owe_fresh_handover(session::SessionManager& sessions);
// Forgets the minted daemon session the daemon refused.
void drop_minted_daemon_session(session::SessionManager& sessions);

// --- the device keys ----------------------------------------------------------------------------

struct DeviceParts {
  std::string device_id;
  std::string hw_hash;
};
// The adoption body, members in ascending name order; `registered_fingerprint` is written only
// when it is this key pair's exchange-key fingerprint.
common::json::Value device_keys_body(std::string_view refresh, const device::DeviceKeys* keys,
                                     const DeviceParts* device, std::optional<std::span<const std::uint8_t, 32>> vault_key,
                                     const std::optional<std::string>& registered_fingerprint);
// The body of POST /v1/licence/session for `refresh`, none when nothing may be handed over now,
// or the error (the hand-over blocker is set for a too old daemon and a key conflict).
boost::asio::awaitable<std::expected<std::optional<common::json::Value>, CommandError>> hand_over_device_keys(
    const Context& ctx, const common::SecretString& refresh, bool include_vault_key);

// --- sign-out -----------------------------------------------------------------------------------

// The last error a browser session's sign-out leaves when the account service refused its
// revocation for good (`revocation_refused_for_good`): the service no longer knows this computer
// or the session, so it will never confirm the sign-out, and only this computer can end it.
inline constexpr std::string_view kSessionUnknownToCloud = "session.unknown_to_cloud";

// Whether the account service's answer to a revocation means it will never confirm it: one of the
// codes that the session store already takes, on a grant refresh, for a session the service no
// longer accepts (those it turns into status 401: the device's proof or the grant refused). Any
// other answer, and no answer, may yet be followed by a confirmation.
bool revocation_refused_for_good(const cloud::NativeCallError& error);

// What a sign-out does with a browser session whose revocation the account service did not
// confirm.
enum class UnconfirmedRevocation {
  // The session stays, locked, and its revocation is sent again by later steps.
  keep,
  // The user ends the sign-out on this computer: the session goes once the service answers that
  // it no longer knows it; after any other answer it stays, as with `keep`.
  end_if_unknown,
  // The service has confirmed the removal of this computer, which ended its sessions there: the
  // session goes whatever the revocation is answered.
  end,
};

// The owed daemon sign-out; true when nothing is owed any more.
boost::asio::awaitable<bool> sign_out_daemon(const Context& ctx);
// Logs the session out at the cloud and clears it locally; the outcome shows in the store's flags.
// The caller holds the refresh gate (`refresh_gate`).
boost::asio::awaitable<void> cloud_logout(const Context& ctx, const session::LockHold& refresh_gate,
                                          UnconfirmedRevocation unconfirmed = UnconfirmedRevocation::keep);
// Drops the local session after the cloud logout.
void finish_local_sign_out(const Context& ctx);
// The app's sign-out after the daemon was signed out from the command line.
boost::asio::awaitable<std::expected<session::AccountStatus, CommandError>> sign_out_after_cli_logout(const Context& ctx);
// The user's sign-out: local first, then the daemon, then the cloud. The caller holds the
// hand-over lock.
boost::asio::awaitable<std::expected<session::AccountStatus, CommandError>> sign_out(
    const Context& ctx, UnconfirmedRevocation unconfirmed = UnconfirmedRevocation::keep);
// Whether `device_id` is this computer's device id as the account status shows it.
bool is_this_device(const session::SessionManager& sessions, std::string_view device_id);

// "auth.native.unavailable" / "Native session recovery is required." / 503.
CommandError recovery_required_error();

}  // namespace zelk::desktop::handover
