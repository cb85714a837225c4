// Installing a finished browser sign-in as the session, preparing the install record it is fenced
// by, and the first, local step of every sign-out.
#include "session/manager.hpp"

namespace zelk::desktop::session {
// Copies by writing the grant to JSON and reading it back, so the copy passes the same reader as a
// received grant. Failures and exceptions both come back as an empty result, which callers must
// check.
std::optional<cloud::NativeGrant> copy_grant(const cloud::NativeGrant& grant) {
  try {
    common::SecretString text = grant.to_json();
    auto back = cloud::read_native_grant(text.view());
    if (!back) return std::nullopt;
    return std::move(*back);
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// The bytes are zeroed before clear(), which by itself only resets the length and would leave the
// characters in memory.
void wipe(std::string& text) {
  common::secure_zero(text.data(), text.size());
  text.clear();
}

}  // namespace

// Returns the install record, creating or completing it when needed. Every record it returns has
// an authority epoch, which install_session relies on when it dereferences one. The barrier is
// released on return, so the caller has to check again whatever it depends on.
std::expected<NativeInstallFile, NativeErrorCode> SessionManager::load() {
  if (auto identity = load_device_identity(); !identity) return std::unexpected(identity.error());
  auto barrier = barrier_->lock();
  // A new sign-in may start only from a signed-out principal and, by the next check, with no
  // daemon logout owed.
  if (!std::holds_alternative<PrincipalSignedOut>(events_principal())) return std::unexpected(NativeErrorCode::busy);
  if (daemon_logout_owed()) return std::unexpected(NativeErrorCode::busy);
  if (!clear_never_registered_marker()) return std::unexpected(NativeErrorCode::unavailable);
  if (file_out_of_step()) return std::unexpected(NativeErrorCode::unavailable);

  // Gives a record without an epoch a new one and writes it before returning it, so no caller gets
  // an epoch that failed to reach the file. A record that has one passes through without a write.
  auto complete = [this](NativeInstallFile record) -> std::expected<NativeInstallFile, NativeErrorCode> {
    if (record.authority_epoch) return record;
    auto epoch = new_uuid_v4(*random_);
    if (!epoch) return std::unexpected(NativeErrorCode::unavailable);
    record.authority_epoch = cloud::WireUuid(*epoch);
    wipe(*epoch);
    if (auto written = write_install_file(record, false); !written) return std::unexpected(written.error());
    return record;
  };

  auto read = read_install_file(store_.folder);
  // An unreadable record is an error and is not treated as absent, so it is not replaced by a new
  // installation id.
  if (std::holds_alternative<InstallUnreadable>(read)) return std::unexpected(NativeErrorCode::unavailable);
  if (auto* present = std::get_if<NativeInstallFile>(&read)) return complete(std::move(*present));

  auto install_id = new_uuid_v4(*random_);
  // The second id is requested only if the first was made, which leaves a single id to wipe on
  // failure.
  auto epoch = install_id ? new_uuid_v4(*random_) : std::nullopt;
  if (!install_id || !epoch) {
    if (install_id) wipe(*install_id);
    return std::unexpected(NativeErrorCode::unavailable);
  }
  NativeInstallFile record{1, cloud::WireUuid(*install_id), cloud::WireUuid(*epoch)};
  wipe(*install_id);
  wipe(*epoch);
  // Unlike the write in `complete`, this one passes true and can answer already_exists, which is
  // handled below.
  auto written = write_install_file(record, true);
  if (!written) return std::unexpected(written.error());
  if (*written != InstallWrite::already_exists) return record;
  // Another process made the record first: use what it wrote.
  auto again = read_install_file(store_.folder);
  auto* present = std::get_if<NativeInstallFile>(&again);
  if (!present) return std::unexpected(NativeErrorCode::unavailable);
  return complete(std::move(*present));
}

// Checks the grant, writes the session file and then publishes the session. An empty result means
// success. Refusals before the write leave the loaded session as it was.
std::optional<NativeErrorCode> SessionManager::install_session(const cloud::NativeGrant& grant,
                                                               const cloud::NativeTargetDevice& target,
                                                               common::SecretString transaction_id,
                                                               common::SecretString redemption_id,
                                                               std::optional<Handover> handover) {
  // 1. The install record the new session is fenced by.
  auto record = load();
  // load() must run before this function takes the barrier, because it locks the barrier itself.
  if (!record) return record.error();
  // 2. The grant must be this installation's shell grant for this device and key.
  if (grant.audience != cloud::NativeAudience::shell || !(grant.install_id == record->install_id) ||
      !(grant.device_id == target.device_id) || !(grant.sign_pub == target.sign_pub))
    return NativeErrorCode::invalid_proof;
  // 3. Held until the new session is published.
  auto barrier = barrier_->lock();
  // 4-5. The identity and the install record again: the barrier was free since step 1.
  if (auto identity = load_device_identity(); !identity) return identity.error();
  // The fence is built from the record read in step 1. check_install_fence then compares it under
  // the barrier, since a sign-out in between could have rotated the epoch.
  const cloud::NativeAuthFence fence{record->install_id.copy(), record->authority_epoch->copy()};
  if (auto refused = check_install_fence(fence)) return refused;
  // 6.
  std::optional<NativeErrorCode> busy = with_state([](const SessionState& s) -> std::optional<NativeErrorCode> {
    if (s.daemon_logout_owed) return NativeErrorCode::busy;
    if (s.session) return NativeErrorCode::unauthorized;
    return std::nullopt;
  });
  if (busy) return busy;
  // 7.
  const EventsPrincipal previous = events_principal();
  // 8. The session, member by member.
  auto commit_id = new_uuid_v4(*random_);
  auto daemon_grant_id = commit_id ? new_uuid_v4(*random_) : std::nullopt;
  // The grant is copied before the session is assembled, so a failed copy returns with nothing
  // written.
  auto grant_copy = copy_grant(grant);
  if (!commit_id || !daemon_grant_id || !grant_copy) {
    if (commit_id) wipe(*commit_id);
    return NativeErrorCode::unavailable;
  }
  SessionFile session;
  session.v = 2;
  NativeShellSession native{
      cloud::NativeAuthFence{record->install_id.copy(), record->authority_epoch->copy()},
      ShellPairKey{cloud::WireUuid(transaction_id.view()), cloud::WireUuid(redemption_id.view()), grant.install_id.copy(),
                   cloud::WireUuid(*commit_id), grant.grant_id.copy(), cloud::WireUuid(*daemon_grant_id)},
      target.copy(),
      grant.workspace.id.copy(),
      std::move(*grant_copy),
      false,
      std::nullopt,
      std::nullopt};
  // The ids now live in the session's own key, so the plain strings and the two transaction
  // secrets are cleared at once.
  wipe(*commit_id);
  wipe(*daemon_grant_id);
  transaction_id.clear();
  redemption_id.clear();
  session.native = std::move(native);
  session.email = std::string(grant.account.email.view());
  session.refresh = common::SecretString(grant.refresh.view());
  session.access = common::SecretString(grant.access.view());
  session.access_exp = cloud::access_token_expiry(grant.access.view());
  session.workspace = WorkspaceRef{std::string(grant.workspace.id.view()), std::string(grant.workspace.name.view())};
  session.signed_in_at = format_rfc3339(unix_now_s(*wall_));
  session.principal_user_id = std::string(grant.account.id.view());
  session.handover = std::move(handover);
  // 9.
  if (auto refused = write_checked_session(session)) return refused;
  // 10. What an earlier session left behind.
  remove_store_file(store_.folder, kDaemonLogoutOwedFile);
  clear_cli_logout_marker();
  clear_pin_repaired_marker();
  // 11.
  with_state([&](SessionState& s) {
    s.session = std::move(session);
    // These flags described the previous session and would otherwise carry over to the new one.
    s.principal_unknown = s.removal_seen = s.device_removed = false;
    s.last_error.reset();
    s.note_session_changed();
  });
  // 12-14.
  publish_events_principal(previous, false);
  keeper_.notify();
  return std::nullopt;
}

// Makes the session unusable locally before anything else happens. Epoch, flags, file and
// principal are handled in that order under the barrier, so install_session cannot slip in
// between.
void SessionManager::begin_local_sign_out() {
  auto barrier = barrier_->lock();
  const EventsPrincipal previous = events_principal();
  {
    auto guard = state_lock_.lock();
    // A repeated call ends here, so the epoch is not rotated a second time and nothing is
    // published again.
    if (state_.local_sign_out_pending) return;
    // The rotation and the pending flag are one step for every reader of the flags: from here on
    // the stored browser session no longer passes the install fence.
    if (rotate_authority_epoch()) state_.authority_epoch_not_advanced = true;
    state_.local_sign_out_pending = true;
    if (state_.session) state_.session->principal_pending = true;
  }
  // The save runs after the inner scope has released the state lock. If it fails, the file is
  // marked out of step, and load() answers unavailable while that mark stands.
  if (!file_out_of_step()) {
    if (!save_session()) set_file_out_of_step();
  }
  publish_events_principal(previous, true);
}

}  // namespace zelk::desktop::session
