// Giving the daemon a replacement session for the workspace the shell session is bound to, behind
// the delivery guard: a daemon session minted by the cloud on behalf of the shell's password
// session, stored in `session.bin` first, then handed to the daemon with this device's keys. Every
// refusal is answered by code, and the shell session is checked at each stage to still be bound to
// the workspace asked for, so a switch or a sign-out meanwhile never hands over a stale session.
//
// The callers hold the session store's hand-over lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/error.hpp"
#include "daemon/supervisor.hpp"
#include "handover/handover.hpp"

namespace zelk::desktop::handover {

// The result of a guarded daemon step.
struct AdoptionOutcome {
  std::uint64_t generation = 0;    // the daemon generation (credential epoch) the step worked against
  bool adopted = false;            // the daemon adopted a replacement session
  bool signed_out_by_cli = false;  // a command-line logout was found and the app signed itself out
  bool operator==(const AdoptionOutcome&) const = default;
};

using AdoptionResult = std::expected<AdoptionOutcome, CommandError>;

// The replacement session for workspace `workspace_id` on `connection`.
boost::asio::awaitable<AdoptionResult> adopt_replacement_session(const Context& ctx,
                                                                 const daemon::DaemonConnection& connection,
                                                                 std::string workspace_id);
// The command-line logout check first; the adoption only when none was found.
boost::asio::awaitable<AdoptionResult> adopt_unless_cli_logout(const Context& ctx,
                                                               const daemon::DaemonConnection& connection,
                                                               std::string workspace_id);
// The adoption for the shell session's current workspace on the supervisor's current connection.
boost::asio::awaitable<AdoptionResult> adopt_for_current_workspace(const Context& ctx);
// Lets the session store reconcile the daemon's workspace when a rebind is pending.
boost::asio::awaitable<std::expected<void, CommandError>> reconcile_pending_rebind(const Context& ctx);
// The adoption for the current workspace, then the pending rebind.
boost::asio::awaitable<std::expected<void, CommandError>> run_boxed_handover_steps(const Context& ctx);

}  // namespace zelk::desktop::handover
