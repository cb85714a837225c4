// One session hand-over step: what is owed first, then the daemon's session judged against the
// desktop's and the action the judgement calls for.
#include "handover/handover.hpp"

#include <chrono>
#include <variant>

#include "cloud/client.hpp"
#include "session/install_record.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::handover {
namespace {

namespace log = common::log;
using session::DaemonSessionState;

std::string status_text(std::uint16_t status) { return std::to_string(status); }

// Only PrincipalKnown yields an id. With any other alternative in the variant the vault is asked
// for a body without a user id, and it may return none.
std::optional<std::string> principal_user_id(session::SessionManager& sessions) {
  const session::EventsPrincipal principal = sessions.events_principal();
  if (const auto* known = std::get_if<session::PrincipalKnown>(&principal)) return known->user_id;
  return std::nullopt;
}

// Step 11: the vault key for an aligned daemon; whether it was delivered.
boost::asio::awaitable<bool> deliver_vault(const Context& ctx, const daemon::DaemonConnection& connection) {
  // Without a body nothing is sent, and the false returned here is what the caller records as the
  // delivery outcome, so a later step can try again.
  auto body = ctx.vault->handover_body(principal_user_id(*ctx.sessions));
  if (!body) {
    log::debug(kLogTarget, "sync vault not delivered: no vault key or principal yet");
    co_return false;
  }
  api::ApiRequest request;
  request.method = "POST";
  request.path = "/v1/sync/keys/unlock";
  request.body = std::move(*body);
  auto reply = co_await ctx.api->send(*ctx.supervisor, connection, request);
  if (!reply) {
    log::warn(kLogTarget, "sync vault delivery failed (" + reply.error() + "); will retry");
    co_return false;
  }
  // Only 204 counts as delivery. Any other answer, 200 included, is logged and recorded as not
  // delivered.
  if (reply->status == 204) {
    log::info(kLogTarget, "sync vault handed to this daemon generation");
    co_return true;
  }
  log::warn(kLogTarget, "daemon answered " + status_text(reply->status) + " to /v1/sync/keys/unlock (" +
                            session::daemon_error_code(reply->body.view()) + "); sync stays locked");
  co_return false;
}

// Step 12's minting, with the refresh gate held: the new daemon refresh token, stored in the
// session before anything is sent; none when a local sign-out became pending meanwhile.
boost::asio::awaitable<std::expected<std::optional<common::SecretString>, CommandError>> mint_daemon_session(
    const Context& ctx, const session::LockHold& gate) {
  session::SessionManager& sessions = *ctx.sessions;
  // A browser session has no part in minting, so it is refused before any request.
  // password_handover logs this error and sends nothing to the daemon.
  if (sessions.has_native_session()) {
    CommandError error;
    error.code = "auth.native.unavailable";
    error.message = "Native session recovery is required.";
    error.status = 503;
    co_return std::unexpected(std::move(error));
  }
  // Checked before the network call, so that no daemon session is requested when the device id has
  // not been saved.
  if (auto saved = sessions.require_saved_device_id(); !saved) co_return std::unexpected(saved.error());
  auto grant = co_await sessions.valid_access_token(*ctx.runtime, false, gate);
  if (!grant) co_return std::unexpected(grant.error());
  // The blocking call takes the addresses of this body and of the token inside grant. Both live in
  // the coroutine frame until the await returns, so keep them out of any scope that ends earlier.
  const common::SecretString empty_body("{}");
  const common::SecretString& bearer = grant->token;
  auto reply = co_await ctx.runtime->run_blocking(
      [&] { return cloud::request_session_tokens(*sessions.cloud(), "/v1/auth/sessions", &empty_body, &bearer); });
  if (!reply) co_return std::unexpected(reply.error());
  // A sign-out can begin while the request is in flight. Storing the new token then would put a
  // fresh credential into a session that is being taken down, so the empty result makes
  // password_handover stop quietly.
  if (sessions.sign_out_pending() || !sessions.is_loaded()) co_return std::optional<common::SecretString>{};
  {
    // One hold of the barrier covers reading the principal, storing the token, publishing and
    // saving. The principal is read before the change and the same value is published after it,
    // because a new daemon token does not change who is signed in.
    auto barrier = sessions.identity_barrier()->lock();
    const session::EventsPrincipal previous = sessions.events_principal();
    sessions.with_state([&](session::SessionState& s) {
      // The session is tested again inside the state lock. A copy is stored because the reply's
      // token is still needed for the return value.
      if (s.session) s.session->daemon_refresh = reply->refresh.copy();
    });
    sessions.publish_events_principal(previous, false);
    sessions.save_session_logged();
  }
  // The progress stays pending until the daemon replies: hand_session_to_daemon then records
  // handed_over for a 200, or rejected by way of drop_minted_daemon_session for a 401.
  sessions.reset_daemon_progress(DaemonSessionState::pending);
  log::info(session::kLogTarget, "daemon session minted; waiting for the daemon to adopt it");
  co_return std::optional<common::SecretString>(reply->refresh.copy());
}

// Steps 12 (the body and the request) and 13 (the reply).
boost::asio::awaitable<void> hand_session_to_daemon(const Context& ctx, const daemon::DaemonConnection& connection,
                                                    const common::SecretString& token) {
  session::SessionManager& sessions = *ctx.sessions;
  // There are three outcomes: an error, which is logged and published because the blocker shown to
  // the user may have changed; no value, which ends the step silently; or a body to send.
  auto body = co_await hand_over_device_keys(ctx, token, true);
  if (!body) {
    log::error(kLogTarget, "no hand-over to the daemon: " + body.error().message + " (HTTP " +
                               status_text(body.error().status) + "); the daemon keeps its own keys");
    ctx.publish();
    co_return;
  }
  if (!*body) co_return;
  // This has to be read before the body is moved into the request below. It tells
  // record_daemon_adoption whether the vault key travelled with the session.
  const bool vault_included = (*body)->contains("sync_vault_key");
  api::ApiRequest request;
  request.method = "POST";
  request.path = "/v1/licence/session";
  request.body = std::move(**body);
  auto reply = co_await ctx.api->send(*ctx.supervisor, connection, request);
  // The minted token stays in the session, so the next step finds it at 9.1 and offers the same
  // one again instead of minting another.
  if (!reply) {
    log::warn(kLogTarget, "session hand-over failed (" + reply.error() + "); will retry");
    co_return;
  }
  auto reading = DaemonSessionStatus::from_response(reply->status, reply->body.view());
  if (reply->status == 200) {
    const auto* status = std::get_if<DaemonSessionStatus>(&reading);
    // A 200 counts as adoption even if its body cannot be read; the baseline is then written as
    // none. With a logout_seq of 4 stored here, a later reading of 5 makes sign_out_daemon see a
    // command-line logout, while another 4 does not.
    sessions.write_daemon_logout_baseline(status ? status->logout_seq : std::nullopt);
    const std::string device = status && status->device_id ? *status->device_id : "unknown";
    log::info(kLogTarget, "daemon adopted the cloud session (daemon device id " + device + ")");
    std::optional<DaemonSessionStatus> recorded;
    if (status) recorded = *status;
    // Currency is asked after the reply, since the daemon may have been replaced during the
    // request. The epoch ties the adoption to the connection that answered.
    sessions.record_daemon_adoption(connection.epoch, ctx.supervisor->connection_is_current(connection),
                                    DaemonSessionState::handed_over, recorded, vault_included);
    co_return;
  }
  // A refused token would be refused again at 9.1 in every later step. Dropping it lets the next
  // step go on to read the daemon's state and mint a new one if that is called for.
  if (reply->status == 401) {
    const auto* refused = std::get_if<DaemonSessionStatus::Unauthorized>(&reading);
    log::warn(kLogTarget, "daemon could not adopt the cloud session (" +
                              (refused ? refused->code : std::string("unauthorized")) + "); token dropped");
    drop_minted_daemon_session(sessions);
    co_return;
  }
  log::warn(kLogTarget, "daemon answered " + status_text(reply->status) + " to /v1/licence/session; will retry");
}

// Step 9.7: the password-session hand-over.
boost::asio::awaitable<void> password_handover(const Context& ctx, const daemon::DaemonConnection& connection,
                                               bool stale_logout) {
  if (stale_logout) co_return;
  session::SessionManager& sessions = *ctx.sessions;
  std::optional<common::SecretString> token;
  {
    // The refresh gate covers the check for a stored token and the minting, so two holders cannot
    // both find none and mint twice. It is released before the request to the daemon.
    auto gate = co_await sessions.refresh_gate().lock();
    // Waiting for the gate suspends, so a removal or a sign-out may have started since the caller
    // looked.
    if (sessions.was_removed() || sessions.sign_out_pending() || !sessions.is_loaded()) co_return;
    token = sessions.daemon_refresh_token();
    if (!token) {
      auto minted = co_await mint_daemon_session(ctx, gate);
      if (!minted) {
        log::warn(kLogTarget, "the daemon is signed out but its session could not be minted (" + minted.error().code +
                                  ", HTTP " + status_text(minted.error().status) + "); will retry");
        co_return;
      }
      // An empty result means that a sign-out overtook the minting, which is no failure and is not
      // logged as one.
      if (!*minted) co_return;
      token = std::move(*minted);
    }
  }
  co_await hand_session_to_daemon(ctx, connection, *token);
}

}  // namespace

std::optional<session::NativeErrorCode> owe_fresh_handover(session::SessionManager& sessions) {
  using session::NativeErrorCode;
  // The id is drawn before the barrier is taken; if that fails, the session is left untouched and
  // the refusal is unavailable.
  auto op_id = session::new_uuid_v4(sessions.random());
  std::optional<NativeErrorCode> refused;
  bool owed = false;
  if (!op_id) {
    refused = NativeErrorCode::unavailable;
  } else {
    auto barrier = sessions.identity_barrier()->lock();
    refused = sessions.with_state([&](session::SessionState& s) -> std::optional<NativeErrorCode> {
      if (!s.session || !s.session->native) return NativeErrorCode::unauthorized;
      // A hand-over already owed keeps its id. Success is returned with owed still false, so the
      // keeper is not woken again for work it already has.
      if (s.session->handover) return std::nullopt;
      auto copy = session::duplicate(*s.session);
      if (!copy) return NativeErrorCode::invalid_proof;
      copy->handover = session::Handover{cloud::WireUuid(*op_id), std::nullopt};
      // The changed copy is written to disk first and replaces the session in memory only
      // afterwards, so a failed write leaves memory without a hand-over that the file lacks.
      if (auto failed = sessions.write_checked_session(*copy)) return failed;
      s.session = std::move(*copy);
      owed = true;
      return std::nullopt;
    });
    // Runs after a refusal as well as a success, so the raw id bytes do not linger in either case.
    common::secure_zero(op_id->data(), op_id->size());
  }
  if (refused) {
    log::warn(kLogTarget, "cannot owe a daemon hand-over (" + std::string(cloud::to_string(*refused)) + ")");
    return refused;
  }
  if (owed) sessions.keeper_notifier().notify();
  log::info(kLogTarget, "the daemon is signed out under a browser sign-in; a fresh hand-over is owed");
  return std::nullopt;
}

void drop_minted_daemon_session(session::SessionManager& sessions) {
  {
    // Same order as in the minting: principal read, token changed, principal published again,
    // session saved, all under one hold of the barrier.
    auto barrier = sessions.identity_barrier()->lock();
    const session::EventsPrincipal previous = sessions.events_principal();
    sessions.with_state([](session::SessionState& s) {
      if (s.session) s.session->daemon_refresh.reset();
    });
    sessions.publish_events_principal(previous, false);
    sessions.save_session_logged();
  }
  sessions.reset_daemon_progress(DaemonSessionState::rejected);
}

// Steps 1 to 4 settle what is owed and normally end the step; step 2 goes on when there is no
// sign-out to finish. Step 5 goes on once the rebind succeeds. Only from step 7 is the daemon
// contacted for an ordinary hand-over.
boost::asio::awaitable<void> hand_over_to_daemon(const Context& ctx) {
  session::SessionManager& sessions = *ctx.sessions;
  // 1. A device the cloud removed: the sign-out it owes.
  if (sessions.was_removed()) {
    sessions.begin_local_sign_out();
    // The result is not needed here: a daemon sign-out that could not be made stays owed, and the
    // local part goes ahead regardless.
    co_await sign_out_daemon(ctx);
    {
      auto gate = co_await sessions.refresh_gate().lock();
      // Asked again because the removal may have been settled while this step waited for the gate.
      if (sessions.was_removed()) {
        // A sign-out found pending at start is the one removal the cloud did not report this run.
        const bool start_up_sign_out =
            sessions.with_state([](const session::SessionState& s) { return s.removed && !s.removal_seen; });
        // A browser session must go through cloud_logout, because finish_local_sign_out only
        // begins the sign-out for one and returns. A password session whose removal the cloud
        // reported in this run is dropped without sending its tokens.
        if (start_up_sign_out || sessions.has_native_session()) co_await cloud_logout(ctx, gate);
        else finish_local_sign_out(ctx);
      }
    }
    ctx.publish();
    co_return;
  }
  // 2. The app's sign-out after a command-line logout.
  if (sessions.cli_logout_pending()) {
    auto connection = ctx.supervisor->connection();
    if (!connection) {
      // With no daemon to ask, the marker on disk decides. If it is absent, the step goes on to
      // step 3.
      if (cli_logout_marker_present(sessions.store().folder)) {
        if (auto done = co_await sign_out_after_cli_logout(ctx); !done)
          log::warn(kLogTarget, "cannot finish the sign-out after the command-line logout (" + done.error().message +
                                    "); will retry");
        ctx.publish();
        co_return;
      }
    } else if (co_await resume_cli_logout_signout(ctx, *connection)) {
      co_return;
    }
  }
  // 3. Nothing loaded: only the owed daemon sign-out.
  if (!sessions.is_loaded()) {
    // This returns before sending any request when there is no connection or nothing is owed.
    co_await sign_out_daemon(ctx);
    co_return;
  }
  // 4. A local sign-out that is still pending: the daemon's sign-out and the browser session's
  // revocation it owes are made here too, or a sign-out made offline would leave the daemon
  // signed in (with its sync key) for as long as the revocation stays unanswered.
  if (sessions.sign_out_pending()) {
    if (sessions.daemon_logout_owed()) co_await sign_out_daemon(ctx);
    const bool revocation_pending = sessions.with_state([](const session::SessionState& s) {
      return s.session && s.session->native && s.session->native->revocation.has_value();
    });
    if (revocation_pending) {
      // cloud_logout does nothing unless the hold it is given is on this session manager's refresh
      // gate.
      auto gate = co_await sessions.refresh_gate().lock();
      co_await cloud_logout(ctx, gate);
    }
    ctx.publish();
    co_return;
  }
  // 5. A workspace rebind of the daemon.
  if (sessions.workspace_rebind_pending()) {
    // Starting from an error makes an unset hook take the same deferred path as a failed one.
    std::expected<void, CommandError> done = std::unexpected(CommandError{"internal", "not available yet", 0, {}});
    if (ctx.reconcile_pending_rebind) done = co_await ctx.reconcile_pending_rebind();
    // The second hook's outcome replaces the first, so the error logged below is the one from the
    // last hook that ran.
    if (!done && done.error().code == "workspace.daemon_session_missing" && ctx.run_boxed_handover_steps)
      done = co_await ctx.run_boxed_handover_steps();
    if (!done) {
      log::warn(kLogTarget, "workspace refresh reconciliation deferred (" + done.error().code + ", HTTP " +
                                status_text(done.error().status) + "); will retry");
      ctx.publish();
      co_return;
    }
    ctx.publish();
  }
  // 6. A browser-session hand-over belongs to the sign-in.
  if (auto pending = sessions.pending_handover()) co_return;
  // 7.
  auto connection = ctx.supervisor->connection();
  if (!connection) {
    log::debug(kLogTarget, "session hand-over deferred: " + connection.error());
    co_return;
  }
  // 8. The vault and this connection's progress.
  bool vault_loaded = false;
  // Loaded and removed are checked again because the rebind in step 5 may have suspended for some
  // time.
  if (sessions.is_loaded() && !sessions.was_removed() && sessions.native_readiness()) {
    auto vault = ctx.vault;
    auto loaded = co_await ctx.runtime->run_blocking([&vault] { return vault->ensure_loaded(); });
    vault_loaded = loaded.has_value();
  }
  // Both values are taken before begin_daemon_handover, so they describe the progress as it stood
  // before this step touched it.
  const bool vault_delivered = sessions.vault_delivered_to(connection->epoch);
  const session::AccountStatus before = sessions.status();
  sessions.begin_daemon_handover(connection->epoch);
  // Published only for a new daemon process: a recorded generation of 3 with epoch 4 is shown at
  // once, while 4 with 4 is not.
  if (before.daemon.generation != connection->epoch) ctx.publish();

  // 9.1 A minted session not yet adopted goes first, unless the daemon was signed out from the
  // command line meanwhile.
  if (sessions.daemon_refresh_token()) {
    auto found = co_await check_cli_logout(ctx, *connection);
    // Delivery needs a definite no. An error from the check holds the token back just as a
    // detected logout does.
    if (found && !*found) {
      // The token is fetched again because the check suspends and the session may have lost it
      // meanwhile.
      if (auto token = sessions.daemon_refresh_token()) co_await hand_session_to_daemon(ctx, *connection, *token);
    }
    ctx.publish();
    co_return;
  }
  // 9.2
  if (!sessions.handover_allowed()) {
    ctx.publish();
    co_return;
  }
  // 9.3
  auto status = co_await read_daemon_session_state(ctx, *connection);
  if (!status) {
    log::debug(kLogTarget, "the daemon's session state cannot be read; session hand-over deferred");
    ctx.publish();
    co_return;
  }
  const DaemonAlignment alignment = daemon_alignment(sessions, *status);
  const auto baseline = session::read_daemon_logout_baseline(sessions.store().folder);
  const LogoutRuling ruling = logout_rule(alignment, status->logout_seq, baseline);
  if (ruling.new_baseline) sessions.write_daemon_logout_baseline(ruling.new_baseline);
  const bool stale_logout = ruling.detected;
  // 9.4
  const bool browser = sessions.has_native_session();
  // Read again after the daemon's answer, since the blocker may have changed during the request.
  // Only the password branches below consult it.
  const bool blocked = !sessions.handover_allowed();
  // 9.5
  if (ruling.detected) {
    // Dereferencing logout_seq relies on logout_rule setting detected only for a reading that
    // carries one.
    co_await settle_cli_logout(ctx, *status->logout_seq, false);
    ctx.publish();
    co_return;
  }
  // 9.6
  const bool current = ctx.supervisor->connection_is_current(*connection);
  auto record = [&](bool delivered) {
    sessions.record_daemon_adoption(connection->epoch, current, DaemonSessionState::none, *status, delivered);
  };
  switch (alignment) {
    case DaemonAlignment::Aligned:
      // Without a loaded vault there is no key to send, so the earlier delivery mark is carried
      // over unchanged.
      if (!vault_loaded) {
        record(vault_delivered);
      } else if (browser) {
        // A browser session sends just the key. For example, a new epoch with nothing delivered
        // calls deliver_vault, and a 204 records true; once vault_delivered_to reports true for
        // that epoch, later steps send no request.
        if (vault_delivered) record(true);
        else record(co_await deliver_vault(ctx, *connection));
      } else if (blocked || vault_delivered) {
        record(vault_delivered);
      } else {
        log::info(kLogTarget, "the daemon's session is aligned; handing the sync vault to this process generation");
        // A password session has no separate key delivery: the key goes in the adoption body, so
        // the whole hand-over is made again although the identities already match.
        co_await password_handover(ctx, *connection, stale_logout);
      }
      break;
    // An unclear reading hands over neither keys nor session.
    case DaemonAlignment::Unknown: record(false); break;
    case DaemonAlignment::SignedOut:
      // The refusal is logged by owe_fresh_handover itself. Once a hand-over is pending, later
      // steps stop at step 6 and leave it to the sign-in.
      if (browser) owe_fresh_handover(sessions);
      else if (!blocked) co_await password_handover(ctx, *connection, stale_logout);
      break;
    case DaemonAlignment::Mismatched:
      if (browser) {
        log::warn(kLogTarget, "the daemon is not signed in under this browser sign-in (" +
                                  std::string(session::alignment_text(alignment)) +
                                  "); a browser session never mints a daemon session, so it stays unready until the "
                                  "next browser sign-in");
      } else if (!blocked) {
        log::info(kLogTarget, "daemon identity or workspace differs from this shell; handing over the shell's keys and session");
        co_await password_handover(ctx, *connection, stale_logout);
      }
      break;
  }
  // 14.
  ctx.publish();
}

boost::asio::awaitable<void> run_handover(const Context& ctx) {
  // Held until the step has finished. Code that already holds this lock calls hand_over_to_daemon
  // directly instead.
  auto lock = co_await ctx.sessions->handover_lock().lock();
  co_await hand_over_to_daemon(ctx);
}

boost::asio::awaitable<void> retry_owed_handover(const Context& ctx, const common::SleepClock& clock) {
  for (int run = 0; run < 4; ++run) {
    // Tested before the sleep, so a debt paid by the first run returns without waiting. If it is
    // never paid, there are four runs with three one-second waits, and the debt is left for later
    // steps.
    const bool owed = ctx.sessions->daemon_logout_owed() || ctx.sessions->was_removed();
    if (!owed) co_return;
    if (run > 0) co_await clock.sleep(std::chrono::seconds(1));
    co_await run_handover(ctx);
  }
}

}  // namespace zelk::desktop::handover
