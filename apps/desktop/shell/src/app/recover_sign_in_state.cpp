/*
 * Decides whether an unfinished sign-in needs attention and starts at most one attempt for it. A
 * cheap look at the pending hand-over and the state files comes first; then the two repair steps
 * run, and what they left behind is examined afresh. The final choice is made inside the sign-in
 * state lock, where the attempt number is also taken. Waking waiters and starting the attempt
 * happen after that lock is released.
 */
#include "app/recover_sign_in_state.hpp"

#include <variant>

#include "session/manager.hpp"
#include "signin/legacy_journal.hpp"
#include "signin/migration.hpp"
#include "signin/signin_file.hpp"
#include "zelk/common/secret_store.hpp"

namespace zelk::desktop::app {
namespace {

namespace asio = boost::asio;
using signin::SigninStage;
using signin::SigninState;

// Whether the secret store reader returns a payload; the content is not looked at.
bool payload_present(const session::SessionManager& sessions, std::string_view name, std::size_t max_payload) {
  // A missing or unreadable file and one the reader refuses all count as absent, since any result
  // other than a payload gives false.
  return std::holds_alternative<common::secret_store::Payload>(
      common::secret_store::read(sessions.store().folder, name, max_payload));
}

bool attempt_running(signin::Signin& s) {
  return s.with_state([](const SigninState& state) { return state.running; });
}

}  // namespace

asio::awaitable<void> recover_sign_in_state(RecoveryEnv env) {
  signin::Signin& signin = *env.signin.signin;
  session::SessionManager& sessions = *env.signin.sessions;
  // 1.
  if (attempt_running(signin)) co_return;
  // 2.
  const bool work = sessions.pending_handover().has_value() ||
                    (!sessions.is_loaded() && payload_present(sessions, signin::kSigninFile, signin::kSigninFileMaxBytes)) ||
                    payload_present(sessions, signin::kLegacyJournalFile, signin::kLegacyJournalFileMaxBytes);
  // The sign-in file counts as work only with no session loaded, while a pending hand-over or the
  // legacy journal counts in either case.
  if (!work) co_return;
  // 3-4.
  if (env.retry_owed_handover) co_await env.retry_owed_handover();
  if (env.migrate_legacy_journal) co_await env.migrate_legacy_journal();
  // 5.
  if (attempt_running(signin)) co_return;
  // 6.
  signin::remove_stale_signin_file(sessions);
  // 7-8.
  const bool pending = sessions.pending_handover().has_value();
  // With no hand-over owed, the only reason to go on is an interrupted browser sign-in: the
  // principal must be signed out and the sign-in file must read as valid. The repair steps may
  // have changed both, so they are read here and not earlier.
  if (!pending) {
    if (!std::holds_alternative<session::PrincipalSignedOut>(sessions.events_principal())) co_return;
    if (!std::holds_alternative<signin::SigninFile>(signin::SigninFile::read(sessions.store().folder))) co_return;
  }
  // 9.
  auto attempt_id = signin::new_uuid_v4();
  struct Started {
    std::uint64_t attempt;
    bool background;
  };
  const std::optional<Started> started = signin.with_state([&](SigninState& s) -> std::optional<Started> {
    // Repeats the earlier test under the lock, because another run or the user may have started an
    // attempt since then.
    if (s.running) return std::nullopt;
    switch (s.stage) {
      case SigninStage::awaiting_browser:
      case SigninStage::finishing: return std::nullopt;
      case SigninStage::signed_in:
      case SigninStage::failed:
        // From a finished stage, only a loaded session with a hand-over still owed justifies a new
        // attempt, and it is marked as a background one.
        if (!pending || !sessions.is_loaded()) return std::nullopt;
        // The new number identifies this attempt: a counter at 7 becomes 8, and 8 is what the
        // started task receives.
        ++s.attempt;
        s.running = true;
        return Started{s.attempt, true};
      case SigninStage::idle:
        ++s.attempt;
        s.show_new_attempt(attempt_id);
        return Started{s.attempt, false};
    }
    return std::nullopt;
  });
  // The local copy of the id is wiped once the state has had it, also when no attempt was started.
  if (attempt_id) common::secure_zero(attempt_id->data(), attempt_id->size());
  if (!started) co_return;
  // 10.
  signin.notifier().wake_all();
  if (env.start_attempt) env.start_attempt(signin::AttemptArgs{started->attempt, false, started->background});
}

asio::awaitable<void> recover_sign_in_state(webshell::AppHandle app) {
  RecoveryEnv env;
  env.signin = signin::context_of(app);
  // The sign-in's own hook, so a new attempt and this task run the same owed hand-over.
  if (env.signin.hooks) env.retry_owed_handover = env.signin.hooks->retry_owed_handover;
  auto s = env.signin.signin;
  auto sessions = env.signin.sessions;
  // This closure is a coroutine that reads its captures after suspending. It stays valid because
  // it is stored in the environment, which the awaited run below keeps in its own frame.
  env.migrate_legacy_journal = [s, sessions]() -> asio::awaitable<void> {
    (void)co_await signin::migrate_legacy_journal(*s, *sessions);
  };
  const signin::SigninContext context = env.signin;
  env.start_attempt = [context](signin::AttemptArgs args) { signin::spawn_reconciliation(context, args); };
  co_await recover_sign_in_state(std::move(env));
}

// The detached task takes its own copy of the app handle, so the caller's reference may end first.
void start_sign_in_recovery(const webshell::AppHandle& app) { app.runtime().spawn(recover_sign_in_state(app)); }

}  // namespace zelk::desktop::app
