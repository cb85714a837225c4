// The web UI's account commands: the profile and its locale, two-factor set-up, confirmation and
// removal, the device list and a device's removal, the password reset, the sign-up and the
// sign-out; and the frame the signed-in ones run in.
//
// The frame holds the hand-over lock for the whole command, so an account request never overlaps
// a hand-over round, and when the cloud answers that the daemon has lost its session it repairs
// that session once and runs the request once more. The repair runs under the frame's own hold
// of the hand-over lock: it is handed that hold and never takes the lock again, which with a
// single permit would wait on itself for ever.
#pragma once

#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "cloud/account.hpp"
#include "commands/error.hpp"
#include "commands/table.hpp"
#include "handover/handover.hpp"
#include "session/manager.hpp"

namespace zelk::desktop::app {

using commands::CommandError;

// The repair of the daemon's session, run by the frame under its hold of the hand-over lock.
using DaemonSessionRepair = std::function<boost::asio::awaitable<std::expected<void, CommandError>>()>;

// The guarded reconciliation (the daemon adopts a session for the shell session's workspace, which
// is then verified), then one hand-over step whose outcome is not reported. The caller holds the
// hand-over lock (`handover_hold`); neither part takes it again.
boost::asio::awaitable<std::expected<void, CommandError>> recover_daemon_session(const handover::Context& ctx,
                                                                                 const session::LockHold& handover_hold);

// Runs `operation`; on a failure with exactly "workspace.daemon_session_missing" runs `repair`
// and, when that succeeds, `operation` once more. There is never a second repair.
template <class T>
boost::asio::awaitable<std::expected<T, CommandError>> with_daemon_session_repair(
    std::function<boost::asio::awaitable<std::expected<T, CommandError>>()> operation, DaemonSessionRepair repair) {
  auto first = co_await operation();
  if (first || first.error().code != cloud::kDaemonSessionMissing) co_return first;
  auto repaired = co_await repair();
  if (!repaired) co_return std::unexpected(std::move(repaired.error()));
  co_return co_await operation();
}

// What the frame runs as its repair, handed the frame's hold of the hand-over lock; empty: the
// command has nothing of the daemon's to repair (a management token speaks for itself).
using RepairUnderHold =
    std::function<boost::asio::awaitable<std::expected<void, CommandError>>(const session::LockHold& handover_hold)>;

// The frame of a signed-in account command: takes the hand-over lock, runs `operation` with the
// one repair-and-retry, lets the lock go. `after` runs on success while the lock is still held.
template <class T>
boost::asio::awaitable<std::expected<T, CommandError>> in_account_frame(
    session::SessionManager& sessions, std::function<boost::asio::awaitable<std::expected<T, CommandError>>()> operation,
    RepairUnderHold repair, std::function<void()> after = {}) {
  auto hold = co_await sessions.handover_lock().lock();
  std::expected<T, CommandError> result;
  if (!repair) {
    result = co_await operation();
  } else {
    result = co_await with_daemon_session_repair<T>(std::move(operation), [&repair, &hold] { return repair(hold); });
  }
  if (result && after) after();
  co_return result;
}

// cloud_me, cloud_set_locale, cloud_totp_setup, cloud_totp_confirm, cloud_totp_disable,
// cloud_devices, cloud_remove_device (which signs out when the device is this computer),
// cloud_forgot_password, cloud_reset_password, cloud_signup, cloud_logout, cloud_logout_local.
void register_account_commands(commands::CommandTable& commands);

}  // namespace zelk::desktop::app
