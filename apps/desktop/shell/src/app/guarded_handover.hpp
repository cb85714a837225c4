// The guarded reconciliation over the program's managed states: a replacement daemon session for
// the shell session's current workspace (unless the daemon was signed out from its command line),
// then the pending workspace rebind. The session hand-over step, the cloud account commands'
// repair step and the workspace switch run it; every caller holds the session store's hand-over
// lock.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "commands/error.hpp"
#include "handover/adoption.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

using handover::AdoptionOutcome;

boost::asio::awaitable<std::expected<AdoptionOutcome, commands::CommandError>> adopt_for_current_workspace(
    const webshell::AppHandle& app);
boost::asio::awaitable<std::expected<void, commands::CommandError>> reconcile_pending_rebind(
    const webshell::AppHandle& app);
// Runs `adopt_for_current_workspace` and, when it succeeded, `reconcile_pending_rebind`; the
// latter's result or the first error.
boost::asio::awaitable<std::expected<void, commands::CommandError>> run_boxed_handover_steps(
    const webshell::AppHandle& app);

}  // namespace zelk::desktop::app
