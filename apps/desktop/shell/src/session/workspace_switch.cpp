// The session store's side of a workspace switch: the fail-closed transition written before the
// cloud is asked, the access token for the switch, the cloud request, the commit of its answer into
// `session.bin` before memory, and the settlement of a failed request by a forced refresh that
// finds out where the cloud session really is.
#include "cloud/native_grant.hpp"
#include "cloud/wire_values.hpp"
#include "cloud/workspace_switch.hpp"
#include "session/manager.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::session {
namespace {

namespace log = common::log;

// An access token this close to its expiry, in seconds, already counts as stale. At now = 1000 an
// expiry of 1030 is stale (1030 - 30 is not above 1000) and 1031 is still usable.
inline constexpr std::int64_t kFreshnessMarginS = 30;

// Refusals in this file pass an HTTP-like status such as 401 or 409. Failures to persist or
// reconcile pass 0.
CommandError plain_error(std::string code, std::string message, std::uint16_t status) {
  return CommandError{std::move(code), std::move(message), status, std::nullopt};
}

CommandError unavailable_workspace() {
  return plain_error("workspace.unavailable", "the current workspace is unavailable", 409);
}

// Accepts only the 36-character hyphenated form in lowercase hex, so an uppercase UUID is refused.
// The length test comes first because the fixed indexes 14 and 19 need it.
bool lowercase_uuid_v4(std::string_view t) {
  if (t.size() != 36 || t[14] != '4') return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // The variant digit: its top two bits must be 10, which leaves 8, 9, a and b.
  return t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b';
}

// The fail-closed marks on the loaded session and the state (the lock held).
void mark_fail_closed(SessionState& s) {
  // The caller must have checked that a session is loaded, because this dereferences it
  // unconditionally.
  SessionFile& session = *s.session;
  session.daemon_refresh.reset();
  session.suspended_at.reset();
  // A rebind can only be pending for a workspace that is known, while the switch flag below is set
  // either way.
  session.workspace_rebind_pending = session.workspace.has_value();
  session.workspace_switch_pending = true;
  ++s.generation;
  // The handover status starts afresh except for its daemon session state, which
  // commit_workspace_switch still reads to turn a pending one into none.
  DaemonHandoverStatus reset;
  if (s.daemon_handover) reset.session = s.daemon_handover->session;
  s.daemon_handover = reset;
  s.inflight_handover_generation.reset();
  s.vault_generation_carried.reset();
  s.online = false;
  s.last_error = "workspace.reconciliation_required";
}

}  // namespace

// Marks memory first and then the file, and returns whether an earlier switch was already pending.
// The caller hands that answer to switch_access_token, which then refuses to reuse the stored
// token. On a refusal nothing has been marked.
std::expected<bool, CommandError> SessionManager::begin_fail_closed_switch() {
  // Must be read before mark_fail_closed, which sets this same flag and would make the answer true
  // for every loaded session.
  const bool previous = with_state([](const SessionState& s) { return s.session && s.session->workspace_switch_pending; });
  std::optional<CommandError> refused;
  with_state([&](SessionState& s) {
    if (s.removed || s.local_sign_out_pending) {
      refused = plain_error("unauthorized", "local sign-out is pending", 401);
      return;
    }
    if (!s.session) {
      refused = plain_error("auth.signed_out", "sign in before switching workspaces", 401);
      return;
    }
    mark_fail_closed(s);
  });
  if (refused) return std::unexpected(std::move(*refused));
  // Without a saved transition the switch stops here, before the cloud is asked. The marks in
  // memory stay set, so the session remains fail-closed even though the call failed.
  if (auto saved = save_session(); !saved) {
    discard_stale_session_file();
    return std::unexpected(plain_error(
        "workspace.switch_persist_failed",
        "cannot persist the fail-closed workspace transition before switching: " + saved.error(), 0));
  }
  return previous;
}

// Gives a bearer token for the switch request in one of three ways: a copy of the stored token if
// it is fresh and nothing is unfinished, a native grant refresh, or a plain cloud refresh. The
// caller holds the refresh gate throughout and passes it on as `refresh_gate`.
boost::asio::awaitable<std::expected<common::SecretString, CommandError>> SessionManager::switch_access_token(
    webshell::AsyncRuntime& runtime, bool previous, const LockHold& refresh_gate) {
  using Result = std::expected<common::SecretString, CommandError>;
  if (sign_out_pending()) co_return Result(std::unexpected(plain_error("unauthorized", "local sign-out is pending", 401)));
  auto readiness = native_readiness();
  if (!readiness) co_return Result(std::unexpected(std::move(readiness.error())));
  std::optional<CommandError> refused;
  std::optional<common::SecretString> usable;
  common::SecretString refresh_token;
  with_state([&](const SessionState& s) {
    if (s.removed) {
      refused = plain_error("unauthorized", "local sign-out is pending", 401);
      return;
    }
    if (!s.session) {
      refused = plain_error("unauthorized", "signed out", 401);
      return;
    }
    const SessionFile& session = *s.session;
    // Copied under the lock, so the blocking refresh below works on its own text and needs no
    // access to the state.
    refresh_token = session.refresh.copy();
    const std::int64_t now = unix_now_s(*wall_);
    // A missing token is stale, but a token without a recorded expiry is not.
    const bool stale = !session.access || (session.access_exp && !(*session.access_exp - kFreshnessMarginS > now));
    // An earlier pending switch or rotation leaves it open which workspace or grant the stored
    // token belongs to, so either one forces a refresh. The copy may dereference `access` because
    // a missing token has already counted as stale.
    if (!previous && !readiness->rotation_pending && !stale) usable = session.access->copy();
  });
  if (refused) co_return Result(std::unexpected(std::move(*refused)));
  if (usable) co_return Result(std::move(*usable));

  if (readiness->native) {
    auto token = co_await refresh_native_grant(runtime, refresh_gate);
    if (!token) co_return Result(std::unexpected(native_recovery_error(token.error())));
    co_return Result(std::move(*token));
  }
  auto device = require_device_id(known_device_id());
  if (!device) co_return Result(std::unexpected(std::move(device.error())));
  // The lambda captures locals by reference. They live in the coroutine frame, which outlasts the
  // awaited call.
  auto reply = co_await runtime.run_blocking([&] { return cloud::refresh(*cloud_, refresh_token.view(), *device); });
  if (!reply) co_return Result(std::unexpected(std::move(reply.error())));
  // The switch does the daemon's work itself: no daemon workspace reconciliation here.
  auto rebind = reconcile_refreshed_workspace(*reply);
  if (!rebind) co_return Result(std::unexpected(std::move(rebind.error())));
  // Read back from the state instead of the reply, so a session that has gone in the meantime ends
  // in a 401 and not in a switch request.
  auto token = with_state([](const SessionState& s) -> std::optional<common::SecretString> {
    if (!s.session || !s.session->access) return std::nullopt;
    return s.session->access->copy();
  });
  if (!token) co_return Result(std::unexpected(plain_error("unauthorized", "signed out", 401)));
  co_return Result(std::move(*token));
}

// Checks the cloud's answer, writes it to the file, replaces the session in memory and then
// publishes the principal, in that order. Any failure is returned as text, and
// move_cloud_workspace then settles it with a forced refresh.
std::expected<void, std::string> SessionManager::commit_workspace_switch(const cloud::SwitchWorkspaceReply& reply,
                                                                         std::string_view target) {
  const std::string_view access = reply.access.view();
  const cloud::WorkspaceClaim claim = cloud::access_token_workspace(access);
  // The target must appear twice, in the reply's workspace and in the access token's own claim. A
  // token minted for another workspace is refused even when the reply names the right one.
  if (reply.workspace.id != target || claim.kind != cloud::WorkspaceClaim::Kind::present || claim.id != target)
    return std::unexpected(std::string("the cloud workspace response did not match the requested workspace"));

  // Taken before the state lock and held until the function returns, so it also covers the
  // publication at the end.
  auto barrier = barrier_->lock();
  const EventsPrincipal previous = events_principal();
  std::optional<std::string> user_id = cloud::access_token_claim(access, "sub");
  {
    const device::DeviceIdentity* identity = chain_.current();
    const auto dev = cloud::access_token_claim(access, "dev");
    // The token's user is adopted only if both ids are UUID text and its `dev` claim names this
    // device. Otherwise `user_id` is dropped and the session keeps the principal user it had.
    const bool keep = user_id && cloud::is_uuid_text(*user_id) && cloud::is_uuid_text(target) && identity &&
                      !identity->device_id.empty() && dev && *dev == identity->device_id;
    if (!keep) user_id.reset();
  }
  const std::optional<std::int64_t> exp = cloud::access_token_expiry(access);

  std::optional<std::string> failure;
  {
    auto guard = state_lock_.lock();
    SessionState& s = state_;
    // Runs with the state lock held and returns the failure text, or nothing on success.
    auto commit = [&]() -> std::optional<std::string> {
      // The lock was free during the cloud request, so a sign-out or another change may have
      // happened since. The conditions are therefore tested again here.
      if (s.local_sign_out_pending || s.authority_epoch_not_advanced || file_out_of_step() || !s.session)
        return std::string("the cloud session changed during the switch");
      SessionFile& loaded = *s.session;
      if (loaded.native) {
        if (check_install_fence(loaded.native->fence)) return std::string("native authority changed");
        const NativeShellSession& n = *loaded.native;
        // An unfinished publication, rotation, revocation or principal change must be recovered
        // first, because this commit would otherwise write over its record.
        if (n.publication_pending || n.rotation || n.revocation || loaded.principal_pending)
          return std::string("native session recovery is required");
      }
      // The minted daemon session belonged to the old workspace.
      loaded.daemon_refresh.reset();
      // This first write removes the daemon token while the file still names the old workspace. If
      // a later check or the second write fails, the file no longer holds that token.
      if (auto written = write_session_file(store_, loaded); !written) {
        discard_stale_locked(s);
        return written.error();
      }
      // The new values go into a copy, so each early return below leaves the loaded session
      // without half of the change.
      auto next = duplicate(loaded);
      if (!next) return std::string("native session unavailable");
      next->access = common::SecretString(access);
      next->access_exp = exp;
      next->workspace = WorkspaceRef{reply.workspace.id, reply.workspace.name};
      next->daemon_refresh.reset();
      next->suspended_at.reset();
      // Both marks stay set in the committed session, so a restart right after this write still
      // finds the switch pending.
      next->workspace_rebind_pending = next->workspace_switch_pending = true;
      if (user_id) next->principal_user_id = *user_id;
      next->principal_pending = false;
      if (next->native) {
        cloud::NativeGrant& grant = next->native->grant;
        if (access.empty() || access.size() > 8192) return std::string("invalid native access");
        if (!lowercase_uuid_v4(target) || !cloud::is_printable_text_view(reply.workspace.name))
          return std::string("invalid native workspace");
        if (!exp) return std::string("invalid native access expiry");
        // The wire form needs milliseconds: a time ending in T10:20:30Z loses its Z and becomes
        // T10:20:30.000Z.
        std::string expires = format_rfc3339(*exp);
        while (!expires.empty() && expires.back() == 'Z') expires.pop_back();
        expires += ".000Z";
        if (!cloud::is_wire_timestamp_text(expires)) return std::string("invalid native access expiry");
        grant.access = cloud::AccessTokenText(access);
        grant.workspace.id = cloud::WireUuid(target);
        grant.workspace.name = cloud::PrintableText(reply.workspace.name);
        grant.access_expires_at = cloud::WireTimestamp(expires);
        const NativeShellSession& n = *next->native;
        // Runs on the finished grant and before the write, so a token whose claims disagree with
        // the target, install id or shell grant never reaches the file.
        if (!access_claims_match(grant, n.target, n.fence.install_id.view(), n.pair.shell_grant_id.view()))
          return std::string("native workspace authority mismatch");
      }
      // Memory keeps the old session when this fails. A native session also marks the file as out
      // of step, which makes the test at the top of this lambda refuse later commits.
      if (auto written = write_session_file(store_, *next); !written) {
        if (next->native) set_file_out_of_step();
        return written.error();
      }
      // Only now does memory follow the file. In the opposite order a failed write would leave
      // memory in a workspace the file does not know.
      s.session = std::move(*next);
      s.note_session_changed();
      if (s.daemon_handover && s.daemon_handover->session == DaemonSessionState::pending)
        s.daemon_handover->session = DaemonSessionState::none;
      s.vault_generation_carried.reset();
      // Set on success too: the cloud has moved, but the pending marks above still stand.
      s.last_error = "workspace.reconciliation_required";
      return std::nullopt;
    };
    failure = commit();
  }
  if (failure) return std::unexpected(std::move(*failure));
  // Called after the state lock's scope has ended, with the principal captured before the change.
  publish_events_principal(previous, false);
  return {};
}

// Decides a failed request by where a forced refresh lands. If a request for B times out after the
// cloud applied it, the refresh reports B and the switch counts as done, returning A as the
// previous workspace. If it still reports A, the original failure is returned.
boost::asio::awaitable<std::expected<WorkspaceRef, CommandError>> SessionManager::settle_failed_switch(
    webshell::AsyncRuntime& runtime, WorkspaceRef previous, CommandError failure, std::string target,
    const LockHold& refresh_gate) {
  using Result = std::expected<WorkspaceRef, CommandError>;
  auto refreshed = co_await valid_access_token(runtime, true, refresh_gate);
  if (refreshed) {
    // Only the refresh's effect on the stored workspace matters here, so the token itself is wiped
    // at once.
    refreshed->token.clear();
    if (workspace_id() == target) co_return Result(std::move(previous));
    co_return Result(std::unexpected(std::move(failure)));
  }
  // The refresh failed as well, so the location is unknown and the session is marked fail-closed
  // again.
  with_state([](SessionState& s) {
    if (s.session) {
      mark_fail_closed(s);
      s.session->access_exp = 0;  // the next token request refreshes
      return;
    }
    // With no session loaded there is nothing to mark in it, so only the surrounding state is
    // reset.
    ++s.generation;
    s.daemon_handover.reset();
    s.inflight_handover_generation.reset();
    s.vault_generation_carried.reset();
    s.online = false;
    s.last_error = "workspace.reconciliation_required";
  });
  // A failed save is only logged, since the caller gets an error either way.
  if (auto saved = save_session(); !saved) {
    log::error(kLogTarget, "cannot persist fail-closed workspace state: " + saved.error());
    discard_stale_session_file();
  }
  CommandError& refusal = refreshed.error();
  // This code passes through unchanged so callers can recognise it. Any other code survives only
  // inside the message text.
  if (refusal.code == "workspace.daemon_session_missing") co_return Result(std::unexpected(std::move(refusal)));
  co_return Result(std::unexpected(plain_error(
      "workspace.reconciliation_required",
      "the workspace request was ambiguous and authoritative reconciliation failed (" + refusal.code +
          "); retry before using profiles",
      0)));
}

// Shared by both directions and returns the workspace that was left, which a caller needs to go
// back. `forward` affects only the refusal text, the logging and whether the previous name is
// kept.
boost::asio::awaitable<std::expected<WorkspaceRef, CommandError>> SessionManager::move_cloud_workspace(
    webshell::AsyncRuntime& runtime, std::string target, bool forward) {
  using Result = std::expected<WorkspaceRef, CommandError>;
  // Held in the coroutine frame until settlement ends, so no other holder of the gate can refresh
  // between these steps.
  auto gate = co_await refresh_gate_.lock();
  auto began = begin_fail_closed_switch();
  if (!began) co_return Result(std::unexpected(std::move(began.error())));
  auto token = co_await switch_access_token(runtime, *began, gate);
  if (!token) co_return Result(std::unexpected(std::move(token.error())));

  // Read after the token step, because a refresh there may itself have changed the workspace.
  std::optional<CommandError> refused;
  WorkspaceRef previous;
  with_state([&](const SessionState& s) {
    if (!s.session) {
      refused = forward ? plain_error("auth.signed_out", "sign in before switching workspaces", 401) : unavailable_workspace();
      return;
    }
    if (!s.session->workspace) {
      refused = unavailable_workspace();
      return;
    }
    previous = *s.session->workspace;
    if (!forward) previous.name.reset();
  });
  if (refused) {
    token->clear();
    co_return Result(std::unexpected(std::move(*refused)));
  }

  const common::SecretString& bearer = *token;
  auto reply = co_await runtime.run_blocking(
      [&] { return cloud::switch_session_workspace(*cloud_, bearer, target); });
  token->clear();
  CommandError failure;
  if (reply) {
    auto committed = commit_workspace_switch(*reply, target);
    // The commit reads the token through a view into the reply, so it can be wiped only
    // afterwards.
    reply->access.clear();
    if (committed) co_return Result(std::move(previous));
    if (forward) log::error(kLogTarget, "cannot persist a workspace switch: " + committed.error());
    // The cloud has already moved at this point, so a local commit failure goes through the same
    // settlement as a refused request. The log line above must come first because this moves the
    // text away.
    failure = plain_error("workspace.switch_persist_failed", std::move(committed.error()), 0);
  } else {
    failure = std::move(reply.error());
  }
  co_return co_await settle_failed_switch(runtime, std::move(previous), std::move(failure), std::move(target), gate);
}

boost::asio::awaitable<std::expected<WorkspaceRef, CommandError>> SessionManager::switch_cloud_workspace(
    webshell::AsyncRuntime& runtime, std::string target) {
  co_return co_await move_cloud_workspace(runtime, std::move(target), true);
}

// The workspace returned by the move is dropped, since a restore has nothing further to go back
// to.
boost::asio::awaitable<std::expected<void, CommandError>> SessionManager::restore_cloud_workspace(
    webshell::AsyncRuntime& runtime, std::string previous) {
  auto moved = co_await move_cloud_workspace(runtime, std::move(previous), false);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  co_return std::expected<void, CommandError>{};
}

}  // namespace zelk::desktop::session
