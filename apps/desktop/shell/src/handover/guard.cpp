// Reading the daemon's session, the alignment rule, and the delivery guard that keeps a sign-out
// made on the daemon's command line effective: a daemon that is no longer aligned and whose logout
// sequence passed the baseline was signed out from outside, and the app signs itself out instead
// of putting a session back.
#include <variant>

#include "handover/handover.hpp"
#include "session/install_record.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/secret_store.hpp"

namespace zelk::desktop::handover {
namespace {

namespace log = common::log;
namespace ss = common::secret_store;

}  // namespace

// A failed request, or a status other than 200, becomes an empty optional. Callers must treat that
// as not knowing, not as signed out.
boost::asio::awaitable<std::optional<DaemonSessionStatus>> read_daemon_session_state(
    const Context& ctx, const daemon::DaemonConnection& connection) {
  api::ApiRequest request;
  request.method = "GET";
  request.path = "/v1/licence";
  auto reply = co_await ctx.api->send(*ctx.supervisor, connection, request);
  if (!reply || reply->status != 200) co_return std::nullopt;
  co_return DaemonSessionStatus::from_json(reply->body.view());
}

// An unreadable daemon gives false, so true means the daemon itself answered `signed_out`.
boost::asio::awaitable<bool> daemon_holds_no_session(const Context& ctx, const daemon::DaemonConnection& connection) {
  auto status = co_await read_daemon_session_state(ctx, connection);
  co_return status && status->state == "signed_out";
}

// Compares device id, signing key and workspace first, then the account. A part the shell does not
// have is passed on empty, and compare_daemon_identity decides what that means.
DaemonAlignment daemon_alignment(session::SessionManager& sessions, const DaemonSessionStatus& status) {
  const session::AccountStatus account = sessions.status();
  std::optional<std::string> sign_pub;
  if (auto identity = sessions.device_id()) sign_pub = common::base64_encode((*identity)->keys.verifying_key);
  const std::optional<std::string> workspace =
      account.workspace ? std::optional<std::string>(account.workspace->id) : std::nullopt;
  DaemonAlignment alignment = session::compare_daemon_identity(status, account.device_id, sign_pub, workspace);
  // The account check can only turn Aligned into Mismatched. If the daemon names no account or the
  // shell does not know its own user, there is nothing to compare and the result stands.
  if (alignment == DaemonAlignment::Aligned && status.account_id) {
    const session::EventsPrincipal principal = sessions.events_principal();
    if (const auto* known = std::get_if<session::PrincipalKnown>(&principal); known && known->user_id != *status.account_id)
      alignment = DaemonAlignment::Mismatched;
  }
  return alignment;
}

// Decides from its arguments alone and changes nothing; the caller acts on the ruling. An Unknown
// alignment neither detects a logout nor moves the baseline.
LogoutRuling logout_rule(DaemonAlignment alignment, std::optional<std::uint64_t> daemon_seq,
                         std::optional<std::uint64_t> baseline) {
  LogoutRuling out;
  switch (alignment) {
    case DaemonAlignment::Aligned:
      // While aligned, a different sequence is simply taken over: baseline 4 and daemon 5 give a
      // new baseline of 5, and so does having no baseline yet.
      if (daemon_seq && baseline != daemon_seq) out.new_baseline = daemon_seq;
      break;
    case DaemonAlignment::SignedOut:
    // With baseline 4, a daemon at 5 was logged out since, while one at 4 was not. Without a
    // baseline or a sequence nothing is detected, because there is no earlier point to measure
    // from.
    case DaemonAlignment::Mismatched: out.detected = daemon_seq && baseline && *daemon_seq > *baseline; break;
    case DaemonAlignment::Unknown: break;
  }
  return out;
}

// Anything but a clear absence counts as present, so a marker that exists but cannot be read still
// leads to the sign-out.
bool cli_logout_marker_present(const std::filesystem::path& store_folder) {
  auto read = ss::read(store_folder, session::kCliLogoutFile, session::kMarkerMaxBytes);
  return !std::holds_alternative<ss::Absent>(read);
}

boost::asio::awaitable<void> settle_cli_logout(const Context& ctx, std::uint64_t sequence, bool defer) {
  ctx.sessions->note_cli_logout(sequence);
  // Deferring only sets the pending flag and wakes the keeper; the sign-out and the publishing are
  // left to a later pass.
  if (defer) {
    ctx.sessions->swap_cli_logout_pending(true);
    ctx.sessions->keeper_notifier().notify();
    co_return;
  }
  auto signed_out = co_await sign_out_after_cli_logout(ctx);
  // A failed sign-out is logged, not returned, so check_cli_logout still reports the logout and no
  // replacement session is adopted.
  if (!signed_out)
    log::warn(kGuardLogTarget, "cannot sign the app out after the command-line logout (" + signed_out.error().message +
                                   "); will retry");
  ctx.publish();
}

// True means a logout was found and settled, so the caller must not deliver a session. An
// unreadable state is an error rather than false, which keeps a delivery from going ahead on a
// guess.
boost::asio::awaitable<std::expected<bool, CommandError>> check_cli_logout(const Context& ctx,
                                                                           const daemon::DaemonConnection& connection) {
  auto status = co_await read_daemon_session_state(ctx, connection);
  if (!status) {
    CommandError error;
    error.code = "internal";
    error.message = "the daemon's session state cannot be read";
    co_return std::unexpected(std::move(error));
  }
  const DaemonAlignment alignment = daemon_alignment(*ctx.sessions, *status);
  const auto baseline = session::read_daemon_logout_baseline(ctx.sessions->store().folder);
  const LogoutRuling ruling = logout_rule(alignment, status->logout_seq, baseline);
  if (ruling.detected) {
    co_await settle_cli_logout(ctx, *status->logout_seq, false);
    co_return true;
  }
  if (ruling.new_baseline) ctx.sessions->write_daemon_logout_baseline(ruling.new_baseline);
  co_return false;
}

boost::asio::awaitable<bool> resume_cli_logout_signout(const Context& ctx, const daemon::DaemonConnection& connection) {
  session::SessionManager& sessions = *ctx.sessions;
  if (!sessions.cli_logout_pending()) co_return false;
  // With no session loaded there is nothing to sign out, so the marker is dropped instead of being
  // kept for a later session.
  if (!sessions.is_loaded()) {
    sessions.clear_cli_logout_marker();
    co_return false;
  }
  const auto baseline = session::read_daemon_logout_baseline(sessions.store().folder);
  // The marker is looked at before the daemon is asked, so a recorded logout is carried out even
  // when the daemon cannot answer.
  if (cli_logout_marker_present(sessions.store().folder)) {
    co_await settle_cli_logout(ctx, baseline.value_or(0), false);
    co_return true;
  }
  auto status = co_await read_daemon_session_state(ctx, connection);
  // The marker and flag are left untouched here, so the question stays open for the next call.
  if (!status) co_return false;
  const LogoutRuling ruling = logout_rule(daemon_alignment(sessions, *status), status->logout_seq, baseline);
  if (ruling.detected) {
    co_await settle_cli_logout(ctx, baseline.value_or(0), false);
    co_return true;
  }
  if (ruling.new_baseline) sessions.write_daemon_logout_baseline(ruling.new_baseline);
  // Reached only when the daemon answered and the rule found no logout, so the pending state can
  // be withdrawn.
  sessions.clear_cli_logout_marker();
  co_return false;
}

}  // namespace zelk::desktop::handover
