// How far the loaded session was handed to the daemon: the start of a hand-over round, the
// outcome recorded for the daemon process generation it targeted, and a confirmed daemon sign-out.
#include "session/manager.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::session {
namespace {

namespace log = common::log;

// Sets only the session state and leaves every other member at its default.
DaemonHandoverStatus initial_status(DaemonSessionState state) {
  DaemonHandoverStatus status;
  status.session = state;
  return status;
}

}  // namespace

// Opens a round for one daemon process. record_daemon_adoption later accepts an outcome only for
// the generation noted here, so this call has to come first.
void SessionManager::begin_daemon_handover(std::uint64_t daemon_generation) {
  with_state([&](SessionState& s) {
    // The state's own generation moves on even when no session is loaded; it is a separate counter
    // from daemon_generation.
    ++s.generation;
    if (!s.session) {
      s.inflight_handover_generation.reset();
      return;
    }
    // Only the session state is carried over from the previous round. The other results start
    // again from their defaults, since they described an earlier delivery.
    s.daemon_handover = initial_status(s.daemon_handover ? s.daemon_handover->session : DaemonSessionState::none);
    s.inflight_handover_generation = daemon_generation;
  });
}

// Records what a round achieved. The comparisons are made before the state is changed, and the
// result is stored only if the round is still the one in flight. False means that nothing was
// recorded, or that the adoption could not be saved.
bool SessionManager::record_daemon_adoption(std::uint64_t daemon_generation, bool connection_current,
                                            DaemonSessionState state, const std::optional<DaemonSessionStatus>& status,
                                            bool vault_delivered) {
  // 2. The shell's side as the account status shows it, and the signing key of the identity.
  const AccountStatus account = this->status();
  const std::optional<std::string>& shell_device = account.device_id;
  const std::optional<std::string> shell_workspace =
      account.workspace ? std::optional<std::string>(account.workspace->id) : std::nullopt;
  std::optional<std::string> shell_key;
  // The key is base64 encoded because the status carries sign_pub as text. Without an identity it
  // stays empty.
  if (auto identity = device_id()) shell_key = common::base64_encode((*identity)->keys.verifying_key);

  // 3-5.
  std::optional<bool> device_id_match;
  bool full_match = false;
  if (status) {
    // Stays empty unless both sides name a device, so "not known" remains distinct from
    // "different". Only a definite false logs the mismatch below.
    if (shell_device && status->device_id) device_id_match = *shell_device == *status->device_id;
    if (connection_current) {
      const EventsPrincipal principal = events_principal();
      const auto* known = std::get_if<PrincipalKnown>(&principal);
      // A full match needs a known principal with the daemon's account id, an active and online
      // session, and equal device, key and workspace. An absent `online` does not count as online.
      // With connection_current false this is not evaluated and full_match stays false.
      full_match = known && status->account_id && known->user_id == *status->account_id && status->state == "active" &&
                   status->online == true && status->device_id == shell_device && status->sign_pub == shell_key &&
                   status->workspace_id == shell_workspace;
    }
    if (device_id_match == false) {
      const device::DeviceIdentity* latest = identity_chain().current();
      const std::string ours = latest ? latest->device_id : pinned_device_id().value_or("?");
      log::error(kLogTarget, "DEVICE ID MISMATCH: the shell computed " + ours + " but the daemon computed " +
                                 *status->device_id +
                                 "; the two fingerprints must agree (packages/zelkd/src/device vs src/device) or the "
                                 "cloud sees two devices");
    }
  }
  // Delivering the vault is not enough: the device ids must also be known to agree, so an unknown
  // match gives false.
  const bool sync_ready = vault_delivered && device_id_match == true;

  // 6-9.
  const bool recorded = with_state([&](SessionState& s) {
    // After begin_daemon_handover(7) and then begin_daemon_handover(8), a late outcome for 7 is
    // refused and one for 8 is accepted. Recording clears the in-flight value, so a second outcome
    // for 8 is refused too.
    if (!s.session || s.inflight_handover_generation != daemon_generation) return false;
    if (full_match || state == DaemonSessionState::handed_over) set_handover_blocker(std::nullopt);
    // The daemon now holds its own session.
    if (state == DaemonSessionState::handed_over) s.session->daemon_refresh.reset();
    DaemonHandoverStatus next;
    next.generation = daemon_generation;
    next.daemon_device_id = status ? status->device_id : std::nullopt;
    next.grant_ready = full_match;
    next.sync_ready = sync_ready;
    next.device_id_match = device_id_match;
    next.session = state;
    s.daemon_handover = std::move(next);
    s.inflight_handover_generation.reset();
    return true;
  });
  if (!recorded) return false;

  // 10.
  if (state == DaemonSessionState::handed_over) {
    // Only a completed hand-over is saved here, because it removed daemon_refresh from the
    // session. If the save fails, the session file is discarded and the progress falls back to
    // none, so the adoption is not reported as done.
    if (auto saved = save_session(); !saved) {
      log::error(kLogTarget, "cannot persist daemon session adoption: " + saved.error());
      discard_stale_session_file();
      reset_daemon_progress(DaemonSessionState::none);
      return false;
    }
  }
  return true;
}

// With a session the progress restarts in the given state. Without one both the progress and the
// in-flight round are dropped, so a late outcome finds nothing to match.
void SessionManager::reset_daemon_progress(DaemonSessionState state) {
  with_state([&](SessionState& s) {
    if (s.session) {
      s.daemon_handover = initial_status(state);
    } else {
      s.daemon_handover.reset();
      s.inflight_handover_generation.reset();
    }
  });
}

// Delivery counts for one daemon process only: recorded for generation 4, it is false when asked
// about 5.
bool SessionManager::vault_delivered_to(std::uint64_t daemon_generation) const {
  return with_state([&](const SessionState& s) {
    return s.daemon_handover && s.daemon_handover->generation == daemon_generation && s.daemon_handover->sync_ready;
  });
}

// Hands out copies, so the caller can use them after the state is released. If the grant cannot be
// copied the whole result is empty, which keeps it distinct from a hand-over that has no grant.
std::optional<Handover> SessionManager::pending_handover() const {
  return with_state([](const SessionState& s) -> std::optional<Handover> {
    if (!s.session || !s.session->handover) return std::nullopt;
    const Handover& h = *s.session->handover;
    Handover out{h.op_id.copy(), std::nullopt};
    if (h.grant) {
      out.grant = copy_grant(*h.grant);
      if (!out.grant) return std::nullopt;
    }
    return out;
  });
}

// Withholds the token when the session is removed, a sign-out is pending, or the file, epoch or
// principal is unsettled. After record_daemon_adoption with handed_over there is no token left to
// return.
std::optional<common::SecretString> SessionManager::daemon_refresh_token() const {
  return with_state([this](const SessionState& s) -> std::optional<common::SecretString> {
    if (!s.session || !s.session->daemon_refresh || s.removed || s.local_sign_out_pending || file_out_of_step() ||
        s.authority_epoch_not_advanced || s.principal_unknown)
      return std::nullopt;
    return s.session->daemon_refresh->copy();
  });
}

std::optional<std::string> SessionManager::workspace_id() const {
  return with_state([](const SessionState& s) -> std::optional<std::string> {
    if (!s.session || !s.session->workspace) return std::nullopt;
    return s.session->workspace->id;
  });
}

// Settles the owed logout in memory first and then removes its marker file, keeping the sequence
// that settled it.
void SessionManager::record_daemon_logout(std::uint64_t sequence) {
  with_state([&](SessionState& s) {
    s.daemon_logout_owed = false;
    s.recorded_daemon_logout_seq = sequence;
  });
  remove_store_file(store_.folder, kDaemonLogoutOwedFile);
}

}  // namespace zelk::desktop::session
