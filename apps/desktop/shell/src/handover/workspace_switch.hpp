// Moving the daemon's session to a workspace and checking afterwards that the daemon reports that
// workspace with the shell's identity. Two callers: the workspace switch command (forward to the
// selected workspace, and back in a rollback) and the session store, which reconciles the daemon's
// workspace through the reconciler installed here when a refresh finds a rebind pending.
//
// A command-line logout on the daemon is looked for before it is touched; when one is found the
// app signs itself out (or leaves that to the session keeper) and the daemon is not asked to
// switch. A daemon that holds no session at all is given a replacement session for the workspace
// by the guarded switch; the reconciler leaves that case to the session store.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "handover/adoption.hpp"
#include "handover/handover.hpp"
#include "session/manager.hpp"

namespace zelk::desktop::handover {

// What the daemon answers 403 with when it holds no session.
inline constexpr std::string_view kDaemonSessionRequired = "auth.session_required";

// Built once per switch command or reconciler call and shared by all its steps.
struct SwitchContext {
  Context ctx;
  daemon::DaemonConnection connection;
  bool vault_delivered = false;
  // Set once the daemon was given a replacement session in this context's life.
  std::atomic<bool> adopted{false};
};

using StepResult = std::expected<void, CommandError>;

// The command-line logout rule before a daemon switch; a read failure is no logout.
boost::asio::awaitable<bool> cli_logout_precheck(const Context& ctx, const daemon::DaemonConnection& connection,
                                                 bool defer);
// POST /v1/workspaces/current with {"workspace_id": W}.
boost::asio::awaitable<StepResult> switch_daemon_workspace(const Context& ctx, const daemon::DaemonConnection& connection,
                                                           std::string workspace_id);
boost::asio::awaitable<StepResult> verify_daemon_workspace(SwitchContext& sc, std::uint64_t generation, bool adopted,
                                                           std::string workspace_id);
// Success at once after a command-line logout, else the verification.
boost::asio::awaitable<StepResult> verify_daemon_switch(SwitchContext& sc, AdoptionOutcome outcome,
                                                        std::string workspace_id);
// The daemon moved to W, given a replacement session first when it reports none.
boost::asio::awaitable<AdoptionResult> guarded_daemon_switch(SwitchContext& sc, std::string workspace_id);

// The session store's daemon workspace reconciler over the program's states.
boost::asio::awaitable<StepResult> daemon_workspace_reconciler(const Context& ctx, std::string workspace_id);

class DaemonWorkspaceReconciler final : public session::WorkspaceRebinder {
 public:
  explicit DaemonWorkspaceReconciler(std::function<Context()> context) : context_(std::move(context)) {}
  boost::asio::awaitable<std::expected<void, CommandError>> rebind(webshell::AsyncRuntime& runtime,
                                                                   std::string workspace_id,
                                                                   const session::LockHold& refresh_gate) override;

 private:
  std::function<Context()> context_;
};

}  // namespace zelk::desktop::handover

namespace zelk::desktop::handover {

// How the step machine of one switch ended.
struct Switched {};
struct SwitchFailed {
  CommandError error;
};
struct RolledBack {
  CommandError first;
};
struct RollbackFailed {
  CommandError first;
  CommandError rollback;
};
using SwitchOutcome = std::variant<Switched, SwitchFailed, RolledBack, RollbackFailed>;

// The cloud first, then the daemon and its verification; on a failure after the cloud moved, both
// are put back on the previous workspace.
boost::asio::awaitable<SwitchOutcome> run_switch_steps(SwitchContext& sc, std::string target);

// The workspace switch command: the account status after the switch. Takes the hand-over lock.
boost::asio::awaitable<std::expected<session::AccountStatus, CommandError>> account_switch_workspace(
    const Context& ctx, std::string workspace_id);

}  // namespace zelk::desktop::handover
