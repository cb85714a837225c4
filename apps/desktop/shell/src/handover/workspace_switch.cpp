// The guarded daemon switch, its verification and the daemon workspace reconciler.
#include "handover/workspace_switch.hpp"

#include "session/install_record.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::handover {
namespace {

namespace json = common::json;

// Status 0 stands for errors raised here without an HTTP answer behind them, while switch_refusal
// passes on the daemon's own status.
CommandError error(std::string code, std::string message, std::uint16_t status = 0,
                   std::optional<json::Value> details = std::nullopt) {
  return CommandError{std::move(code), std::move(message), status, std::move(details)};
}

// The refusal of POST /v1/workspaces/current with status `status`.
CommandError switch_refusal(std::uint16_t status, std::string_view body) {
  // This code stays when the body is not a JSON object or its "error" is absent or not a string,
  // so a refusal never leaves here without a code.
  std::string code = "workspace.daemon_switch_failed";
  std::optional<json::Value> details;
  auto parsed = json::read_value(body);
  if (parsed && parsed->is_object()) {
    if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) code = it->get<std::string>();
    if (auto it = parsed->find("details"); it != parsed->end()) details = *it;
  }
  // Splits one 403 into two cases, because guarded_daemon_switch gives a replacement session only
  // for workspace.daemon_session_missing. With "error" auth.session_required and details.state
  // "signed_out" the code is replaced; with another state, or no details, auth.session_required is
  // kept and counts as an ordinary failure.
  if (status == 403 && code == kDaemonSessionRequired && details && details->is_object()) {
    auto state = details->find("state");
    if (state != details->end() && state->is_string() && state->get<std::string>() == "signed_out")
      code = "workspace.daemon_session_missing";
  }
  return error(std::move(code), "the daemon rejected the workspace switch", status, std::move(details));
}

}  // namespace

boost::asio::awaitable<bool> cli_logout_precheck(const Context& ctx, const daemon::DaemonConnection& connection,
                                                 bool defer) {
  // True tells the caller that a logout was found and settled, so it must stop before asking the
  // daemon to switch.
  auto status = co_await read_daemon_session_state(ctx, connection);
  if (!status) co_return false;
  const DaemonAlignment alignment = daemon_alignment(*ctx.sessions, *status);
  const auto baseline = session::read_daemon_logout_baseline(ctx.sessions->store().folder);
  const LogoutRuling ruling = logout_rule(alignment, status->logout_seq, baseline);
  // Stored before the early return, so a baseline learned without a logout is kept too.
  if (ruling.new_baseline) ctx.sessions->write_daemon_logout_baseline(ruling.new_baseline);
  if (!ruling.detected) co_return false;
  // Reading logout_seq without a check relies on logout_rule reporting a logout only when the
  // daemon sent that number.
  co_await settle_cli_logout(ctx, *status->logout_seq, defer);
  co_return true;
}

boost::asio::awaitable<StepResult> switch_daemon_workspace(const Context& ctx, const daemon::DaemonConnection& connection,
                                                           std::string workspace_id) {
  ctx.sessions->begin_daemon_handover(connection.epoch);
  api::ApiRequest request;
  request.method = "POST";
  request.path = "/v1/workspaces/current";
  request.body = json::Value::object({{"workspace_id", workspace_id}});
  auto reply = co_await ctx.api->send(*ctx.supervisor, connection, request);
  // Without an answer it is unknown whether the daemon moved; run_switch_steps therefore still
  // asks it to go back.
  if (!reply) co_return std::unexpected(error("internal", "the daemon workspace switch did not answer"));
  if (reply->status == 200) {
    auto status = DaemonSessionStatus::from_json(reply->body.view());
    if (!status) co_return std::unexpected(error("internal", "the daemon returned an invalid workspace state"));
    // A 200 alone is not enough: if "w2" was asked for and the body reports "w1", the step fails.
    if (status->workspace_id != workspace_id)
      co_return std::unexpected(error("internal", "the daemon returned a different workspace after switching"));
    co_return StepResult{};
  }
  co_return std::unexpected(switch_refusal(reply->status, reply->body.view()));
}

boost::asio::awaitable<StepResult> verify_daemon_workspace(SwitchContext& sc, std::uint64_t generation, bool adopted,
                                                           std::string workspace_id) {
  const Context& ctx = sc.ctx;
  session::SessionManager& sessions = *ctx.sessions;
  sessions.begin_daemon_handover(sc.connection.epoch);
  // The state is read afresh instead of reusing the switch reply, since a replacement session may
  // have been given in between.
  auto status = co_await read_daemon_session_state(ctx, sc.connection);
  if (!status) co_return std::unexpected(error("internal", "the daemon workspace could not be verified"));
  const session::AccountStatus account = sessions.status();
  // Asked after the read, because the connection can be replaced while this coroutine is
  // suspended.
  const bool current = ctx.supervisor->connection_is_current(sc.connection);
  // All four conditions must hold. An outcome from generation 7 checked over a connection of epoch
  // 8 fails even when workspace and identity match.
  const bool aligned = generation == sc.connection.epoch && current && status->workspace_id == workspace_id &&
                       daemon_alignment(sessions, *status) == DaemonAlignment::Aligned;
  if (!aligned) co_return std::unexpected(error("internal", "the shell and daemon workspace did not align after switching"));
  // A vault delivery noted for this connection counts only while the daemon kept its session. With
  // vault_delivered true and adopted true, false is recorded, so the earlier delivery is not
  // credited to the replacement session.
  if (!sessions.record_daemon_adoption(sc.connection.epoch, current, account.daemon.session, status,
                                       !adopted && sc.vault_delivered))
    co_return std::unexpected(error("internal", "the daemon connection changed while verifying its workspace"));
  co_return StepResult{};
}

boost::asio::awaitable<StepResult> verify_daemon_switch(SwitchContext& sc, AdoptionOutcome outcome,
                                                        std::string workspace_id) {
  if (outcome.signed_out_by_cli) co_return StepResult{};
  co_return co_await verify_daemon_workspace(sc, outcome.generation, outcome.adopted, std::move(workspace_id));
}

boost::asio::awaitable<AdoptionResult> guarded_daemon_switch(SwitchContext& sc, std::string workspace_id) {
  const Context& ctx = sc.ctx;
  // A logout is a successful outcome here: verify_daemon_switch then skips its checks and
  // run_switch_steps ends as Switched, without a rollback.
  if (co_await cli_logout_precheck(ctx, sc.connection, false))
    co_return AdoptionOutcome{sc.connection.epoch, false, true};
  auto switched = co_await switch_daemon_workspace(ctx, sc.connection, workspace_id);
  // The flag may date from an earlier pass over the same context. If the forward switch gave a
  // replacement session and the rollback is then answered 200, the rollback still reports adopted.
  if (switched) co_return AdoptionOutcome{sc.connection.epoch, sc.adopted.load(), false};
  if (switched.error().code != "workspace.daemon_session_missing")
    co_return AdoptionResult(std::unexpected(std::move(switched.error())));
  // The replacement session already belongs to W: the workspace request is not sent again.
  sc.adopted.store(true);
  auto adopted = co_await adopt_unless_cli_logout(ctx, sc.connection, std::move(workspace_id));
  // On failure the flag set above stays true, so later steps of this context go on treating the
  // session as replaced.
  if (!adopted) co_return adopted;
  if (adopted->signed_out_by_cli) sc.adopted.store(false);
  co_return adopted;
}

boost::asio::awaitable<StepResult> daemon_workspace_reconciler(const Context& ctx, std::string workspace_id) {
  session::SessionManager& sessions = *ctx.sessions;
  ctx.publish();
  auto connection = ctx.supervisor->connection();
  if (!connection)
    co_return std::unexpected(
        error("workspace.daemon_unavailable", "the existing daemon session is unavailable for workspace reconciliation"));
  SwitchContext sc{ctx, std::move(*connection), false};
  const std::uint64_t generation = sc.connection.epoch;
  // A delivery counts only for the same generation: 7 carried against epoch 7 gives true, against
  // epoch 8 false.
  sc.vault_delivered =
      sessions.with_state([&](const session::SessionState& s) { return s.vault_generation_carried == generation; });
  // A logout found here is only owed: the keeper signs the app out, since the sign-out takes the
  // refresh gate this call's caller holds.
  if (co_await cli_logout_precheck(ctx, sc.connection, true)) co_return StepResult{};
  // The unguarded switch is used, so a missing daemon session comes back as an error and no
  // replacement is given.
  auto switched = co_await switch_daemon_workspace(ctx, sc.connection, workspace_id);
  if (!switched) co_return switched;
  co_return co_await verify_daemon_switch(sc, AdoptionOutcome{generation, false, false}, std::move(workspace_id));
}

boost::asio::awaitable<std::expected<void, CommandError>> DaemonWorkspaceReconciler::rebind(
    webshell::AsyncRuntime&, std::string workspace_id, const session::LockHold&) {
  // Held in this coroutine's frame because the reconciler takes the context by reference and uses
  // it across its suspensions.
  const Context ctx = context_();
  co_return co_await daemon_workspace_reconciler(ctx, std::move(workspace_id));
}

}  // namespace zelk::desktop::handover

namespace zelk::desktop::handover {
boost::asio::awaitable<SwitchOutcome> run_switch_steps(SwitchContext& sc, std::string target) {
  session::SessionManager& sessions = *sc.ctx.sessions;
  auto previous = co_await sessions.switch_cloud_workspace(*sc.ctx.runtime, target);
  // The daemon has not been asked to move yet, so there is nothing to roll back.
  if (!previous) co_return SwitchFailed{std::move(previous.error())};

  std::optional<CommandError> first;
  auto moved = co_await guarded_daemon_switch(sc, target);
  if (!moved) {
    first = std::move(moved.error());
  } else if (auto verified = co_await verify_daemon_switch(sc, *moved, target); !verified) {
    first = std::move(verified.error());
  } else {
    co_return Switched{};
  }

  // Back to the previous workspace: the daemon is asked to go back whatever the cloud restore did.
  std::optional<CommandError> rollback;
  auto restored = co_await sessions.restore_cloud_workspace(*sc.ctx.runtime, previous->id);
  if (!restored) rollback = std::move(restored.error());
  auto back = co_await guarded_daemon_switch(sc, previous->id);
  // The cloud restore's error wins when both ways back fail.
  if (!back && !rollback) rollback = std::move(back.error());
  // An empty rollback also means that back holds an outcome, which makes reading *back below
  // valid.
  if (!rollback) {
    if (auto verified = co_await verify_daemon_switch(sc, *back, previous->id); !verified)
      rollback = std::move(verified.error());
  }
  if (!rollback) co_return RolledBack{std::move(*first)};
  co_return RollbackFailed{std::move(*first), std::move(*rollback)};
}

boost::asio::awaitable<std::expected<session::AccountStatus, CommandError>> account_switch_workspace(
    const Context& ctx, std::string workspace_id) {
  using Result = std::expected<session::AccountStatus, CommandError>;
  // " w2 " becomes "w2"; a blank id is refused before the lock is taken.
  const std::string target(common::trim_white_space(workspace_id));
  if (target.empty()) co_return Result(std::unexpected(error("validation_failed", "workspace_id is required", 400)));
  session::SessionManager& sessions = *ctx.sessions;
  // Held until the coroutine ends, so the repair, the second run and the closing hand-over all
  // happen under it. The connection is looked up only after the wait.
  auto lock = co_await sessions.handover_lock().lock();
  auto connection = ctx.supervisor->connection();
  if (!connection) co_return Result(std::unexpected(error("internal", connection.error())));
  SwitchContext sc{ctx, std::move(*connection), false};
  sc.vault_delivered = sessions.vault_delivered_to(sc.connection.epoch);

  SwitchOutcome outcome = co_await run_switch_steps(sc, target);
  // Only SwitchFailed is retried, since there the daemon was not yet asked to switch.
  if (auto* failed = std::get_if<SwitchFailed>(&outcome); failed && failed->error.code == "workspace.daemon_session_missing") {
    // The daemon lost its session while the cloud step settled the shell session: one guarded
    // reconciliation, then one more run of the whole switch.
    sc.adopted.store(true);
    auto repaired = co_await run_boxed_handover_steps(ctx);
    if (!repaired) {
      ctx.publish();
      co_return Result(std::unexpected(std::move(repaired.error())));
    }
    // The second result is final. It reuses the same context, so a connection replaced during the
    // repair fails the verification.
    outcome = co_await run_switch_steps(sc, target);
  }

  // In both cases cloud and daemon agree on a workspace, the target or the previous one, so the
  // same refresh and hand-over follow. The status returned below is read after both.
  if (std::holds_alternative<Switched>(outcome) || std::holds_alternative<RolledBack>(outcome)) {
    co_await sessions.refresh(*ctx.runtime);
    co_await hand_over_to_daemon(ctx);
    ctx.publish();
    if (std::holds_alternative<Switched>(outcome)) co_return sessions.status();
    co_return Result(std::unexpected(error(
        "workspace.switch_rolled_back",
        "the selected workspace could not be completed; both existing sessions were restored to the previous workspace")));
  }
  if (std::holds_alternative<RollbackFailed>(outcome)) {
    // Reset before publishing, so the published state no longer shows progress with a daemon whose
    // workspace is uncertain.
    sessions.reset_daemon_progress(session::DaemonSessionState::none);
    ctx.publish();
    co_return Result(std::unexpected(
        error("workspace.reconciliation_required",
              "the workspace change could not be completed or rolled back; profile access remains unready until this "
              "switch is retried")));
  }
  // Only SwitchFailed is left here, so std::get cannot throw.
  ctx.publish();
  co_return Result(std::unexpected(std::move(std::get<SwitchFailed>(outcome).error)));
}

}  // namespace zelk::desktop::handover
