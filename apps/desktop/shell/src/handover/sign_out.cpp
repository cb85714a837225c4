// Signing out: the local sign-out first, then the owed daemon sign-out (its sync key locked and its
// session ended, counted only once the daemon acknowledged both or holds no session), then the
// cloud logout (the signed revocation of a browser session, sent again byte for byte until it is
// answered, or the plain logout of a password session's tokens), and the app's own sign-out after
// the daemon was signed out from its command line. A revocation the account service refuses for
// good (it no longer knows this computer or the session) can never be answered: the status says
// so, and the sign-out is ended on this computer when the user asks, or when the service has
// confirmed that this computer was removed.
#include <filesystem>
#include <variant>

#include "cloud/client.hpp"
#include "cloud/native.hpp"
#include "handover/handover.hpp"
#include "session/install_record.hpp"
#include "session/session_file.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/common/secret_store.hpp"

namespace zelk::desktop::handover {
namespace {

namespace log = common::log;
namespace ss = common::secret_store;
namespace fs = std::filesystem;

constexpr std::string_view kNotMadeNow =
    "the owed daemon sign-out is not made now (command-line logout, or the service cannot be read)";
constexpr std::string_view kNothingToRevoke = "daemon holds no session; nothing to revoke";
// Where a session file that could not be read at start is kept once the user signed out of it.
constexpr std::string_view kUnreadableKeptAs = "session.bin.unreadable";

bool same_pair(const session::ShellPairKey& a, const session::ShellPairKey& b) {
  return a.transaction_id == b.transaction_id && a.redemption_id == b.redemption_id && a.install_id == b.install_id &&
         a.commit_id == b.commit_id && a.shell_grant_id == b.shell_grant_id && a.daemon_grant_id == b.daemon_grant_id;
}

session::ShellPairKey copy_pair(const session::ShellPairKey& p) {
  return session::ShellPairKey{p.transaction_id.copy(), p.redemption_id.copy(), p.install_id.copy(),
                               p.commit_id.copy(),      p.shell_grant_id.copy(), p.daemon_grant_id.copy()};
}

// The loaded session after the recovery of a logout: reloaded from `session.bin`. False: the
// session stays in need of recovery and nothing is sent.
bool recover_session(session::SessionManager& sessions) {
  auto barrier = sessions.identity_barrier()->lock();
  return sessions.with_state([&](session::SessionState& s) {
    const bool unreadable_left = s.session_file_unreadable_at_start && !s.session;
    if (!sessions.file_out_of_step() && !s.authority_epoch_not_advanced && !unreadable_left) return true;
    const fs::path folder = sessions.store().folder;
    auto read = ss::read(folder, session::kSessionFile, session::kSessionFileMaxBytes);
    std::optional<session::SessionFile> reloaded;
    bool absent = std::holds_alternative<ss::Absent>(read);
    if (auto* payload = std::get_if<ss::Payload>(&read)) {
      auto record = session::SessionFile::deserialize(payload->bytes.span());
      if (record && session::is_consistent(*record)) reloaded = std::move(*record);
    }
    if (!absent && !reloaded) {
      // A file that could not be read when the program started holds nothing this run could use,
      // and the user has asked to sign out of it: it is kept aside, never deleted, and the
      // sign-out goes on as if there were none. Any other unreadable file stops the logout.
      if (!s.session_file_unreadable_at_start || s.session) return false;
      std::error_code error;
      fs::rename(folder / session::kSessionFile, folder / kUnreadableKeptAs, error);
      if (error) {
        log::warn(session::kLogTarget, "cannot set the unreadable session file aside: " + error.message());
        return false;
      }
      log::info(session::kLogTarget, "the unreadable session file was set aside as " + std::string(kUnreadableKeptAs));
      absent = true;
    }
    if (sessions.rotate_authority_epoch()) return false;
    if (reloaded) {
      reloaded->principal_pending = true;
      if (!session::write_session_file(sessions.store(), *reloaded)) return false;
    }
    s.session = std::move(reloaded);
    s.local_sign_out_pending = true;
    s.authority_epoch_not_advanced = false;
    sessions.clear_file_out_of_step();
    return true;
  });
}

// Step 3 of the browser session's logout: the revocation prepared and persisted before it is
// sent. The request that goes out, or none when the logout ends here.
struct PreparedRevocation {
  cloud::NativeLogoutRequest request;
  common::SecretString body;
  session::ShellPairKey pair;
};

std::optional<PreparedRevocation> prepare_revocation(session::SessionManager& sessions) {
  auto barrier = sessions.identity_barrier()->lock();
  return sessions.with_state([&](session::SessionState& s) -> std::optional<PreparedRevocation> {
    if (sessions.file_out_of_step() || s.authority_epoch_not_advanced || !s.session) return std::nullopt;
    auto copy = session::duplicate(*s.session);
    if (!copy || !copy->native) return std::nullopt;
    copy->principal_pending = true;
    session::NativeShellSession& n = *copy->native;
    auto install = session::read_install_file(sessions.store().folder);
    if (std::holds_alternative<session::InstallUnreadable>(install)) return std::nullopt;
    if (auto* record = std::get_if<session::NativeInstallFile>(&install);
        record && record->authority_epoch && *record->authority_epoch == n.fence.authority_epoch) {
      if (sessions.rotate_authority_epoch()) return std::nullopt;
    }
    if (!n.revocation) {
      cloud::NativeLogoutRequest request;
      request.grant_id = n.grant.grant_id.copy();
      request.audience = cloud::NativeAudience::shell;
      request.install_id = n.fence.install_id.copy();
      request.device_id = n.grant.device_id.copy();
      request.refresh = n.grant.refresh.copy();
      auto logout_id = session::new_uuid_v4(sessions.random());
      if (!logout_id) return std::nullopt;
      request.last_id = cloud::WireUuid(*logout_id);
      common::secure_zero(logout_id->data(), logout_id->size());
      common::SecretString body;
      try {
        body = request.body();
      } catch (...) {
        return std::nullopt;
      }
      n.revocation = cloud::NativeRevocation{std::move(request), cloud::AnyText(body.view())};
    } else if (!n.revocation->request.matches_body(n.revocation->body.view())) {
      return std::nullopt;
    }
    if (sessions.write_checked_session(*copy)) return std::nullopt;
    PreparedRevocation out{n.revocation->request.copy(), common::SecretString(n.revocation->body.view()),
                           copy_pair(n.pair)};
    s.session = std::move(*copy);
    return out;
  });
}

// The session dropped after its revocation went out: only when it is still the one logged out.
bool drop_logged_out_session(const Context& ctx, const PreparedRevocation& sent) {
  session::SessionManager& sessions = *ctx.sessions;
  const bool dropped = sessions.with_state([&](session::SessionState& s) {
    if (!s.session || !s.session->native || !s.session->native->revocation) return false;
    if (!same_pair(s.session->native->pair, sent.pair)) return false;
    if (!(s.session->native->revocation->request.body() == sent.request.body())) return false;
    s.session.reset();
    return true;
  });
  if (!dropped) return false;
  session::remove_store_file(sessions.store().folder, session::kSessionFile);
  finish_local_sign_out(ctx);
  return true;
}

boost::asio::awaitable<void> native_logout(const Context& ctx, UnconfirmedRevocation unconfirmed) {
  session::SessionManager& sessions = *ctx.sessions;
  auto prepared = prepare_revocation(sessions);
  if (prepared) ctx.vault->unload();
  bool done = false;
  bool unknown = false;
  if (prepared) {
    // 4. The stored body, byte for byte, proved by the latest identity.
    std::optional<device::DeviceKeys> keys;
    if (auto identity = sessions.device_id()) keys = (*identity)->keys.copy();
    if (keys) {
      const PreparedRevocation& sent = *prepared;
      const device::DeviceKeys& proof_keys = *keys;
      auto reply = co_await ctx.runtime->run_blocking([&] {
        return cloud::send_native(*sessions.cloud(), cloud::NativeOp::logout, sent.request.device_id.value.view(),
                                  sent.request.install_id.value.view(), sent.body, sent.request.last_id.value.view(), proof_keys);
      });
      // 5. Acknowledged: the session goes only when it is still the one logged out.
      if (reply && reply->status == 204) {
        done = drop_logged_out_session(ctx, sent);
      } else {
        if (!reply) {
          unknown = revocation_refused_for_good(reply.error());
          if (unknown) {
            log::warn(session::kLogTarget, "the account service no longer knows this device or session (" +
                                               cloud::to_string(reply.error()) + "); it cannot confirm the sign-out");
          } else {
            log::debug(session::kLogTarget, "native logout not answered; the revocation stays pending");
          }
        }
        // A session the service no longer knows is ended here when the user asked for that, and
        // always once the service confirmed that this computer was removed: nothing is left at
        // the service for a later revocation to end.
        const bool end_here = unconfirmed == UnconfirmedRevocation::end ||
                              (unconfirmed == UnconfirmedRevocation::end_if_unknown && unknown);
        if (end_here && drop_logged_out_session(ctx, sent)) {
          log::info(session::kLogTarget, "the sign-out was ended on this computer without the account service");
          done = true;
        }
      }
    }
  }
  // 6. What the page shows for a sign-out that waits: the service's refusal for good, which only
  // this computer can end, or the service not confirming yet.
  if (!done) {
    if (unknown) sessions.set_connectivity(std::string(kSessionUnknownToCloud), true);
    else sessions.set_connectivity(std::string(cloud::to_string(session::NativeErrorCode::unavailable)), false);
  }
}

void clear_daemon_logout_owed(session::SessionManager& sessions, const daemon::DaemonConnection& connection) {
  sessions.record_daemon_logout(connection.epoch);
}

}  // namespace

bool revocation_refused_for_good(const cloud::NativeCallError& error) {
  if (error.kind != cloud::NativeCallError::Kind::Cloud || !error.cloud) return false;
  return session::native_recovery_error(error.cloud->code).status == 401;
}

bool is_this_device(const session::SessionManager& sessions, std::string_view device_id) {
  const auto own = sessions.known_device_id();
  return own && *own == device_id;
}

CommandError recovery_required_error() {
  CommandError error;
  error.code = "auth.native.unavailable";
  error.message = "Native session recovery is required.";
  error.status = 503;
  return error;
}

boost::asio::awaitable<bool> sign_out_daemon(const Context& ctx) {
  session::SessionManager& sessions = *ctx.sessions;
  // 1-2.
  auto connection = ctx.supervisor->connection();
  if (!connection) co_return false;
  if (!sessions.daemon_logout_owed()) co_return true;
  // 3.
  auto status = co_await read_daemon_session_state(ctx, *connection);
  if (!status) {
    log::info(kLogTarget, kNotMadeNow);
    co_return false;
  }
  const auto baseline = session::read_daemon_logout_baseline(sessions.store().folder);
  if (status->logout_seq && baseline && *status->logout_seq > *baseline) {
    sessions.note_cli_logout(*status->logout_seq);
    // A daemon signed out from its command line and signed in again since still holds a session
    // (and may hold the sync key): the sign-out stays owed and is made below.
    if (status->state == "signed_out") {
      clear_daemon_logout_owed(sessions, *connection);
      log::info(kLogTarget, kNotMadeNow);
      co_return true;
    }
  }
  // 4.
  if (co_await daemon_holds_no_session(ctx, *connection)) {
    if (!ctx.supervisor->connection_is_current(*connection)) co_return false;
    clear_daemon_logout_owed(sessions, *connection);
    log::info(kLogTarget, kNothingToRevoke);
    co_return true;
  }
  // 5.
  bool locked = false;
  {
    api::ApiRequest request;
    request.method = "POST";
    request.path = "/v1/sync/keys/lock";
    request.body = common::json::Value::object();
    auto reply = co_await ctx.api->send(*ctx.supervisor, *connection, request);
    if (!reply) log::warn(kLogTarget, "daemon sync lock failed (" + reply.error() + "); will retry");
    else if (reply->status >= 200 && reply->status <= 299) locked = true;
    else log::warn(kLogTarget, "daemon answered " + std::to_string(reply->status) + " to /v1/sync/keys/lock; will retry");
  }
  // 6.
  bool ended = false;
  {
    api::ApiRequest request;
    request.method = "POST";
    request.path = "/v1/licence/sign-out";
    auto reply = co_await ctx.api->send(*ctx.supervisor, *connection, request);
    if (!reply) log::warn(kLogTarget, "daemon sign-out failed (" + reply.error() + "); will retry");
    else if (reply->status == 204) ended = true;
    else log::warn(kLogTarget, "daemon answered " + std::to_string(reply->status) + " to /v1/licence/sign-out; will retry");
  }
  // 7.
  if (ended) {
    auto after = co_await read_daemon_session_state(ctx, *connection);
    sessions.write_daemon_logout_baseline(after ? after->logout_seq : std::nullopt);
  }
  // 8.
  if (locked && ended && ctx.supervisor->connection_is_current(*connection)) {
    clear_daemon_logout_owed(sessions, *connection);
    log::info(kLogTarget, "daemon sync key locked and its session cleared");
    co_return true;
  }
  // 9.
  if (co_await daemon_holds_no_session(ctx, *connection) && ctx.supervisor->connection_is_current(*connection)) {
    clear_daemon_logout_owed(sessions, *connection);
    log::info(kLogTarget, kNothingToRevoke);
    co_return true;
  }
  co_return false;
}

boost::asio::awaitable<void> cloud_logout(const Context& ctx, const session::LockHold& refresh_gate,
                                          UnconfirmedRevocation unconfirmed) {
  session::SessionManager& sessions = *ctx.sessions;
  if (!refresh_gate.holds(sessions.refresh_gate())) co_return;
  // 1.
  if (!recover_session(sessions)) co_return;
  // 2-6.
  if (sessions.has_native_session()) {
    co_await native_logout(ctx, unconfirmed);
    co_return;
  }
  // 7. The password session's tokens, each logged out; the session goes whatever the cloud says.
  std::vector<common::SecretString> tokens;
  sessions.with_state([&](const session::SessionState& s) {
    if (!s.session) return;
    if (!s.session->refresh.empty()) tokens.push_back(s.session->refresh.copy());
    if (s.session->daemon_refresh) tokens.push_back(s.session->daemon_refresh->copy());
  });
  for (const common::SecretString& token : tokens) {
    common::SecretString body("{\"refresh\":");
    {
      common::json::Value text(std::string(token.view()));
      std::string dumped = text.dump();
      body.append(dumped);
      common::secure_zero(dumped.data(), dumped.size());
      api::wipe_strings(text);
    }
    body.append("}");
    const common::SecretString& sent = body;
    auto done = co_await ctx.runtime->run_blocking(
        [&] { return cloud::post_json_no_content(*sessions.cloud(), "/v1/auth/logout", &sent, nullptr); });
    if (!done) log::debug(session::kLogTarget, "cloud logout failed (" + done.error().code + "); discarding the session anyway");
  }
  finish_local_sign_out(ctx);
}

void finish_local_sign_out(const Context& ctx) {
  session::SessionManager& sessions = *ctx.sessions;
  // 1-2.
  sessions.set_handover_blocker(std::nullopt);
  if (sessions.has_native_session()) {
    sessions.begin_local_sign_out();
    return;
  }
  bool owe_daemon = false;
  {
    // 3.
    auto barrier = sessions.identity_barrier()->lock();
    const session::EventsPrincipal principal = sessions.events_principal();
    const auto* unavailable = std::get_if<session::PrincipalUnavailable>(&principal);
    const bool pending = unavailable && unavailable->reason == session::PrincipalUnavailable::Reason::pending;
    if (!pending && sessions.rotate_authority_epoch()) {
      sessions.with_state([](session::SessionState& s) { s.authority_epoch_not_advanced = s.local_sign_out_pending = true; });
      return;
    }
    // 4.
    const bool cli_in_progress = sessions.cli_logout_in_progress();
    owe_daemon = sessions.with_state([&](session::SessionState& s) {
      s.session.reset();
      s.local_sign_out_pending = false;
      // The removal stays shown (until the next sign-in) once its sign-out is done.
      s.removed = false;
      s.principal_unknown = s.session_file_unreadable_at_start = false;
      s.last_refresh_instant.reset();
      s.note_session_changed();
      if (!s.recorded_daemon_logout_seq && !cli_in_progress) {
        s.daemon_logout_owed = true;
        return true;
      }
      return false;
    });
    // 5.
    if (pending) {
      sessions.with_state([](session::SessionState& s) { s.last_published_principal = session::PrincipalSignedOut{}; });
      sessions.run_principal_hook(false);
    } else {
      sessions.publish_events_principal(principal, true);
    }
  }
  if (owe_daemon) sessions.mark_daemon_logout_owed();
  // 6.
  sessions.discard_stale_session_file();
  ctx.vault->unload();
  sessions.keeper_notifier().notify();
}

boost::asio::awaitable<std::expected<session::AccountStatus, CommandError>> sign_out_after_cli_logout(const Context& ctx) {
  session::SessionManager& sessions = *ctx.sessions;
  // 1.
  if (auto w = session::write_marker(sessions.store(), session::kCliLogoutFile); !w) {
    log::warn(session::kLogTarget, "cannot persist the command-line logout sign-out marker: " + w.error());
    sessions.swap_cli_logout_pending(true);
    co_return std::unexpected(recovery_required_error());
  }
  // 2-3.
  sessions.begin_local_sign_out();
  auto gate = co_await sessions.refresh_gate().lock();
  sessions.set_cli_logout_in_progress(true);
  co_await cloud_logout(ctx, gate);
  sessions.set_cli_logout_in_progress(false);
  // 4-5.
  if (!sessions.is_loaded() && !sessions.file_out_of_step() &&
      !sessions.with_state([](const session::SessionState& s) { return s.authority_epoch_not_advanced; })) {
    sessions.clear_cli_logout_marker();
    co_return sessions.status();
  }
  sessions.swap_cli_logout_pending(true);
  co_return std::unexpected(recovery_required_error());
}

boost::asio::awaitable<std::expected<session::AccountStatus, CommandError>> sign_out(const Context& ctx,
                                                                                     UnconfirmedRevocation unconfirmed) {
  session::SessionManager& sessions = *ctx.sessions;
  // 1. A sign-out the user asked for supersedes one owed after a command-line logout.
  sessions.clear_cli_logout_marker();
  // 2-3.
  sessions.begin_local_sign_out();
  sessions.with_state([](session::SessionState& s) {
    s.daemon_logout_owed = true;
    s.recorded_daemon_logout_seq.reset();
  });
  sessions.mark_daemon_logout_owed();
  // 4-5.
  co_await sign_out_daemon(ctx);
  sessions.begin_local_sign_out();
  // 6-7.
  std::expected<session::AccountStatus, CommandError> result;
  {
    auto gate = co_await sessions.refresh_gate().lock();
    co_await cloud_logout(ctx, gate, unconfirmed);
    const bool fence_failed = sessions.with_state([](const session::SessionState& s) { return s.authority_epoch_not_advanced; });
    if (sessions.has_native_session() || sessions.file_out_of_step() || fence_failed)
      result = std::unexpected(recovery_required_error());
    else
      result = sessions.status();
  }
  ctx.publish();
  co_return result;
}

}  // namespace zelk::desktop::handover
