/*
 * Passes the pending hand-over recorded in the session file to the daemon, in rounds, until it is
 * done or fails for good. hand_over_browser_session waits for the daemon, then calls one_attempt
 * per round and turns its AttemptEnd into another round, a wait or the final outcome. Each round
 * reads the pending record, keys and daemon status afresh, so progress carries over only through
 * the session file and the renewed flag. The operation id ties the steps together: change_pending
 * writes only while the session still carries the id the round started with. The pending record is
 * cleared only after the daemon's answer has been checked.
 */
#include "signin/browser_handover.hpp"

#include <variant>

#include "native_transport/transport.hpp"
#include "session/manager.hpp"
#include "signin/flow.hpp"
#include "signin/retry.hpp"
#include "signin/signin_file.hpp"
#include "signin/state.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::signin {
namespace {

namespace asio = boost::asio;
namespace log = common::log;
using cloud::NativeErrorCode;

// The wait loop compares with <=, so at 59999 ms elapsed it still waits once more and at 60000 ms
// it stops.
constexpr std::uint64_t kDaemonWaitMs = 59999;
constexpr std::uint64_t kDaemonPollMs = 1000;

struct PeerWorkspace {
  std::string id;
  static constexpr std::string_view json_name = "PeerWorkspace";
  static constexpr bool json_array_form = false;
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() { return std::tuple{common::json::field("id", &PeerWorkspace::id)}; }
};

// An absent account_id or workspace and one given as null both read as empty, while a missing
// state refuses the whole document. Unknown members are skipped, so a daemon that sends more still
// reads.
struct PeerSessionRecord {
  std::string state;
  std::optional<std::string> account_id;
  std::optional<PeerWorkspace> workspace;
  static constexpr std::string_view json_name = "PeerSessionState";
  static constexpr bool json_array_form = false;
  static constexpr bool json_skip_unknown_fields = true;
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("state", &PeerSessionRecord::state),
                      json::field("account_id", &PeerSessionRecord::account_id, json::Optional | json::Nullable),
                      json::field("workspace", &PeerSessionRecord::workspace, json::Optional | json::Nullable)};
  }
};

// How one attempt ended.
struct CodeFailure {
  NativeErrorCode code;
};
// Judged by retry_after_failure, which also gets the policy, instead of by the code test at the
// end of the loop.
struct CloudFailure {
  cloud::NativeCallError error;
};
// Final: the run returns this outcome as it is, with no retry.
struct EndWith {
  FlowOutcome outcome;
};
// The operation id was replaced and written, so the next round starts at once and no failure is
// added to the policy.
struct NextNow {};
// The renewed operation id was refused as used again.
struct UsedTwice {};
using AttemptEnd = std::variant<SignedIn, CodeFailure, CloudFailure, EndWith, NextNow, UsedTwice>;

void warn(std::string_view line) { log::warn(kLogTarget, line); }

// Writes the value as it stands, with no JSON escaping, so it must not contain quotes, backslashes
// or control characters. Pass first for the first member of an object, or a comma lands right
// after the brace.
void append_string(common::SecretString& out, std::string_view name, std::string_view value, bool first = false) {
  if (!first) out.append(",");
  out.append("\"");
  out.append(name);
  out.append("\":\"");
  out.append(value);
  out.append("\"");
}

// The encoded text is as secret as the key bytes, so it is built in a SecretString and never in a
// plain string.
void append_base64(common::SecretString& out, std::string_view name, std::span<const std::uint8_t> bytes, bool first) {
  common::SecretString text;
  common::base64_encode(bytes, text);
  append_string(out, name, text.view(), first);
}

// {"native_grant":…,"device_keys":{"sign_priv","kx_priv"[,"registered_kx_fingerprint"]},
//  "device":{"device_id","hw_hash"}}, compact, in that order.
std::vector<std::uint8_t> handover_body(const cloud::NativeGrant& grant, const device::DeviceIdentity& identity,
                                        const std::optional<std::string>& fingerprint) {
  common::SecretString body;
  body.append("{\"native_grant\":");
  // write_document returns a plain string, so the grant text is overwritten as soon as it has been
  // copied into the body.
  std::string grant_text = common::json::write_document(grant);
  body.append(grant_text);
  common::secure_zero(grant_text.data(), grant_text.size());
  body.append(",\"device_keys\":{");
  append_base64(body, "sign_priv", identity.keys.signing_seed.span(), true);
  append_base64(body, "kx_priv", identity.keys.kx_private.span(), false);
  if (fingerprint) append_string(body, "registered_kx_fingerprint", *fingerprint);
  body.append("},\"device\":{");
  append_string(body, "device_id", identity.device_id, true);
  append_string(body, "hw_hash", identity.hw_hash);
  body.append("}}");
  // The view points into body, which ends with this function, so the bytes have to be copied out
  // before returning.
  const std::string_view v = body.view();
  return std::vector<std::uint8_t>(v.begin(), v.end());
}

// A failed token request as the cloud failure the retry rule judges.
cloud::NativeCallError token_failure(const commands::CommandError& error) {
  // Only 401 becomes a refusal by the cloud. Any other status from 1 to 499 is passed on as a 503,
  // so 403 becomes 503, while 0 and 500 or above count as no reply.
  if (error.status == 401) {
    cloud::NativeCloudError refused;
    refused.code = NativeErrorCode::unauthorized;
    refused.status = 401;
    return cloud::NativeCallError{cloud::NativeCallError::Kind::Cloud, 401, refused};
  }
  if (error.status >= 1 && error.status <= 499) return cloud::NativeCallError::bad_status(503);
  return cloud::NativeCallError::no_reply();
}

// A bare status or a missing reply is never a refusal, even where a code might be expected: the
// cloud must have sent a decoded error.
bool is_refusal(const cloud::NativeCallError& error, NativeErrorCode code) {
  return error.kind == cloud::NativeCallError::Kind::Cloud && error.cloud && error.cloud->code == code;
}

// Changes the loaded session's pending hand-over on a checked copy, only while it still carries
// `op_id`; false when there is nothing to change or the write failed.
template <class Change>
bool change_pending(session::SessionManager& sessions, std::string_view op_id, Change&& change) {
  // The barrier is taken before the session state is entered; keep this order, as it is the lock
  // order of the whole hand-over.
  auto barrier = sessions.identity_barrier()->lock();
  return sessions.with_state([&](session::SessionState& s) {
    // Another sign-in or a finished hand-over may have replaced the record since the round read
    // it; the id comparison keeps this round from changing a record that is not its own.
    if (!s.session || !s.session->handover || s.session->handover->op_id.view() != op_id) return false;
    auto copy = session::duplicate(*s.session);
    if (!copy || !copy->handover) return false;
    change(*copy);
    // The file is written before memory is replaced. If the write fails, the loaded session stays
    // as it was and still agrees with the last successful write.
    if (sessions.write_checked_session(*copy)) return false;
    s.session = std::move(*copy);
    return true;
  });
}

asio::awaitable<AttemptEnd> one_attempt(Signin& signin, session::SessionManager& sessions,
                                        webshell::AsyncRuntime& runtime, native_transport::SessionAccess& access,
                                        bool& renewed) {
  native_transport::NativeTransport& transport = signin.transport();
  // 2.
  auto handover_lock = co_await sessions.handover_lock().lock();
  // 3.
  auto pending = sessions.pending_handover();
  // No pending record with a session loaded means the hand-over is already done, so running it
  // again is harmless and reports success. Without a session there is nothing to hand over.
  if (!pending) {
    if (sessions.is_loaded()) co_return SignedIn{};
    co_return EndWith{stop_with(BrowserAuthProblem::signed_out)};
  }
  // This copy names the record for the rest of the round. After a renewal it is out of date, which
  // is why the round ends there and the next one reads the record again.
  const std::string op_id(pending->op_id.view());
  // 4.
  auto parts = device_parts(sessions);
  if (!parts) co_return CodeFailure{NativeErrorCode::busy};
  auto record = device_record(*parts);
  if (!record) co_return CodeFailure{record.error()};
  auto install_read = session::read_install_file(sessions.store().folder);
  auto* install = std::get_if<session::NativeInstallFile>(&install_read);
  if (!install) co_return EndWith{stop_with(BrowserAuthProblem::unavailable)};
  const std::string install_id(install->install_id.view());
  const device::DeviceIdentity& identity = *parts->identity;
  // 5.
  auto status = co_await transport.daemon_auth_status();
  if (!status) {
    warn("step=handover result=daemon_unreadable");
    co_return CodeFailure{NativeErrorCode::unavailable};
  }
  // 6.
  if (status->logout_seq) {
    const auto baseline = session::read_daemon_logout_baseline(sessions.store().folder);
    // The sign-out needs a strictly higher number than the stored baseline: with a baseline of 4,
    // a logout number of 5 signs out and 4 does not. Without a readable baseline the check is
    // passed over.
    if (baseline && *baseline < *status->logout_seq) {
      sessions.note_cli_logout(*status->logout_seq);
      handover_lock.unlock();
      co_await transport.sign_out_after_cli_logout(access);
      co_return EndWith{stop_with(BrowserAuthProblem::cli_logout)};
    }
  }
  // 7.
  const std::string sign_pub = common::base64_encode(identity.keys.verifying_key);
  const bool daemon_holds_keys = status->sign_pub && *status->sign_pub == sign_pub;
  // A daemon that already holds this device's signing key may continue without the marker; one
  // that holds another key or none must report it. The blocker set here stays until a later round
  // succeeds.
  if (!daemon_holds_keys && !status->registered_kx_marker) {
    log::error(kLogTarget,
               "step=handover result=update_required: the background service is too old to take this app's "
               "device keys; update the Zelk runtime");
    sessions.set_handover_blocker(session::HandoverBlocker::daemon_update_required);
    co_return CodeFailure{NativeErrorCode::unsupported};
  }
  // 8. The fingerprint goes in only when the pair it was computed from is the pair in the body.
  std::optional<std::string> fingerprint;
  // The device identity is read a second time and its fingerprint compared with the one in use. On
  // a difference the fingerprint stays empty and the body is sent without that member.
  if (!daemon_holds_keys) {
    const std::string now = session::kx_fingerprint(identity.keys);
    auto body_identity = sessions.device_id();
    if (body_identity && *body_identity && session::kx_fingerprint((*body_identity)->keys) == now) fingerprint = now;
  }
  // 9.
  std::optional<cloud::NativeGrant> grant;
  // A stored grant is reused only when the daemon already holds the keys. Otherwise, or when the
  // copy fails, a grant is requested under the same operation id.
  if (daemon_holds_keys && pending->grant) grant = session::copy_grant(*pending->grant);
  if (!grant) {
    // The starting value is never judged: inside the block it is either overwritten by the real
    // reply or the round ends. The block releases the refresh gate before the reply is handled.
    cloud::NativeResult<cloud::NativeDaemonGrantReply> reply = std::unexpected(cloud::NativeCallError::not_sent());
    {
      // A browser session's token refresh rotates its refresh token: only the gate's holder may
      // start one, or two rotations of one token end the session.
      auto gate = co_await sessions.refresh_gate().lock();
      auto token = co_await sessions.valid_access_token(runtime, false, gate);
      if (!token) co_return CloudFailure{token_failure(token.error())};
      reply = co_await transport.daemon_grant(sessions.cloud(), identity.keys.copy(), op_id, std::move(token->token),
                                              identity.device_id, install_id);
    }
    if (!reply && is_refusal(reply.error(), NativeErrorCode::used)) {
      // The id may be renewed once per run. The first refusal as used writes a new id and goes
      // round again; a second one ends the run, so this cannot loop forever.
      if (renewed) co_return UsedTwice{};
      auto fresh = new_uuid_v4();
      const bool written = fresh && change_pending(sessions, op_id, [&](session::SessionFile& copy) {
        copy.handover->op_id = cloud::WireUuid(*fresh);
      });
      if (!written) co_return EndWith{stop_with(BrowserAuthProblem::unavailable)};
      renewed = true;
      co_return NextNow{};
    }
    if (!reply) co_return CloudFailure{reply.error()};
    grant = std::move(reply->grant);
    auto stored = session::copy_grant(*grant);
    // Storing the grant lets a later round skip the request. If it cannot be stored, the round
    // still goes on with the grant in memory.
    if (stored) {
      (void)change_pending(sessions, op_id, [&](session::SessionFile& copy) { copy.handover->grant = std::move(*stored); });
    }
  }
  // 10.
  auto body = handover_body(*grant, identity, fingerprint);
  auto answer = co_await transport.native_handover(install_id, *record, std::move(body));
  if (!answer) co_return CodeFailure{answer.error()};
  // 11.
  auto peer = read_peer_session_state(*answer);
  // The parsed values are copies, so the answer can be wiped here, before the result is tested,
  // and both paths leave it cleared.
  common::secure_zero(answer->data(), answer->size());
  if (!peer) {
    warn("step=handover result=undecodable (" + peer.error() + ")");
    co_return CodeFailure{NativeErrorCode::invalid_proof};
  }
  // 12.
  bool matches = false;
  // The account decides when it is present, so a wrong account is refused even if the workspace
  // matches. The workspace counts only without an account, and an answer with neither does not
  // match.
  if (peer->account_id) matches = *peer->account_id == grant->account.id.view();
  else if (peer->workspace_id) matches = *peer->workspace_id == grant->workspace.id.view();
  if (!matches || peer->state == "signed_out") {
    warn("step=handover result=wrong_account");
    co_return CodeFailure{NativeErrorCode::invalid_proof};
  }
  // 13.
  if (!change_pending(sessions, op_id, [](session::SessionFile& copy) { copy.handover.reset(); }))
    co_return EndWith{stop_with(BrowserAuthProblem::unavailable)};
  // 14. The hand-over step runs under this run's hand-over lock.
  sessions.set_handover_blocker(std::nullopt);
  // This is the number read before the grant was sent, so a logout the daemon counts later is
  // still higher than the baseline and is noticed.
  sessions.write_daemon_logout_baseline(status->logout_seq);
  co_await transport.hand_over_to_daemon();
  co_return SignedIn{};
}

}  // namespace

std::expected<PeerSessionState, std::string> read_peer_session_state(std::span<const std::uint8_t> bytes) {
  auto read = common::json::read_document<PeerSessionRecord>(bytes, common::json::Bounds{.secret_input = true});
  if (!read) return std::unexpected(read.error().message);
  PeerSessionState out{std::move(read->state), std::move(read->account_id), std::nullopt};
  if (read->workspace) out.workspace_id = std::move(read->workspace->id);
  return out;
}

asio::awaitable<FlowOutcome> hand_over_browser_session(Signin& signin, session::SessionManager& sessions,
                                                       webshell::AsyncRuntime& runtime,
                                                       native_transport::SessionAccess& access,
                                                       std::uint64_t attempt) {
  native_transport::NativeTransport& transport = signin.transport();
  // Start: a minute for the daemon to appear.
  const std::uint64_t started = transport.now_ms();
  while (!transport.daemon_available() && transport.now_ms() - started <= kDaemonWaitMs) {
    if (auto stop = co_await wait_or_wake(signin, attempt, kDaemonPollMs)) co_return *stop;
  }
  // Created after the wait for the daemon, so that wait does not use up the policy's time. The run
  // goes on even if the daemon never appeared; an unreadable status then counts as a retried
  // failure.
  RetryPolicy policy = RetryPolicy::handover(static_cast<std::int64_t>(transport.now_ms()));
  bool renewed = false;
  for (;;) {
    // 1.
    if (auto stop = signin.is_current(attempt)) co_return *stop;
    // Counted before the work, so a round that only renewed the operation id also uses up one
    // attempt.
    ++policy.attempts;
    AttemptEnd end = co_await one_attempt(signin, sessions, runtime, access, renewed);
    if (std::holds_alternative<SignedIn>(end)) {
      log::info(kLogTarget, "step=handover attempt=" + std::to_string(policy.attempts) + "/" +
                                std::to_string(policy.max_attempts) + " result=ok");
      co_return SignedIn{};
    }
    if (std::holds_alternative<NextNow>(end)) {
      log_failure(policy, "auth.native.used", std::uint64_t{0});
      continue;
    }
    if (std::holds_alternative<UsedTwice>(end)) {
      log_failure(policy, "auth.native.used", std::nullopt);
      co_return stop_with(BrowserAuthProblem::unavailable);
    }
    if (auto* ended = std::get_if<EndWith>(&end)) co_return ended->outcome;
    if (auto* failed = std::get_if<CloudFailure>(&end)) {
      RetryDecision decision =
          co_await retry_after_failure(signin, policy, StepKind::handover, failed->error, attempt);
      // No wait is made here for a cloud failure; a RetryNow goes straight to the next round,
      // which first checks that this attempt is still the current one.
      if (std::holds_alternative<RetryNow>(decision)) continue;
      if (auto* kx = std::get_if<KxConflict>(&decision)) co_return *kx;
      const Stop stop = std::get<Stop>(decision);
      if (!stop.superseded && stop.problem == BrowserAuthProblem::signed_out) warn("step=handover result=signed_out");
      co_return stop;
    }
    const NativeErrorCode code = std::get<CodeFailure>(end).code;
    const std::string text(cloud::to_string(code));
    const bool retried = code == NativeErrorCode::busy || code == NativeErrorCode::unavailable;
    if (!retried) {
      log_failure(policy, text, std::nullopt);
      co_return stop_with(code == NativeErrorCode::unsupported ? BrowserAuthProblem::daemon_update_required
                                                               : BrowserAuthProblem::unavailable);
    }
    policy.add_failure();
    // Stays empty when the attempts are used up or the delay would not end before the deadline,
    // and an empty wait ends the run as service_unavailable after the failure is logged.
    std::optional<std::uint64_t> wait;
    if (policy.attempts < policy.max_attempts) {
      const std::uint64_t delay = jittered_delay(policy.delay(), secure_u32());
      if (before_deadline(transport.now_ms(), delay, policy.deadline)) wait = delay;
    }
    log_failure(policy, text, wait);
    if (!wait) co_return stop_with(BrowserAuthProblem::service_unavailable);
    // The wait can be cut short by a stop, which ends the run without another round.
    if (auto stop = co_await wait_or_wake(signin, attempt, *wait)) co_return *stop;
  }
}

}  // namespace zelk::desktop::signin
