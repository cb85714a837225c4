/*
 * Runs the daemon checks of a sign-in attempt in a fixed order, where each step either yields the
 * Stop that ends the attempt or lets the next one run. After awaiting the daemon it asks
 * signin.is_current, since another attempt may have taken over meanwhile. A signed-in daemon is
 * compared by device id first and by public key second, which picks between adopting its whole
 * identity and adopting only its keys. Each path that goes on ends by storing the daemon's logout
 * sequence.
 */
#include "signin/reconcile.hpp"

#include <variant>

#include "native_transport/transport.hpp"
#include "session/manager.hpp"
#include "signin/daemon_adoption.hpp"
#include "signin/signin_file.hpp"
#include "signin/state.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::signin {
namespace {

namespace asio = boost::asio;
namespace log = common::log;

void warn(std::string_view line) { log::warn(kLogTarget, line); }
void info(std::string_view line) { log::info(kLogTarget, line); }

// There is no default label, so a compiler can point out an enumerator added later; the return
// after the switch covers values outside the enum.
BrowserAuthProblem prepare_problem(native_transport::PrepareFailure failure) {
  switch (failure) {
    case native_transport::PrepareFailure::Offline: return BrowserAuthProblem::offline;
    case native_transport::PrepareFailure::Unusable: return BrowserAuthProblem::unavailable;
    case native_transport::PrepareFailure::Service: return BrowserAuthProblem::service_unavailable;
  }
  return BrowserAuthProblem::unavailable;
}

// The key adoption's report; nothing to go on.
asio::awaitable<std::optional<Stop>> adopt_keys(Signin& signin, session::SessionManager& sessions,
                                                std::uint64_t attempt, std::string daemon_id, std::string sign_pub) {
  // Kept by value, so the pointers taken from it below stay valid across the later awaits.
  const KeyAdoption result = co_await adopt_daemon_keys(sessions, std::move(daemon_id), std::move(sign_pub));
  if (std::holds_alternative<KeysAdopted>(result)) {
    info("step=adopt_daemon_keys result=ok");
    co_return std::nullopt;
  }
  // A changed device id does not block the sign-in: the attempt goes on without the daemon's keys.
  if (std::holds_alternative<KeysIdChanged>(result)) {
    info("step=daemon_session result=skipped_other_device_id");
    co_return std::nullopt;
  }
  if (std::holds_alternative<KeysBusy>(result)) {
    warn("step=adopt_daemon_keys result=busy");
    co_return stop_with(BrowserAuthProblem::unavailable);
  }
  if (const auto* unreadable = std::get_if<KeysUnreadable>(&result)) {
    warn("step=adopt_daemon_keys result=unreadable (" + unreadable->cause + ")");
    co_return stop_with(BrowserAuthProblem::daemon_keys_unreadable);
  }
  if (const auto* failed = std::get_if<KeysWriteFailed>(&result)) {
    warn("step=adopt_daemon_keys result=write_failed (" + failed->cause + ")");
    co_return stop_with(BrowserAuthProblem::unavailable);
  }
  // The one alternative left. If KeyAdoption gains another without a branch above, this get
  // throws.
  const auto& refused = std::get<KeysNotAdoptable>(result);
  warn("step=adopt_daemon_keys result=not_adoptable (" + refused.reason + "); signing the daemon out");
  // The daemon holds keys this program cannot take, so its session has to end before the attempt
  // goes on; if that fails, the attempt ends instead.
  if (!co_await signin.transport().sign_out_daemon()) {
    warn("step=sign_out_daemon result=failed");
    co_return stop_with(BrowserAuthProblem::unavailable);
  }
  info("step=sign_out_daemon result=ok");
  // Done before the check below, so the baseline is stored even when this attempt was superseded
  // during the sign-out.
  co_await refresh_logout_baseline(signin, sessions);
  co_return signin.is_current(attempt);
}

}  // namespace

asio::awaitable<void> refresh_logout_baseline(Signin& signin, session::SessionManager& sessions) {
  std::optional<std::uint64_t> sequence;
  if (signin.transport().daemon_available()) {
    if (auto status = co_await signin.transport().daemon_auth_status()) sequence = status->logout_seq;
  }
  // Written even when sequence is empty, so that a number from an earlier daemon state does not
  // linger.
  sessions.write_daemon_logout_baseline(sequence);
}

asio::awaitable<std::optional<Stop>> reconcile_with_daemon(Signin& signin, session::SessionManager& sessions,
                                                           std::uint64_t attempt) {
  native_transport::NativeTransport& transport = signin.transport();
  // prepare
  if (auto prepared = co_await transport.ensure_peer(); !prepared) {
    warn("step=prepare result=" + std::string(native_transport::debug_name(prepared.error())));
    co_return stop_with(prepare_problem(prepared.error()));
  }
  // Another attempt may have started during the await; going on would let an outdated one change
  // the device identity.
  if (auto stop = signin.is_current(attempt)) co_return stop;
  // daemon_session
  auto daemon = co_await transport.daemon_signed_out();
  // No answer is not the same as signed out: skipping the comparison here could leave two
  // identities at odds.
  if (!daemon) {
    warn("step=daemon_session result=unreadable");
    co_return stop_with(BrowserAuthProblem::service_unavailable);
  }
  if (auto stop = signin.is_current(attempt)) co_return stop;
  // A signed-out daemon has no session to match, so control drops straight to the baseline.
  if (!daemon->signed_out) {
    // Both the id and the key are needed for the comparison below. Lacking either one is logged,
    // and the attempt goes on.
    if (!daemon->device_id || !daemon->sign_pub) {
      info("step=daemon_session result=skipped_unidentified");
    } else {
      auto identity = sessions.device_id();
      // Two layers are tested: the lookup itself can fail, or succeed and hold no identity.
      if (!identity || !*identity) {
        warn("step=daemon_session result=no_identity");
        co_return stop_with(BrowserAuthProblem::unavailable);
      }
      const std::string own_id = (*identity)->device_id;
      // The daemon reports its key as text, so the own key is encoded the same way before the two
      // are compared.
      const std::string own_sign_pub = common::base64_encode((*identity)->keys.verifying_key);
      // A different id calls for the whole identity, the same id with a different key only for the
      // keys, and if both match nothing is adopted.
      if (*daemon->device_id != own_id) {
        // Declared outside the block so that the result is read and logged after both locks are
        // released.
        IdentityAdoption adopted;
        {
          // Hand-over lock first, then the refresh gate, as in adopt_pair of the migration. Both
          // are passed on, so the adoption runs while they are held.
          auto handover = co_await sessions.handover_lock().lock();
          auto gate = co_await sessions.refresh_gate().lock();
          adopted = adopt_daemon_identity(sessions, *daemon->device_id, *daemon->sign_pub, handover, gate);
        }
        if (std::holds_alternative<IdentityAdopted>(adopted)) {
          info("step=daemon_session result=adopted_daemon_identity");
        } else if (const auto* refused = std::get_if<IdentityRefused>(&adopted)) {
          // A refusal leaves the two device ids different and is only logged; just a failed
          // adoption ends the attempt.
          info("step=daemon_session result=skipped_other_device_id (" + refused->reason + ")");
        } else {
          warn("step=daemon_session result=adopt_identity_failed (" + std::get<IdentityFailed>(adopted).cause + ")");
          co_return stop_with(BrowserAuthProblem::unavailable);
        }
      } else if (*daemon->sign_pub != own_sign_pub) {
        if (auto stop = co_await adopt_keys(signin, sessions, attempt, *daemon->device_id, *daemon->sign_pub))
          co_return stop;
      }
    }
  }
  co_await refresh_logout_baseline(signin, sessions);
  co_return std::nullopt;
}

}  // namespace zelk::desktop::signin
