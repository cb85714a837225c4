// The sign-in state-file task, started detached after every round of the session keeper: it
// brings forward what an earlier run, a crash or an interrupted attempt left behind (an owed
// daemon hand-over, an older pending sign-in to migrate, a `signin.bin` a loaded session made
// stale, an interrupted browser sign-in to resume, a fresh browser session still owed to the
// daemon). It does nothing while an attempt runs and starts only when one of its inputs is
// present, so an idle program does no work each round. Runs may overlap: the running flag and
// the attempt counter, changed only under the "sign-in state" lock, let at most one of them start
// an attempt.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "signin/attempt.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

struct RecoveryEnv {
  signin::SigninContext signin;
  // The owed hand-over pass and the older sign-in migration, each run to completion.
  std::function<boost::asio::awaitable<void>()> retry_owed_handover;
  std::function<boost::asio::awaitable<void>()> migrate_legacy_journal;
  // Starts the sign-in task (the program's: `signin::spawn_reconciliation`).
  std::function<void(signin::AttemptArgs)> start_attempt;
};

// One run over `env`.
boost::asio::awaitable<void> recover_sign_in_state(RecoveryEnv env);
// One run over the program's managed states (a missing one ends the program naming it).
boost::asio::awaitable<void> recover_sign_in_state(webshell::AppHandle app);
// Starts a detached run; what the keeper calls after each round.
void start_sign_in_recovery(const webshell::AppHandle& app);

}  // namespace zelk::desktop::app
