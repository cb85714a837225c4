// The replacement-session adoption (minted under the refresh gate, handed over without it), the
// guarded adoption for the current workspace, and the pending-rebind reconciliation.
#include "handover/adoption.hpp"

#include <variant>

#include "cloud/client.hpp"
#include "cloud/native_grant.hpp"
#include "session/install_record.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::handover {
namespace {

using session::DaemonSessionState;

CommandError error(std::string code, std::string message, std::uint16_t status = 0) {
  return CommandError{std::move(code), std::move(message), status, std::nullopt};
}

// An absent or unreadable claim comes back as an empty optional, which equals no workspace id, so
// the comparisons in obtain_daemon_refresh fail for such a token instead of passing.
std::optional<std::string> token_workspace(std::string_view access) {
  cloud::WorkspaceClaim claim = cloud::access_token_workspace(access);
  if (claim.kind != cloud::WorkspaceClaim::Kind::present) return std::nullopt;
  return std::move(claim.id);
}

// Phase 1: the daemon refresh token for `workspace`, stored in `session.bin` before it leaves this
// computer; the caller holds the refresh gate.
boost::asio::awaitable<std::expected<common::SecretString, CommandError>> obtain_daemon_refresh(
    const Context& ctx, const std::string& workspace) {
  using Result = std::expected<common::SecretString, CommandError>;
  // Every refusal down to the state check comes before the cloud is asked, so a refused call mints
  // nothing. The checks rely on the caller's refresh gate.
  session::SessionManager& sessions = *ctx.sessions;
  if (auto readiness = sessions.native_readiness(); !readiness) co_return Result(std::unexpected(readiness.error()));
  if (sessions.sign_out_pending()) co_return Result(std::unexpected(error("auth.signed_out", "a sign-out is pending", 401)));
  if (sessions.has_native_session()) co_return Result(std::unexpected(recovery_required_error()));
  // A daemon token that is already stored is reused, so a retry after a failed delivery does not
  // mint a second daemon session.
  if (auto stored = sessions.daemon_refresh_token()) co_return Result(std::move(*stored));

  if (auto saved = sessions.require_saved_device_id(); !saved) co_return Result(std::unexpected(saved.error()));
  std::optional<CommandError> refused;
  common::SecretString bearer;
  // The callback can only leave itself, not the coroutine, so a refusal is carried out through
  // `refused` and answered after it. The bearer is copied because the session may be replaced
  // while the cloud request runs.
  sessions.with_state([&](const session::SessionState& s) {
    if (!s.session) {
      refused = error("auth.signed_out", "sign in before reconciling the daemon workspace", 401);
      return;
    }
    const session::SessionFile& file = *s.session;
    // The stored workspace id and the claim inside the access token must both match. If the file
    // already says B while the token still claims A, a request for B is refused here, since the
    // mint below is made with that token.
    const bool bound = file.workspace && file.workspace->id == workspace && file.access &&
                       token_workspace(file.access->view()) == workspace;
    if (!bound) {
      refused = error("workspace.reconciliation_required", "the shell session changed before daemon adoption");
      return;
    }
    bearer = file.access->copy();
  });
  if (refused) co_return Result(std::unexpected(std::move(*refused)));

  const common::SecretString empty_body("{}");
  // The lambda borrows the body and the bearer by reference; both live in this coroutine's frame,
  // which stays suspended until the blocking call has returned.
  auto reply = co_await ctx.runtime->run_blocking(
      [&] { return cloud::request_session_tokens(*sessions.cloud(), "/v1/auth/sessions", &empty_body, &bearer); });
  // Cleared before the reply is looked at, so the failure path drops the bearer as well.
  bearer.clear();
  if (!reply) co_return Result(std::unexpected(std::move(reply.error())));
  // The cloud picks the workspace of the new session, so its claim is compared before anything is
  // stored. On a mismatch both tokens are cleared and the saved session stays as it was.
  if (token_workspace(reply->access.view()) != workspace) {
    reply->access.clear();
    reply->refresh.clear();
    co_return Result(std::unexpected(
        error("workspace.daemon_session_mismatch", "the cloud minted a daemon session for a different workspace", 502)));
  }
  // Only the refresh token goes to the daemon; the access token served for the workspace check
  // alone.
  reply->access.clear();

  // The session may have been signed out or moved to another workspace while the request was
  // suspended, so the binding is checked again in the same callback that stores the token. Storing
  // without it could put a token for A into a session now bound to B.
  sessions.with_state([&](session::SessionState& s) {
    if (!s.session) {
      refused = error("auth.signed_out", "the shell session changed during daemon adoption", 401);
      return;
    }
    if (!s.session->workspace || s.session->workspace->id != workspace) {
      refused = error("workspace.reconciliation_required", "the shell workspace changed during daemon adoption");
      return;
    }
    // A copy is stored because the original is still needed as this function's result.
    s.session->daemon_refresh = reply->refresh.copy();
    s.note_session_changed();
    if (s.daemon_handover) s.daemon_handover->session = DaemonSessionState::pending;
  });
  if (refused) {
    reply->refresh.clear();
    co_return Result(std::unexpected(std::move(*refused)));
  }
  // The save must succeed before the token is returned, as the caller sends it on to the daemon.
  // On failure the token is taken out of the in-memory session too, so line-by-line memory and
  // disk agree that there is none.
  if (auto saved = sessions.save_session(); !saved) {
    // A daemon session this program could not remember after a restart must not exist.
    sessions.with_state([](session::SessionState& s) {
      if (s.session) s.session->daemon_refresh.reset();
      s.note_session_changed();
    });
    reply->refresh.clear();
    co_return Result(std::unexpected(session::session_persist_failed_error(saved.error())));
  }
  co_return Result(std::move(reply->refresh));
}

}  // namespace

boost::asio::awaitable<AdoptionResult> adopt_replacement_session(const Context& ctx,
                                                                 const daemon::DaemonConnection& connection,
                                                                 std::string workspace_id) {
  session::SessionManager& sessions = *ctx.sessions;
  // Whatever the daemon held before, it does not hold the vault after this adoption.
  sessions.with_state([](session::SessionState& s) { s.vault_generation_carried.reset(); });

  // Declared outside the block so that the token outlives the gate. The gate has to be released
  // first because hand_over_device_keys may lock it again for the device registration; holding it
  // across that call would leave the registration waiting on its own caller.
  std::expected<common::SecretString, CommandError> token = std::unexpected(CommandError{});
  {
    auto gate = co_await sessions.refresh_gate().lock();
    token = co_await obtain_daemon_refresh(ctx, workspace_id);
  }
  if (!token) co_return AdoptionResult(std::unexpected(std::move(token.error())));

  // The device registration inside asks for a token; with a rebind pending that request would
  // first reconcile the daemon's workspace, which fails for as long as the daemon holds no session:
  // this adoption is what gives it one, and the pending rebind is reconciled after it.
  const bool paused = sessions.exchange_reconciliation_paused(true);
  // The vault key is left out, which agrees with the carried vault generation having been reset
  // above.
  auto body = co_await hand_over_device_keys(ctx, *token, false);
  // Puts back the earlier value rather than false, so a pause that was already in force stays in
  // force. It runs before the result is examined, so a failure also ends this pause.
  sessions.exchange_reconciliation_paused(paused);
  token->clear();
  if (!body) co_return AdoptionResult(std::unexpected(std::move(body.error())));
  // An empty body is not a transport failure: hand_over_device_keys gives it when a sign-out is
  // pending, a native session exists or the store is not ready or loaded.
  if (!*body) co_return AdoptionResult(std::unexpected(error("internal", "the shell session changed before daemon adoption")));

  // The hand-over is opened under this connection's epoch before the request leaves, and the
  // success path below records its adoption under the same epoch.
  sessions.begin_daemon_handover(connection.epoch);
  api::ApiRequest request;
  request.method = "POST";
  request.path = "/v1/licence/session";
  request.body = std::move(**body);
  auto reply = co_await ctx.api->send(*ctx.supervisor, connection, request);
  if (!reply) co_return AdoptionResult(std::unexpected(error("internal", "the daemon session adoption did not answer")));

  auto reading = DaemonSessionStatus::from_response(reply->status, reply->body.view());
  if (reply->status == 200) {
    const auto* status = std::get_if<DaemonSessionStatus>(&reading);
    // The baseline becomes the daemon's logout sequence at adoption. With 4 stored here, a later
    // signed-out daemon reporting 5 counts as a command-line logout, while one still reporting 4
    // does not. A 200 whose body cannot be read as a status passes an empty baseline.
    sessions.write_daemon_logout_baseline(status ? status->logout_seq : std::nullopt);
    std::optional<DaemonSessionStatus> recorded;
    if (status) recorded = *status;
    // The daemon may have been replaced while the request was under way, so whether the connection
    // is still current is passed along, and an adoption that cannot be recorded is answered as an
    // error despite the 200.
    if (!sessions.record_daemon_adoption(connection.epoch, ctx.supervisor->connection_is_current(connection),
                                         DaemonSessionState::handed_over, recorded, false))
      co_return AdoptionResult(std::unexpected(error("internal", "the daemon connection changed during session adoption")));
    co_return AdoptionOutcome{connection.epoch, true, false};
  }
  if (reply->status == 401) {
    const auto* refused = std::get_if<DaemonSessionStatus::Unauthorized>(&reading);
    // The minted session is dropped only on a 401. After another status this function leaves the
    // stored token alone, so a later attempt can pick it up again.
    drop_minted_daemon_session(sessions);
    co_return AdoptionResult(std::unexpected(
        error(refused ? refused->code : std::string("unauthorized"), "the daemon rejected its replacement session", 401)));
  }
  co_return AdoptionResult(std::unexpected(
      error("workspace.daemon_adoption_failed", "the daemon could not adopt its replacement session", reply->status)));
}

boost::asio::awaitable<AdoptionResult> adopt_unless_cli_logout(const Context& ctx,
                                                               const daemon::DaemonConnection& connection,
                                                               std::string workspace_id) {
  auto found = co_await check_cli_logout(ctx, connection);
  if (!found) co_return AdoptionResult(std::unexpected(std::move(found.error())));
  // A logout found is a successful outcome with `adopted` false, not an error, so callers have to
  // read the flags.
  if (*found) co_return AdoptionOutcome{connection.epoch, false, true};
  co_return co_await adopt_replacement_session(ctx, connection, std::move(workspace_id));
}

boost::asio::awaitable<AdoptionResult> adopt_for_current_workspace(const Context& ctx) {
  auto workspace = ctx.sessions->workspace_id();
  if (!workspace) co_return AdoptionResult(std::unexpected(error("internal", "the refreshed shell session has no workspace")));
  auto connection = ctx.supervisor->connection();
  if (!connection) co_return AdoptionResult(std::unexpected(error("internal", connection.error())));
  co_return co_await adopt_unless_cli_logout(ctx, *connection, std::move(*workspace));
}

boost::asio::awaitable<std::expected<void, CommandError>> reconcile_pending_rebind(const Context& ctx) {
  session::SessionManager& sessions = *ctx.sessions;
  if (!sessions.is_loaded()) co_return std::expected<void, CommandError>{};
  std::optional<CommandError> failed;
  {
    auto gate = co_await sessions.refresh_gate().lock();
    if (sessions.workspace_rebind_pending()) {
      // The token itself is not wanted and is cleared at once; asking for it under the gate is
      // what makes the store work through the pending rebind.
      auto grant = co_await sessions.valid_access_token(*ctx.runtime, false, gate);
      if (grant) grant->token.clear();
      else failed = std::move(grant.error());
    }
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return std::expected<void, CommandError>{};
}

boost::asio::awaitable<std::expected<void, CommandError>> run_boxed_handover_steps(const Context& ctx) {
  // The adoption comes first because the rebind cannot succeed while the daemon holds no session.
  // A command-line logout is not an error here, so the second step still runs after one and
  // decides from the store's own state.
  auto adopted = co_await adopt_for_current_workspace(ctx);
  if (!adopted) co_return std::unexpected(std::move(adopted.error()));
  co_return co_await reconcile_pending_rebind(ctx);
}

}  // namespace zelk::desktop::handover
