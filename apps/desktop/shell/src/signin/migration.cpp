/*
 * Takes one run at the leftover sign-in journal and ends as done, adopted or deferred.
 * migrate_legacy_journal reads the journal and sorts it; a committed pair goes to adopt_pair,
 * which fixes the refresh request on disk, sends it and installs the grant under two locks.
 * Trouble that may pass goes through spend_migration_budget, which leaves both files in place
 * while tries remain; the final endings clear them away. The try counter lives in the Signin
 * object, so after a restart only the two files say where to resume.
 */
#include "signin/migration.hpp"

#include "native_transport/transport.hpp"
#include "session/manager.hpp"
#include "signin/flow.hpp"
#include "signin/legacy_journal.hpp"
#include "signin/state.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::signin {
namespace {

namespace asio = boost::asio;
namespace ss = common::secret_store;
namespace log = common::log;
namespace json = common::json;
namespace fs = std::filesystem;
using cloud::NativeCallError;
using cloud::NativeErrorCode;

// Only reported in the log line as the time to the next try; no code here waits this long.
constexpr std::uint64_t kMigrateSpacingMs = 60'000;

void info(std::string_view word) { log::info(kLogTarget, "step=migrate result=" + std::string(word)); }
void warn(std::string_view word) { log::warn(kLogTarget, "step=migrate result=" + std::string(word)); }

// The migration's own test of passing trouble; a slow-down is not among it.
bool is_transient(const NativeCallError& error) {
  // Without a reply the cloud may or may not have spent the token, so the pair cannot be given up
  // yet.
  if (error.kind == NativeCallError::Kind::NoReply) return true;
  // A request that was not sent has no server status to judge. Otherwise 500 and above counts as
  // passing whatever the kind: an unreadable 503 is tried again, an unreadable 404 is not.
  if (error.kind != NativeCallError::Kind::NotSent && error.status >= 500) return true;
  return error.kind == NativeCallError::Kind::Cloud && error.cloud &&
         (error.cloud->code == NativeErrorCode::rate_limited || error.cloud->code == NativeErrorCode::unavailable);
}

// The refresh request that belongs to this pair: the one kept from an earlier run when it names
// the same grant, token, install and device, else none.
std::optional<cloud::NativeRefreshRequest> kept_rotation(const ss::Payload& payload, const cloud::NativeRefreshRequest& fresh) {
  // A file that does not parse counts as no kept rotation, so rotation_for goes on to write a new
  // one over it.
  auto read = json::read_document<cloud::NativeRotation>(payload.bytes.span());
  if (!read) return std::nullopt;
  const cloud::NativeRefreshRequest& kept = read->request;
  // The request and its body text were stored together; if they disagree the record cannot serve
  // for an exact resend.
  if (!kept.matches_body(read->body.view())) return std::nullopt;
  // last_id is left out of the comparison: the fresh request has none yet, and the kept one is
  // what this lookup is meant to recover.
  if (!(kept.grant_id == fresh.grant_id) || kept.audience != fresh.audience || !(kept.install_id == fresh.install_id) ||
      !(kept.device_id == fresh.device_id) || !(kept.refresh == fresh.refresh))
    return std::nullopt;
  return kept.copy();
}

// Why no request could be prepared. adopt_pair treats the three alike: nothing is sent and one try
// is spent.
enum class RotationProblem { unreadable, no_uuid, not_written };

// The refresh request to send: the kept one, or a new rotation written down before it leaves.
std::expected<cloud::NativeRefreshRequest, RotationProblem> rotation_for(session::SessionManager& sessions,
                                                                        cloud::NativeRefreshRequest request) {
  const ss::SecretStore& store = sessions.device_store();
  auto read = ss::read(store.folder, kLegacyRotationFile, kLegacyRotationFileMaxBytes);
  // An unreadable file may hold a rotation that was already sent. Writing a new one over it would
  // lose the id the cloud needs to see again, so this run stops here.
  if (std::holds_alternative<ss::Unreadable>(read)) return std::unexpected(RotationProblem::unreadable);
  if (auto* p = std::get_if<ss::Payload>(&read))
    if (auto kept = kept_rotation(*p, request)) return std::move(*kept);
  auto rotation_id = new_uuid_v4();
  if (!rotation_id) return std::unexpected(RotationProblem::no_uuid);
  // Set before body() is called, so that the stored text is made from the complete request.
  request.last_id = cloud::WireUuid(*rotation_id);
  common::secure_zero(rotation_id->data(), rotation_id->size());
  common::SecretString body = request.body();
  cloud::NativeRotation rotation{request.copy(), cloud::AnyText(body.view()),
                                 session::unix_now_s(sessions.wall_clock())};
  json::Writer writer;
  json::write_value(writer, rotation);
  common::SecretString text(writer.text());
  // The serialised text contains the refresh token. The buffer is wiped over its whole capacity,
  // and only after text has been built from it.
  common::secure_zero(writer.buffer().data(), writer.buffer().capacity());
  // Without the record on disk the request must not leave: a lost reply would then strand a spent
  // token.
  if (!ss::write(store, kLegacyRotationFile, common::byte_view(text.view())))
    return std::unexpected(RotationProblem::not_written);
  return request;
}

cloud::DeviceKeys keys_of(const DeviceParts& parts) { return parts.identity->keys.copy(); }

// Holds journal and pair by reference across its suspensions; both live in the frame of
// migrate_legacy_journal, which awaits this call directly. Each exit either spends a try or
// deletes the files.
asio::awaitable<MigrationResult> adopt_pair(Signin& signin, session::SessionManager& sessions,
                                            const LegacyJournal& journal, const CommittedPair& pair) {
  const fs::path folder = sessions.device_store().folder;
  // 1-2. The device credentials and the rotation, written down before the token is spent.
  auto parts = device_parts(sessions);
  if (!parts) co_return spend_migration_budget(signin, folder, "refresh_deferred");
  cloud::NativeRefreshRequest fresh;
  fresh.grant_id = pair.shell.grant_id.copy();
  fresh.audience = cloud::NativeAudience::shell;
  fresh.install_id = journal.install_id.copy();
  fresh.device_id = journal.target.device_id.copy();
  fresh.refresh = pair.shell.refresh.copy();
  // The fresh request carries no last_id; rotation_for fills it in, or returns the kept request in
  // its place.
  auto request = rotation_for(sessions, std::move(fresh));
  if (!request) co_return spend_migration_budget(signin, folder, "refresh_deferred");
  // 3-4.
  auto refreshed = co_await signin.transport().refresh_grant(parts->cloud, keys_of(*parts), std::move(*request));
  if (!refreshed) {
    // While tries remain the rotation file survives this, and the next run finds it through
    // kept_rotation.
    if (is_transient(refreshed.error())) co_return spend_migration_budget(signin, folder, "refresh_deferred");
    // Every other failure is final for the pair. A bare 404, for example, logs refresh_http_404,
    // then both files go and the run is done.
    warn("refresh_" + failure_text(refreshed.error()));
    info("pair_rejected_by_cloud");
    remove_legacy_journal(folder);
    co_return MigrationResult::done;
  }
  // 5-8. Installed under the hand-over lock and the refresh gate.
  std::optional<NativeErrorCode> installed;
  {
    // Taken only after the network call, so neither lock is held while the cloud answers. The
    // order, hand-over lock first and then refresh gate, is the one reconcile_with_daemon uses;
    // reversing it in one place could deadlock the two.
    auto handover = co_await sessions.handover_lock().lock();
    auto gate = co_await sessions.refresh_gate().lock();
    auto op_id = new_uuid_v4();
    // Leaving here releases both locks and drops the grant just received; the rotation file lets a
    // later run fetch it again.
    if (!op_id) co_return spend_migration_budget(signin, folder, "uuid");
    session::Handover owed{cloud::WireUuid(*op_id), std::nullopt};
    common::secure_zero(op_id->data(), op_id->size());
    // The result is an error code, so an empty value means the session was installed.
    installed = sessions.install_session(refreshed->grant, journal.target,
                                         common::SecretString(pair.transaction_id.view()),
                                         common::SecretString(pair.redemption_id.view()), std::move(owed));
  }
  // 9. A deferral keeps the rotation file: the next run resends it and gets this grant again.
  if (!installed) {
    // Deleted only after the install. If the program dies in between, the next run finds the
    // journal again and drops it as session_exists when a session is there.
    remove_legacy_journal(folder);
    info("committed_pair_adopted");
    co_return MigrationResult::adopted;
  }
  // These two codes may clear by themselves; any other refusal is logged and ends the migration.
  if (*installed == NativeErrorCode::busy || *installed == NativeErrorCode::unavailable)
    co_return spend_migration_budget(signin, folder, "install_deferred");
  warn(cloud::to_string(*installed));
  remove_legacy_journal(folder);
  co_return MigrationResult::done;
}

}  // namespace

void remove_legacy_journal(const fs::path& store_folder) {
  std::error_code ignored;
  // The journal goes first. If only this deletion happens, the next run sees no journal and clears
  // the stray rotation; the other order could leave a journal whose spent token has no request to
  // resend.
  fs::remove(store_folder / kLegacyJournalFile, ignored);
  fs::remove(store_folder / kLegacyRotationFile, ignored);
}

MigrationResult spend_migration_budget(Signin& signin, const fs::path& store_folder, std::string_view reason) {
  const bool again = signin.with_migration_budget([&](RetryPolicy& policy) {
    // The try is counted before it is judged. With max_attempts at 5, the first four calls return
    // deferred, and the fifth finds 5 < 5 false, deletes the files and returns done.
    ++policy.attempts;
    const auto now = static_cast<std::int64_t>(signin.transport().now_ms());
    const bool retry = policy.attempts < policy.max_attempts && now < policy.deadline;
    log_failure(policy, reason, retry ? std::optional<std::uint64_t>(kMigrateSpacingMs) : std::nullopt);
    if (!retry) remove_legacy_journal(store_folder);
    return retry;
  });
  return again ? MigrationResult::deferred : MigrationResult::done;
}

asio::awaitable<MigrationResult> migrate_legacy_journal(Signin& signin, session::SessionManager& sessions) {
  const fs::path folder = sessions.device_store().folder;
  // 1.
  auto file = ss::read(folder, kLegacyJournalFile, kLegacyJournalFileMaxBytes);
  if (std::holds_alternative<ss::Absent>(file)) {
    // A rotation left without its journal (the two deletions were cut apart) holds a spent token.
    std::error_code ignored;
    fs::remove(folder / kLegacyRotationFile, ignored);
    co_return MigrationResult::done;
  }
  auto* payload = std::get_if<ss::Payload>(&file);
  // The file exists but could not be read, which may pass, so it is kept for another try instead
  // of being deleted.
  if (!payload) co_return spend_migration_budget(signin, folder, "read_failed");
  // 2.
  auto journal = read_legacy_journal(payload->bytes.span());
  // Reading the same bytes again would give the same result, so this spends no tries.
  if (!journal) {
    warn("undecodable (" + std::string(kind_word(journal.error().kind)) + ")");
    remove_legacy_journal(folder);
    co_return MigrationResult::done;
  }
  // 3. Foreign only on a definite mismatch; device credentials that are not usable right now (a
  // sign-out owed, a workspace switch pending) are passing trouble.
  if (journal->cloud_origin != sessions.cloud()->origin || journal->v != 1) {
    warn("foreign_journal_dropped");
    remove_legacy_journal(folder);
    co_return MigrationResult::done;
  }
  // Checked before the journal is sorted, so a cancellation waits for usable credentials too. The
  // parts are not kept; adopt_pair fetches its own.
  if (auto parts = device_parts(sessions); !parts)
    co_return spend_migration_budget(signin, folder, "device_parts_" + std::string(debug_name(parts.error())));
  // 4.
  if (auto pair = journal->committed_pair()) {
    // Any principal other than signed out wins over the old pair, which is then dropped without a
    // request to the cloud.
    if (!std::holds_alternative<session::PrincipalSignedOut>(sessions.events_principal())) {
      info("session_exists");
      remove_legacy_journal(folder);
      co_return MigrationResult::done;
    }
    co_return co_await adopt_pair(signin, sessions, *journal, *pair);
  }
  // 5-6.
  if (auto transaction = journal->cancellable_transaction()) {
    CloudCancel what{std::string(journal->install_id.view()), std::string(journal->target.device_id.view()),
                     std::move(transaction->transaction_id), std::move(transaction->transaction_code), true};
    auto& transport = signin.transport();
    // Awaited before the files go, so a restart in the middle finds the journal and cancels again.
    // The cancellation has its own limits, 3 attempts within 60 seconds, and spends none of the
    // migration's tries; its outcome does not change what follows.
    co_await cancel_in_cloud(transport, sessions, std::move(what),
                             RetryPolicy::legacy_cancel(static_cast<std::int64_t>(transport.now_ms())));
  }
  remove_legacy_journal(folder);
  info("uncommitted_dropped");
  co_return MigrationResult::done;
}

}  // namespace zelk::desktop::signin
