// Token freshness, the refresh round, the grant refresh of a browser session, the password
// refresh's workspace decision and the daemon workspace reconciliation of `SessionManager`.
#include <limits>

#include "cloud/transport_ops.hpp"
#include "session/manager.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::session {
namespace {

namespace log = common::log;

// Seconds cut from a token's life when judging it fresh: with an expiry of 1000 it is still handed
// out at 969, but at 970 it is refreshed.
inline constexpr std::int64_t kFreshnessMarginS = 30;
// A rotation is sent while it is at most this old; older, it can no longer be answered.
inline constexpr std::int64_t kRotationMaxAgeS = 86'399;
// Two passes leave room for one resend of a stored rotation plus one fresh rotation, in case the
// resend is answered with an expired token.
inline constexpr int kNativeRefreshAttempts = 2;

// Status 0 stands for a failure raised on this computer, not an HTTP answer;
// `classify_round_failure` treats it like a server outage and keeps the session.
CommandError plain_error(std::string code, std::string message, std::uint16_t status) {
  return CommandError{std::move(code), std::move(message), status, std::nullopt};
}

CommandError signed_out_error() { return plain_error("unauthorized", "signed out", 401); }

CommandError gate_not_held_error() {
  return plain_error("internal", "the refresh gate is not held by the caller", 0);
}

// Subtracts without signed overflow, which would be undefined behaviour. A negative `since` can
// only overflow upwards and a positive one downwards, so with now = 0 and the lowest possible
// start the age becomes the maximum, which the rotation age test then refuses.
std::int64_t saturating_age(std::int64_t now, std::int64_t since) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, since, &out))
    return since < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// The fence is copied out explicitly so that it can be compared again after the network call, when
// the session it came from may have been replaced.
cloud::NativeAuthFence copy_fence(const cloud::NativeAuthFence& f) {
  return cloud::NativeAuthFence{f.install_id.copy(), f.authority_epoch.copy()};
}

ShellPairKey copy_pair(const ShellPairKey& p) {
  return ShellPairKey{p.transaction_id.copy(), p.redemption_id.copy(), p.install_id.copy(),
                      p.commit_id.copy(),      p.shell_grant_id.copy(), p.daemon_grant_id.copy()};
}

// All six ids must agree; one differing id means the session was paired anew while a request was
// under way.
bool same_pair(const ShellPairKey& a, const ShellPairKey& b) {
  return a.transaction_id == b.transaction_id && a.redemption_id == b.redemption_id && a.install_id == b.install_id &&
         a.commit_id == b.commit_id && a.shell_grant_id == b.shell_grant_id && a.daemon_grant_id == b.daemon_grant_id;
}

// Includes `last_id`, the id made for each new rotation, so a reply to an earlier rotation is not
// applied to a later one even if the grant and its refresh token look the same.
bool same_request(const cloud::NativeRefreshRequest& a, const cloud::NativeRefreshRequest& b) {
  return a.grant_id == b.grant_id && a.audience == b.audience && a.install_id == b.install_id &&
         a.device_id == b.device_id && a.refresh == b.refresh && a.last_id == b.last_id;
}

// Clears a flag when the scope ends, however it ends.
struct FlagScope {
  // Held by reference, so the flag must outlive the scope. The destructor stores false whatever
  // the value was before, so scopes on one flag must not be nested.
  std::atomic<bool>& flag;
  explicit FlagScope(std::atomic<bool>& f) : flag(f) { flag.store(true); }
  ~FlagScope() { flag.store(false); }
};

}  // namespace

// Folds the native error codes into one code and message; just the status tells them apart. 401
// makes `classify_round_failure` record a removal, while 503 makes it keep the session and try
// later.
CommandError native_recovery_error(NativeErrorCode code) {
  std::uint16_t status = 503;
  switch (code) {
    case NativeErrorCode::invalid_proof:
    case NativeErrorCode::unauthorized:
    case NativeErrorCode::expired: status = 401; break;
    default: break;
  }
  return plain_error("auth.native.unavailable", "Native session recovery is required.", status);
}

std::expected<std::string, CommandError> require_device_id(const std::optional<std::string>& device_id) {
  if (device_id) return *device_id;
  return std::unexpected(plain_error("device.fingerprint_unavailable", "no device id", 0));
}

CommandError session_persist_failed_error(std::string message) {
  return plain_error("workspace.session_persist_failed", std::move(message), 0);
}

// --- readiness ------------------------------------------------------------------------------------

std::expected<NativeReadiness, CommandError> SessionManager::native_readiness() {
  // One hold of the state lock covers every test below, so the answer describes a single moment.
  // It can be outdated once the lock is released, which is why callers test the state again.
  auto guard = state_lock_.lock();
  const SessionState& s = state_;
  // Tested before looking for a session, so these conditions block password sessions and the
  // signed-out state too.
  if (file_out_of_step() || s.authority_epoch_not_advanced || s.principal_unknown)
    return std::unexpected(native_recovery_error(NativeErrorCode::unavailable));
  // No session, or a password session, is not an error here: the default value is returned and
  // `valid_access_token` reports the missing session itself.
  if (!s.session || !s.session->native) return NativeReadiness{};
  const NativeShellSession& n = *s.session->native;
  if (n.publication_pending || n.revocation || s.local_sign_out_pending || s.removed)
    return std::unexpected(native_recovery_error(NativeErrorCode::unavailable));
  if (auto refused = check_install_fence(n.fence)) return std::unexpected(native_recovery_error(*refused));
  // The second value tells the caller that a rotation is stored whose reply has not been applied
  // yet.
  return NativeReadiness{true, n.rotation.has_value()};
}

bool SessionManager::handover_allowed() {
  // Both calls come before the guard because `native_readiness` takes the state lock itself.
  if (sign_out_pending()) return false;
  if (!native_readiness()) return false;
  auto guard = state_lock_.lock();
  const SessionState& s = state_;
  // Several conditions are tested again, since the state may have changed between the release
  // inside `native_readiness` and this lock. A pending workspace rebind or a rejected daemon
  // session also rules the handover out.
  return !s.removed && !file_out_of_step() && !s.authority_epoch_not_advanced && !s.principal_unknown && s.session &&
         !s.session->workspace_rebind_pending &&
         (!s.daemon_handover || s.daemon_handover->session != DaemonSessionState::rejected);
}

// --- the token ------------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<AccessGrant, CommandError>> SessionManager::finish_with_reconciliation(
    webshell::AsyncRuntime& runtime, common::SecretString token, bool rebind, const LockHold& refresh_gate) {
  // The rebinder's own token requests run inside the reconciliation: they get the token as it is.
  if (!rebind || reconciling_.load()) co_return AccessGrant{std::move(token), false};
  // Runs before the token is released, so a caller gets no token for a workspace the daemon has
  // not yet been moved to.
  auto reconciled = co_await reconcile_daemon_workspace(runtime, refresh_gate);
  if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
  // The true flag tells `refresh_once` that the session was already confirmed and saved, so it
  // skips `confirm_session`.
  co_return AccessGrant{std::move(token), true};
}

// Hands out the stored access token if it is fresh enough, and otherwise refreshes by the
// session's kind: a grant rotation for native sessions, the plain refresh for password sessions.
// Each successful path ends in `finish_with_reconciliation`. The caller must hold this manager's
// refresh gate, so that two refreshes cannot spend the same refresh token.
boost::asio::awaitable<std::expected<AccessGrant, CommandError>> SessionManager::valid_access_token(
    webshell::AsyncRuntime& runtime, bool force, const LockHold& refresh_gate) {
  if (!refresh_gate.holds(refresh_gate_)) co_return std::unexpected(gate_not_held_error());
  if (sign_out_pending()) co_return std::unexpected(sign_out_pending_error());
  auto readiness = native_readiness();
  if (!readiness) co_return std::unexpected(std::move(readiness.error()));
  // A persisted rotation is always completed before a token is handed out.
  if (readiness->rotation_pending) force = true;

  common::SecretString refresh_token;
  std::optional<common::SecretString> usable;
  bool rebind_pending = false;
  bool switch_pending = false;
  std::optional<CommandError> refused;
  // Everything needed later is copied out in one step, because the state must not be held across
  // the awaits that follow.
  with_state([&](SessionState& s) {
    if (s.removed) {
      refused = sign_out_pending_error();
      return;
    }
    if (!s.session) {
      refused = signed_out_error();
      return;
    }
    const SessionFile& session = *s.session;
    // Copied even when the access token turns out usable; the password path below sends it.
    refresh_token = session.refresh.copy();
    const std::int64_t now = unix_now_s(*wall_);
    // A token without a known expiry counts as usable. An expiry of 0, as
    // `reconcile_refreshed_workspace` sets it, fails the test and forces a refresh.
    if (!force && session.access && (!session.access_exp || *session.access_exp - kFreshnessMarginS > now))
      usable = session.access->copy();
    rebind_pending = session.workspace_rebind_pending;
    switch_pending = session.workspace_switch_pending;
  });
  if (refused) co_return std::unexpected(std::move(*refused));

  // A pending workspace switch rules out even a fresh token, since that token may still name the
  // workspace being left.
  if (usable && !switch_pending)
    co_return co_await finish_with_reconciliation(runtime, std::move(*usable), rebind_pending, refresh_gate);

  // The pending flag is read again after the refresh, because `refresh_native_grant` sets it when
  // the new grant names another workspace; the value copied above would be out of date.
  if (readiness->native) {
    auto token = co_await refresh_native_grant(runtime, refresh_gate);
    if (!token) co_return std::unexpected(native_recovery_error(token.error()));
    co_return co_await finish_with_reconciliation(runtime, std::move(*token), workspace_rebind_pending(), refresh_gate);
  }

  // A password session: the plain refresh, then the workspace its new token names.
  auto device = require_device_id(known_device_id());
  if (!device) co_return std::unexpected(std::move(device.error()));
  // Captures by reference only: the coroutine frame outlives the blocking call.
  auto reply = co_await runtime.run_blocking([&] { return cloud::refresh(*cloud_, refresh_token.view(), *device); });
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Stores the new tokens and tells whether the daemon must be moved to another workspace.
  auto rebind = reconcile_refreshed_workspace(*reply);
  if (!rebind) co_return std::unexpected(std::move(rebind.error()));
  // The token handed out is the one the loaded session now holds, never the reply's own text.
  auto token = with_state([](const SessionState& s) -> std::optional<common::SecretString> {
    if (!s.session || !s.session->access) return std::nullopt;
    return s.session->access->copy();
  });
  if (!token) co_return std::unexpected(signed_out_error());
  // The second test covers a rebind left over from an earlier round: this refresh may name the
  // same workspace and return false while the daemon still has to be moved.
  co_return co_await finish_with_reconciliation(runtime, std::move(*token), *rebind || workspace_rebind_pending(),
                                                refresh_gate);
}

// --- the refresh round ----------------------------------------------------------------------------

boost::asio::awaitable<AccountStatus> SessionManager::refresh(webshell::AsyncRuntime& runtime) {
  // Held until the round and its status are done; the hold is passed down so the inner methods can
  // check it instead of locking again.
  auto gate = co_await refresh_gate_.lock();
  co_await refresh_once(runtime, gate);
  co_return status();
}

// Records that the server accepted the session by lifting any suspension. The barrier is held from
// reading the previous principal to saving, so that other changes made under it cannot slip in
// between.
void SessionManager::confirm_session() {
  auto barrier = barrier_->lock();
  const EventsPrincipal previous = events_principal();
  const bool loaded = with_state([](SessionState& s) {
    if (!s.session) return false;
    s.session->suspended_at.reset();
    return true;
  });
  if (!loaded) return;
  publish_events_principal(previous, false);
  save_session_logged();
}

// Turns a server rejection into a local sign-out. The state flags are set first, so later token
// requests are refused while the sign-out and the daemon logout are still being carried out.
void SessionManager::note_session_removed(const CommandError& error) {
  log::warn(kLogTarget, "cloud session rejected (" + error.code + "); preparing native sign-out");
  with_state([&](SessionState& s) {
    // A rejection is an answer, so the server was reachable.
    s.online = true;
    // Two codes mean the device itself was removed; any other rejection ends the session alone.
    s.device_removed = error.code == "device.detached" || error.code == "device.unknown";
    s.last_error = error.code;
    s.removal_seen = s.removed = s.daemon_logout_owed = true;
    s.recorded_daemon_logout_seq.reset();
    // A handover to the daemon that was ready no longer counts, as the session behind it is gone.
    if (s.daemon_handover) s.daemon_handover->grant_ready = s.daemon_handover->sync_ready = false;
  });
  mark_daemon_logout_owed();
  begin_local_sign_out();
  keeper_.notify();
}

// Decides what a failed round does to the session: a suspension is marked on it, a 401 removes it,
// and everything else leaves it in place and reports connectivity.
void SessionManager::classify_round_failure(const CommandError& e, bool sign_out_pending_at_start) {
  // A 403 with any other code falls through to the last branch and does not suspend the session.
  if (e.status == 403 && e.code == "workspace.suspended") {
    {
      auto barrier = barrier_->lock();
      const EventsPrincipal previous = events_principal();
      const bool loaded = with_state([&](SessionState& s) {
        if (!s.session) return false;
        s.session->suspended_at = format_rfc3339(unix_now_s(*wall_));
        return true;
      });
      if (loaded) {
        publish_events_principal(previous, false);
        save_session_logged();
      }
    }
    set_connectivity("workspace.suspended", true);
    log::warn(kLogTarget, "workspace suspended by the server");
    return;
  }
  if (e.status == 401) {
    // The state the round began with decides: a rejection that began the sign-out itself (the
    // grant refresh does on "auth.native.unauthorized") must still be recorded as a removal.
    if (!sign_out_pending_at_start) note_session_removed(e);
    return;
  }
  // For example, 503 from `native_recovery_error` or 0 from a failed save ends here: shown as
  // offline, with the tokens kept for the next round.
  if (e.status == 0 || e.status >= 500) {
    log::warn(kLogTarget, "session refresh deferred (" + e.code + ", status " + std::to_string(e.status) +
                              "); keeping the session's present state");
    set_connectivity(e.code, false);
    return;
  }
  log::warn(kLogTarget, "session refresh refused (" + e.code + ", status " + std::to_string(e.status) + "): " +
                            e.message);
  // What is left, such as a 429, is an answer from a reachable server, so the shell stays online
  // and shows the error.
  set_connectivity(e.code, true);
}

// One complete round under the gate: obtain a token, then record success or classify the failure.
// The outcome goes into the state, not to the caller.
boost::asio::awaitable<void> SessionManager::refresh_once(webshell::AsyncRuntime& runtime, const LockHold& refresh_gate) {
  bool skip = false;
  bool sign_out_pending_at_start = false;
  with_state([&](const SessionState& s) {
    skip = s.removed || s.local_sign_out_pending || !s.session;
    sign_out_pending_at_start = s.local_sign_out_pending;
  });
  // Nothing to refresh, or a sign-out is under way; returns without marking the session as
  // checked.
  if (skip) co_return;
  if (auto registration = require_saved_device_id(); !registration) {
    set_connectivity(registration.error().code, true);
    mark_checked();
    co_return;
  }
  auto token = co_await valid_access_token(runtime, false, refresh_gate);
  if (token) {
    // A reconciled token has already lifted the suspension and saved the session.
    if (!token->reconciled) confirm_session();
    const std::string at = format_rfc3339(unix_now_s(*wall_));
    const auto instant = monotonic_->now();
    with_state([&](SessionState& s) {
      s.online = true;
      s.last_error.reset();
      s.last_refresh_at = at;
      s.last_refresh_instant = instant;
    });
  } else {
    classify_round_failure(token.error(), sign_out_pending_at_start);
  }
  // Reached after success and failure alike: checked means that a round finished, not that it went
  // well.
  mark_checked();
}

// --- the grant refresh of a browser session -------------------------------------------------------

boost::asio::awaitable<std::expected<common::SecretString, NativeErrorCode>> SessionManager::refresh_native_grant(
    webshell::AsyncRuntime& runtime, const LockHold& refresh_gate) {
  // Without the gate two callers could rotate the same grant at once.
  if (!refresh_gate.holds(refresh_gate_)) co_return std::unexpected(NativeErrorCode::unavailable);
  for (int attempt = 0; attempt < kNativeRefreshAttempts; ++attempt) {
    cloud::NativeRefreshRequest sent;
    cloud::NativeAuthFence sent_fence;
    ShellPairKey sent_pair;
    bool resend = false;
    // 1-7: prepare the rotation and persist it before anything leaves this computer.
    {
      // The barrier is taken before the state lock, here and in the second locked block; the
      // reverse order in one place could deadlock.
      auto barrier = barrier_->lock();
      auto guard = state_lock_.lock();
      SessionState& s = state_;
      if (s.local_sign_out_pending || s.removed || s.authority_epoch_not_advanced || !s.session)
        co_return std::unexpected(NativeErrorCode::unauthorized);
      // The changes go into a duplicate, so each refusal below leaves the loaded session as it
      // was.
      auto copy = duplicate(*s.session);
      if (!copy) co_return std::unexpected(NativeErrorCode::unavailable);
      if (!copy->native) co_return std::unexpected(NativeErrorCode::unauthorized);
      NativeShellSession& n = *copy->native;
      if (auto refused = check_install_fence(n.fence)) co_return std::unexpected(*refused);
      if (n.revocation || n.publication_pending) co_return std::unexpected(NativeErrorCode::busy);
      const std::int64_t now = unix_now_s(*wall_);
      // A stored rotation means an earlier call whose reply was lost or not applied. It is sent
      // again with the same id and body, not replaced by a new one.
      resend = n.rotation.has_value();
      if (!resend) {
        cloud::NativeRefreshRequest request;
        request.grant_id = n.grant.grant_id.copy();
        request.audience = cloud::NativeAudience::shell;
        request.install_id = n.fence.install_id.copy();
        request.device_id = n.target.device_id.copy();
        request.refresh = n.grant.refresh.copy();
        auto rotation_id = new_uuid_v4(*random_);
        if (!rotation_id) co_return std::unexpected(NativeErrorCode::unavailable);
        request.last_id = cloud::WireUuid(*rotation_id);
        // The id now lives in the request, so the plain text copy is wiped.
        common::secure_zero(rotation_id->data(), rotation_id->size());
        common::SecretString body;
        // Building the body may throw; that becomes an ordinary refusal before anything was stored
        // or sent.
        try {
          body = request.body();
        } catch (...) {
          co_return std::unexpected(NativeErrorCode::unavailable);
        }
        // The body is kept beside the request it was built from, together with the start time that
        // limits how long it may be resent.
        n.rotation = cloud::NativeRotation{std::move(request), cloud::AnyText(body.view()), now};
      }
      const cloud::NativeRotation& rotation = *n.rotation;
      // A rotation made just now has age 0. A stored one passes at 86,399 seconds and is refused
      // as unauthorized at 86,400.
      if (saturating_age(now, rotation.started_at_s) > kRotationMaxAgeS)
        co_return std::unexpected(NativeErrorCode::unauthorized);
      // Request and body must still describe the same call; a stored pair that disagrees is not
      // sent.
      if (!rotation.request.matches_body(rotation.body.view()))
        co_return std::unexpected(NativeErrorCode::invalid_proof);
      // Written before sending: if the program stops or the reply is lost, the next start still
      // knows which rotation to repeat. Sending first could leave the server with a new refresh
      // token and this computer with the old one.
      if (auto refused = write_checked_locked(*copy)) co_return std::unexpected(*refused);
      // These copies outlive the locks and serve to check, once the reply is in, that the session
      // is still the one that asked.
      sent = rotation.request.copy();
      sent_fence = copy_fence(n.fence);
      sent_pair = copy_pair(n.pair);
      // The loaded session changes only after the file was written, so memory does not run ahead
      // of the disk.
      s.session = std::move(*copy);
    }

    // 8-9: the call, proved by the latest device identity.
    const device::DeviceIdentity* identity = chain_.current();
    if (!identity || identity->device_id.empty()) co_return std::unexpected(NativeErrorCode::unavailable);
    // The call gets its own client reference, keys and request, so it does not depend on session
    // state that may change while it waits.
    std::shared_ptr<const cloud::CloudClient> client = cloud_;
    device::DeviceKeys keys = identity->keys.copy();
    cloud::NativeRefreshRequest request = sent.copy();
    auto reply = co_await cloud::refresh_grant(runtime, std::move(client), std::move(keys), std::move(request));
    if (!reply) {
      const cloud::NativeCallError& failure = reply.error();
      // A failure without a cloud code, such as a broken connection, becomes unavailable. The
      // rotation stays stored in both cases, so a later call can resend it.
      if (failure.kind == cloud::NativeCallError::Kind::Cloud && failure.cloud) {
        const NativeErrorCode code = failure.cloud->code;
        // The server no longer accepts the grant, so the sign-out starts here, before the error
        // reaches the refresh round.
        if (code == NativeErrorCode::unauthorized) {
          begin_local_sign_out();
          with_state([](SessionState& s) { s.removed = true; });
        }
        co_return std::unexpected(code);
      }
      co_return std::unexpected(NativeErrorCode::unavailable);
    }
    cloud::NativeGrant& grant = reply->grant;

    // 10: the install record must still be the one the request was fenced by.
    if (auto refused = check_install_fence(sent_fence)) co_return std::unexpected(*refused);
    const auto expires = parse_rfc3339_seconds(grant.access_expires_at.view());
    // An expiry that cannot be parsed counts as expired. It is worked out now because the grant is
    // moved into the session below.
    const bool expired = !expires || *expires <= unix_now_s(*wall_);

    // 11-12: check the reply against the session as it is now, then apply it.
    common::SecretString token;
    {
      auto barrier = barrier_->lock();
      const EventsPrincipal previous = events_principal();
      std::optional<NativeErrorCode> refused;
      {
        auto guard = state_lock_.lock();
        SessionState& s = state_;
        // As a lambda, each refusal is a plain return, and the state lock is released before the
        // result is acted on. Until the last step just the duplicate is changed, so a refusal
        // keeps the loaded session and its rotation.
        auto check = [&]() -> std::optional<NativeErrorCode> {
          if (s.local_sign_out_pending || s.removed || !s.session) return NativeErrorCode::unauthorized;
          auto copy = duplicate(*s.session);
          if (!copy) return NativeErrorCode::unavailable;
          if (!copy->native) return NativeErrorCode::unauthorized;
          NativeShellSession& n = *copy->native;
          // Install, pairing and rotation must all be those the request was sent for; otherwise
          // the reply belongs to a session that has since been replaced.
          if (!(n.fence.install_id == sent_fence.install_id) || !(n.fence.authority_epoch == sent_fence.authority_epoch))
            return NativeErrorCode::invalid_proof;
          if (!same_pair(n.pair, sent_pair)) return NativeErrorCode::invalid_proof;
          if (!n.rotation || !same_request(n.rotation->request, sent)) return NativeErrorCode::invalid_proof;
          if (!access_claims_match(grant, n.target, n.fence.install_id.view(), n.pair.shell_grant_id.view()))
            return NativeErrorCode::invalid_proof;
          // A refresh may change the workspace but not the account.
          if (!(grant.account.id == n.grant.account.id)) return NativeErrorCode::invalid_proof;
          if (n.publication_pending && !(grant.workspace.id == n.original_workspace))
            return NativeErrorCode::invalid_proof;
          // Compared before the old grant is overwritten a few lines below.
          const bool workspace_changed = !(grant.workspace.id == n.grant.workspace.id);
          copy->refresh = common::SecretString(grant.refresh.view());
          copy->access = common::SecretString(grant.access.view());
          copy->access_exp = cloud::access_token_expiry(grant.access.view());
          copy->workspace = WorkspaceRef{std::string(grant.workspace.id.view()), std::string(grant.workspace.name.view())};
          copy->email = std::string(grant.account.email.view());
          // Set but not cleared here, so a rebind still owed from an earlier round survives a
          // refresh that names the same workspace.
          if (workspace_changed) copy->workspace_rebind_pending = true;
          // Copied before the grant is moved away on the next line.
          token = common::SecretString(grant.access.view());
          n.grant = std::move(grant);
          // Cleared in the same write that stores the new refresh token, so the file holds either
          // the old grant with its rotation or the new grant without one.
          n.rotation.reset();
          if (auto write_refused = write_checked_locked(*copy)) return write_refused;
          s.session = std::move(*copy);
          if (workspace_changed) s.note_session_changed();
          return std::nullopt;
        };
        refused = check();
      }
      if (refused) co_return std::unexpected(*refused);
      // Done after the state lock is released but still under the barrier.
      publish_events_principal(previous, false);
    }

    // 13: a resent rotation may be answered with a token that already expired; one fresh
    // rotation follows it.
    if (expired) {
      // Tested after saving, because the new refresh token is needed even when the access token is
      // dead. If pass 0 resent a rotation, pass 1 finds none stored and makes one with a new id; a
      // fresh rotation that comes back expired fails at once.
      if (resend && attempt + 1 < kNativeRefreshAttempts) continue;
      co_return std::unexpected(NativeErrorCode::unavailable);
    }
    co_return std::move(token);
  }
  co_return std::unexpected(NativeErrorCode::unavailable);
}

// --- the password refresh's workspace -------------------------------------------------------------

std::expected<bool, CommandError> SessionManager::reconcile_refreshed_workspace(const cloud::RefreshReply& reply) {
  // Covers reading the old principal, changing the session and saving it, as in `confirm_session`.
  auto barrier = barrier_->lock();
  const EventsPrincipal previous = events_principal();
  const std::string_view access = reply.access.view();
  std::optional<std::string> sub = cloud::access_token_claim(access, "sub");
  // A subject that is not a UUID is treated as missing.
  if (sub && !cloud::is_uuid_text(*sub)) sub.reset();
  const cloud::WorkspaceClaim claim = cloud::access_token_workspace(access);
  const std::optional<std::int64_t> exp = cloud::access_token_expiry(access);
  const device::DeviceIdentity* snapshot = chain_.current();
  const auto dev = cloud::access_token_claim(access, "dev");
  const bool present = claim.kind == cloud::WorkspaceClaim::Kind::present;
  // The user id is taken over just when the token names a valid user and workspace and was issued
  // for this very device; otherwise the stored id stays.
  const bool retain_user = sub && present && cloud::is_uuid_text(claim.id) && snapshot &&
                           !snapshot->device_id.empty() && dev && *dev == snapshot->device_id;
  bool rebind = false;
  bool loaded = true;
  with_state([&](SessionState& s) {
    ++s.generation;
    if (!s.session) {
      loaded = false;
      return;
    }
    SessionFile& session = *s.session;
    // Same means both name one workspace id, or neither names a workspace. Going from A to B, from
    // A to none or from none to A all lead to a rebind.
    const bool same = (session.workspace && present && claim.id == session.workspace->id) ||
                      (!session.workspace && claim.kind == cloud::WorkspaceClaim::Kind::absent);
    // A pending switch needs the rebind even if the token names the workspace already stored.
    rebind = same ? session.workspace_switch_pending : true;
    session.refresh = reply.refresh.copy();
    session.access = reply.access.copy();
    session.access_exp = exp;
    if (retain_user) session.principal_user_id = *sub;
    // With the workspace unchanged, new tokens are all there is to store; the daemon state below
    // stays valid.
    if (!rebind) return;
    session.suspended_at.reset();
    if (present) {
      // The token supplies an id but no name, so the known name is kept just when the id is the
      // same.
      std::optional<std::string> name = same && session.workspace ? session.workspace->name : std::nullopt;
      session.workspace = WorkspaceRef{claim.id, std::move(name)};
    } else {
      session.workspace.reset();
      // Without an authoritative workspace the next token request refreshes again.
      session.access_exp = 0;
    }
    session.workspace_rebind_pending = true;
    session.daemon_refresh.reset();
    if (s.daemon_handover) {
      // Read before the handover status is reset below. The generation is carried over only if its
      // sync had finished.
      s.vault_generation_carried = s.daemon_handover->sync_ready ? s.daemon_handover->generation : std::nullopt;
      DaemonSessionState kept = s.daemon_handover->session;
      // A handover still pending belonged to the old workspace and is dropped; other session
      // states are kept.
      if (kept == DaemonSessionState::pending) kept = DaemonSessionState::none;
      s.daemon_handover = DaemonHandoverStatus{};
      s.daemon_handover->session = kept;
    } else {
      s.vault_generation_carried.reset();
    }
    s.inflight_handover_generation.reset();
    // Stays offline with this error until `reconcile_daemon_workspace` succeeds and clears both.
    s.online = false;
    s.last_error = "workspace.reconciliation_required";
  });
  if (!loaded) return std::unexpected(signed_out_error());
  publish_events_principal(previous, false);
  if (auto saved = save_session(); !saved) {
    // After a workspace change the file on disk still describes the old workspace, so it must not
    // be loaded at the next start. Without a change it is left alone.
    if (rebind) discard_stale_session_file();
    return std::unexpected(session_persist_failed_error(saved.error()));
  }
  return rebind;
}

// --- the daemon workspace reconciliation ----------------------------------------------------------

void SessionManager::mark_reconciliation_required() {
  // The pending rebind flag is not touched, so the next token request tries the reconciliation
  // again.
  with_state([](SessionState& s) {
    s.note_session_changed();
    s.online = false;
    s.last_error = "workspace.reconciliation_required";
  });
}

boost::asio::awaitable<std::expected<void, CommandError>> SessionManager::reconcile_daemon_workspace(
    webshell::AsyncRuntime& runtime, const LockHold& refresh_gate) {
  if (!refresh_gate.holds(refresh_gate_)) co_return std::unexpected(gate_not_held_error());
  // The id is copied because the session may change during the rebind; it is compared with the
  // session again afterwards.
  auto workspace = with_state([](const SessionState& s) -> std::optional<std::string> {
    if (!s.session || !s.session->workspace_rebind_pending || !s.session->workspace) return std::nullopt;
    return s.session->workspace->id;
  });
  if (!workspace)
    co_return std::unexpected(
        plain_error("workspace.reconciliation_required", "the refreshed session has no authoritative workspace", 0));
  WorkspaceRebinder* rebinder = workspace_rebinder();
  if (!rebinder)
    co_return std::unexpected(
        plain_error("workspace.reconciliation_required", "daemon workspace reconciliation is unavailable", 0));

  std::expected<void, CommandError> rebound;
  {
    // While this is set, token requests made by the rebinder get their token directly; without it
    // they would start another reconciliation inside this one. The inner block clears it before
    // the result is handled.
    FlagScope running(reconciling_);
    rebound = co_await rebinder->rebind(runtime, *workspace, refresh_gate);
  }
  if (!rebound) {
    mark_reconciliation_required();
    // Just this code is passed on, with 409, which a refresh round reports as a refusal while
    // online. Other failures get status 0 and count as a deferred round.
    const bool missing = rebound.error().code == "workspace.daemon_session_missing";
    co_return std::unexpected(plain_error(missing ? "workspace.daemon_session_missing" : "workspace.reconciliation_required",
                                          std::move(rebound.error().message), missing ? 409 : 0));
  }

  const std::string at = format_rfc3339(unix_now_s(*wall_));
  const auto instant = monotonic_->now();
  bool switch_was = false;
  std::optional<CommandError> refused;
  with_state([&](SessionState& s) {
    if (!s.session) {
      refused = signed_out_error();
      return;
    }
    SessionFile& session = *s.session;
    // A sign-out or another switch may have happened during the await. The daemon was then moved
    // for a workspace that is no longer current, so success must not be recorded.
    if (!session.workspace_rebind_pending || !session.workspace || session.workspace->id != *workspace) {
      refused = plain_error("workspace.reconciliation_required", "the shell session changed during daemon reconciliation", 0);
      return;
    }
    session.suspended_at.reset();
    // Remembered so that a failed save can put the flag back as it was.
    switch_was = session.workspace_switch_pending;
    session.workspace_rebind_pending = session.workspace_switch_pending = false;
    s.online = true;
    s.last_error.reset();
    s.last_refresh_at = at;
    s.last_refresh_instant = instant;
    s.checked = true;
    s.vault_generation_carried.reset();
  });
  if (refused) co_return std::unexpected(std::move(*refused));
  // If the finished rebind cannot be saved, it counts as not done: the flags are restored and the
  // next token request repeats it.
  if (auto saved = save_session(); !saved) {
    with_state([&](SessionState& s) {
      if (s.session) {
        s.session->workspace_rebind_pending = true;
        s.session->workspace_switch_pending = switch_was;
      }
      s.note_session_changed();
      s.online = false;
      s.last_error = "workspace.session_persist_failed";
    });
    co_return std::unexpected(session_persist_failed_error(saved.error()));
  }
  co_return std::expected<void, CommandError>{};
}

}  // namespace zelk::desktop::session
