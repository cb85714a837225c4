/*
 * Holds the app's cloud session in memory together with the files behind it, and works out from
 * both who is signed in, which device this is and what the page should show. create builds the
 * object, then load_at_start fills state_ from the session file, the install record, the markers
 * and the pin. Changes made through update_session reach memory only once the file is written. A
 * failed write that leaves the disk in doubt sets an out-of-step flag, after which the fence
 * check, the Events principal and the account status stop giving normal answers. The device
 * identity lives apart in chain_, read as a snapshot and extended when this device has to take
 * another id.
 */
#include "session/manager.hpp"

#include <unistd.h>

#include "config/config.hpp"
#include "sync_vault/secret_service.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/time_format.hpp"

namespace zelk::desktop::session {
namespace {

namespace ss = common::secret_store;
namespace log = common::log;
namespace fs = std::filesystem;

std::string read_error_text(const ss::ReadOutcome& read) {
  if (const auto* u = std::get_if<ss::Unreadable>(&read)) return u->text;
  if (const auto* i = std::get_if<ss::Invalid>(&read)) return i->text;
  return {};
}

// Absent is deliberately not a failure: a missing file is a normal state, and load_at_start must
// not mistake it for an unknown principal.
bool is_read_failure(const ss::ReadOutcome& read) {
  return std::holds_alternative<ss::Unreadable>(read) || std::holds_alternative<ss::Invalid>(read);
}

std::string sign_pub_text(const device::DeviceIdentity& identity) {
  return common::base64_encode(identity.keys.verifying_key);
}

// 44 characters of padded standard base64 ending in "=".
bool is_sign_pub_text(std::string_view text) {
  // A 32-byte key gives this length: ten groups of three bytes make 40 characters, and the last
  // two bytes make three more and one "=". That is why only the first 43 are checked against the
  // alphabet.
  if (text.size() != 44 || text.back() != '=') return false;
  for (char c : text.substr(0, 43))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  return true;
}

// A record without an authority epoch matches no fence at all, even when the install id is equal.
bool same_fence(const NativeInstallFile& record, const cloud::NativeAuthFence& fence) {
  return record.install_id == fence.install_id.view() && record.authority_epoch &&
         *record.authority_epoch == fence.authority_epoch.view();
}

DaemonHandoverStatus initial_handover(DaemonSessionState session) {
  DaemonHandoverStatus status;
  status.session = session;
  return status;
}

}  // namespace

// --- free helpers ---------------------------------------------------------------------------

std::string format_rfc3339(std::int64_t seconds) {
  // The bounds are the first second of year 0 and the first second of year 10000, the range a
  // four-digit year can show. A value outside it, such as 253402300800, comes back as plain
  // decimal digits.
  if (seconds >= -62167219200 && seconds < 253402300800) {
    if (auto text = common::format_rfc3339_unix_seconds(seconds)) return *text;
  }
  return std::to_string(seconds);
}

std::int64_t unix_now_s(const common::WallClock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return since < 0 ? 0 : since;
}

// The view returned on success still points at the caller's token, so it must not outlive that
// text.
std::expected<std::string_view, CommandError> signed_in_or_error(const std::optional<std::string_view>& token) {
  if (token) return *token;
  return std::unexpected(CommandError{"unauthorized", "signed out", 401, std::nullopt});
}

CommandError sign_out_pending_error() { return CommandError{"unauthorized", "local sign-out is pending", 401, std::nullopt}; }

// Call this after the session has been replaced or cleared, because it reads the new value to
// decide what becomes of the handover. Raising the generation and dropping the in-flight one
// separates work begun for the earlier session from work for this one.
void SessionState::note_session_changed() {
  ++generation;
  ++identity_revision;
  inflight_handover_generation.reset();
  if (!session) {
    daemon_handover.reset();
    return;
  }
  // Only the daemon session state carries over. The other handover fields go back to their
  // defaults, and a missing status counts as none.
  const DaemonSessionState kept = daemon_handover ? daemon_handover->session : DaemonSessionState::none;
  daemon_handover = initial_handover(kept);
}

// --- construction -----------------------------------------------------------------------------

std::shared_ptr<SessionManager> SessionManager::create(ss::SecretStore store, std::string_view origin,
                                                       ManagerOptions options) {
  // Loading is a separate step after construction, so no caller of create receives a manager whose
  // state has not yet been read from disk.
  std::shared_ptr<SessionManager> manager(new SessionManager(std::move(store), origin, options));
  manager->load_at_start();
  return manager;
}

// The random source and the monotonic clock in the options must not be null, since both are
// dereferenced here. The hardware option is moved out of the caller's options.
SessionManager::SessionManager(ss::SecretStore store, std::string_view origin, ManagerOptions& options)
    : store_(std::move(store)),
      version_(config::VERSION),
      random_(options.random),
      wall_(options.wall),
      monotonic_(options.monotonic),
      hardware_(std::move(options.hardware)),
      chain_(*options.monotonic),
      barrier_(std::make_shared<common::NamedMutex>("Events identity barrier")) {
  // 1-2. The vault's lock file; nothing is created until the vault first creates its record.
  const uid_t euid = ::geteuid();
  // One app id names both the vault's lock file and its secret service entry, so builds with
  // different identifiers share neither. An empty option falls back to the built-in identifier.
  const std::string app_id = options.app_identifier.empty() ? std::string(config::builtin_identifier()) : options.app_identifier;
  sync_vault::DeviceVaultStore::Options vault_store{
      sync_vault::vault_lock_folder(euid, options.run_root, options.tmp_root) / (app_id + std::string(sync_vault::kLockSuffix)),
      app_id + std::string(sync_vault::kServiceSuffix), euid, options.vault_lock_wait};
  auto vault_backend = options.vault_backend ? options.vault_backend
                                             : std::make_shared<sync_vault::SecretServiceBackend>();
  // 3-4. The cloud client: origin without trailing "/", the user agent, 15 s, no redirects.
  cloud_ = options.http ? cloud::CloudClient::create(origin, version_, *options.http, options.allow_plain_loopback)
                        : cloud::CloudClient::create(origin, version_);
  // 10. The vault, not ready until it loads.
  vault_ = std::make_shared<sync_vault::SyncVault>(
      std::make_unique<sync_vault::DeviceVaultStore>(std::move(vault_store), std::move(vault_backend)),
      std::make_unique<sync_vault::OsRandomSource>(*random_));
}

SessionManager::~SessionManager() = default;

// The order of steps matters: the session decides whether a command-line logout applies, that
// decides whether a sign-out is left to finish, and that in turn decides how the owed daemon
// marker is read.
void SessionManager::load_at_start() {
  SessionState& s = state_;
  // 5. The session file.
  {
    auto read = ss::read(store_.folder, kSessionFile, kSessionFileMaxBytes);
    if (is_read_failure(read)) {
      log::warn(kLogTarget, "cannot read the session file: " + read_error_text(read) + "; Events principal is unknown");
      // Both flags are set together on a read failure, a parse failure and an inconsistent record.
      // A missing file sets neither, which leaves the state plainly signed out.
      s.principal_unknown = s.session_file_unreadable_at_start = true;
    } else if (auto* payload = std::get_if<ss::Payload>(&read)) {
      auto record = SessionFile::deserialize(payload->bytes.span());
      if (!record) {
        log::warn(kLogTarget, "session file unreadable; Events principal is unknown");
        s.principal_unknown = s.session_file_unreadable_at_start = true;
      } else if (!is_consistent(*record)) {
        log::warn(kLogTarget, "session file has unsupported version " + std::to_string(record->v) + "; ignoring it");
        s.principal_unknown = s.session_file_unreadable_at_start = true;
      } else {
        s.session = std::move(*record);
      }
    }
    // The payload buffer wipes itself when `read` goes.
  }
  // 6. The install fence of a browser session.
  if (s.session) {
    // A sign-out interrupted by a restart is picked up again here, from the pending flag stored in
    // the session file.
    s.local_sign_out_pending = s.session->principal_pending;
    if (s.session->native) {
      auto install = read_install_file(store_.folder);
      const auto* record = std::get_if<NativeInstallFile>(&install);
      // A browser session counts only while the install record carries the same install id and
      // epoch. A missing or unreadable record fails the test as well, so the session is then
      // treated as one being signed out.
      if (!record || !same_fence(*record, s.session->native->fence)) s.local_sign_out_pending = true;
    }
    s.daemon_handover =
        initial_handover(s.session->daemon_refresh ? DaemonSessionState::pending : DaemonSessionState::none);
  }
  // 7. The command-line logout marker.
  bool cli_applies = false;
  {
    // Any outcome but absent counts as the marker being there, even when its content cannot be
    // read.
    auto read = ss::read(store_.folder, kCliLogoutFile, kMarkerMaxBytes);
    if (!std::holds_alternative<ss::Absent>(read)) {
      if (s.session) {
        cli_logout_pending_.store(true);
        cli_applies = true;
      } else {
        // With no session there is nothing left for the command-line logout to sign out. A marker
        // left behind would apply to the next session found at a later start.
        remove_store_file(store_.folder, kCliLogoutFile);
      }
    }
  }
  // A command-line logout takes precedence, because it leaves the service as it is. With both a
  // pending sign-out and that marker, this is false, so no daemon sign-out is recorded as owed on
  // account of the pending one.
  const bool sign_out_to_finish = s.local_sign_out_pending && !cli_applies;
  // 8. The owed daemon sign-out.
  {
    auto read = ss::read(store_.folder, kDaemonLogoutOwedFile, kMarkerMaxBytes);
    if (std::holds_alternative<ss::Absent>(read)) {
      if (sign_out_to_finish) {
        if (auto w = write_marker(store_, kDaemonLogoutOwedFile); !w)
          log::warn(kLogTarget, "cannot persist the daemon logout marker: " + w.error());
        // Set even when the marker could not be written, so this run still owes the sign-out; only
        // the memory of it across a restart is lost.
        s.daemon_logout_owed = true;
      } else {
        // A session file that could not be read owes a daemon sign-out without a marker.
        s.daemon_logout_owed = s.principal_unknown;
      }
    } else {
      if (auto* payload = std::get_if<ss::Payload>(&read)) {
        // A damaged marker changes only what is logged. The sign-out is owed in either case.
        if (!(payload->bytes.size() == 1 && payload->bytes.data()[0] == '1'))
          log::warn(kLogTarget, "daemon logout marker damaged; treating the logout as owed");
      } else {
        log::warn(kLogTarget, "cannot read the daemon logout marker: " + read_error_text(read) + "; treating it as owed");
      }
      s.daemon_logout_owed = true;
      // The marker is dropped only for a session with no sign-out to finish. Without this, an old
      // marker would sign the daemon out underneath a session that is in order. With no session at
      // all the marker stands.
      if (s.session && !sign_out_to_finish) {
        log::warn(kLogTarget, "ignoring a stale daemon logout marker: a settled session is signed in");
        remove_store_file(store_.folder, kDaemonLogoutOwedFile);
        s.daemon_logout_owed = false;
      }
    }
  }
  // 9. The pinned device id, as read at start.
  if (auto pin = device::load_pin(store_.folder); auto* valid = std::get_if<device::DevicePin>(&pin))
    pinned_device_id_ = valid->device_id;
  // 11. Removed until an unfinished sign-out is finished.
  s.removed = sign_out_to_finish;
}

// --- accessors --------------------------------------------------------------------------------

bool SessionManager::is_loaded() const {
  return with_state([](const SessionState& s) { return s.session.has_value(); });
}
bool SessionManager::sign_out_pending() const {
  return with_state([](const SessionState& s) { return s.local_sign_out_pending; });
}
bool SessionManager::was_removed() const {
  return with_state([](const SessionState& s) { return s.removed; });
}
bool SessionManager::workspace_rebind_pending() const {
  return with_state([](const SessionState& s) { return s.session && s.session->workspace_rebind_pending; });
}
bool SessionManager::daemon_logout_owed() const {
  return with_state([](const SessionState& s) { return s.daemon_logout_owed; });
}
bool SessionManager::principal_unknown() const {
  return with_state([](const SessionState& s) { return s.principal_unknown; });
}
void SessionManager::set_connectivity(std::optional<std::string> last_error, bool online) {
  with_state([&](SessionState& s) {
    s.last_error = std::move(last_error);
    s.online = online;
  });
}
// Ignored when signed out, since compute_status already reports a missing session as checked.
void SessionManager::mark_checked() {
  with_state([](SessionState& s) {
    if (s.session) s.checked = true;
  });
}
// The blocker has its own lock, which compute_status takes while its callers hold state_lock_.
// Code holding blocker_lock_ must therefore not go on to take state_lock_, or the two orders could
// deadlock.
void SessionManager::set_handover_blocker(std::optional<HandoverBlocker> blocker) {
  auto guard = blocker_lock_.lock();
  blocker_ = blocker;
}
std::optional<HandoverBlocker> SessionManager::handover_blocker() const {
  auto guard = blocker_lock_.lock();
  return blocker_;
}

// The hook can be set once. A second call leaves the first hook in place and returns an error.
std::expected<void, std::string> SessionManager::install_principal_hook(std::function<void(bool)> hook) {
  if (!principal_hook_.set(std::move(hook))) return std::unexpected(std::string("Events transition already installed"));
  return {};
}

std::expected<void, std::string> SessionManager::install_workspace_rebinder(std::shared_ptr<WorkspaceRebinder> rebinder) {
  if (!rebinder_.set(std::move(rebinder)))
    return std::unexpected(std::string("workspace rebinder is already configured"));
  return {};
}

// The raw pointer is borrowed from the slot, which keeps ownership. It is null until a rebinder is
// installed.
WorkspaceRebinder* SessionManager::workspace_rebinder() const {
  const auto* slot = rebinder_.get();
  return slot ? slot->get() : nullptr;
}

void SessionManager::set_daemon_device_dir(fs::path folder) {
  auto guard = daemon_device_dir_lock_.lock();
  daemon_device_dir_ = std::move(folder);
}

// Until a folder is set, the daemon's device files are looked for in the app's own store folder.
fs::path SessionManager::daemon_device_dir() const {
  auto guard = daemon_device_dir_lock_.lock();
  return daemon_device_dir_ ? *daemon_device_dir_ : store_.folder;
}

std::optional<std::string> SessionManager::access_token_claim(std::string_view claim) const {
  return with_state([&](const SessionState& s) -> std::optional<std::string> {
    if (!s.session || !s.session->access) return std::nullopt;
    return cloud::access_token_claim(s.session->access->view(), claim);
  });
}

// Also reports that the session file was unreadable at start, so that "no session" is not taken
// for proof that nobody was signed in.
device::SessionStore::LoadState SessionManager::load_state() const {
  return with_state([](const SessionState& s) { return LoadState{s.session.has_value(), s.session_file_unreadable_at_start}; });
}

// --- the session file -------------------------------------------------------------------------

void SessionManager::discard_stale_locked(const SessionState& state) {
  // A loaded session owns the file: a failed save must never cost the user the stored session.
  if (state.session) {
    set_file_out_of_step();
    return;
  }
  // From here no session is held in memory, and what the file contains decides whether it may go.
  auto read = ss::read(store_.folder, kSessionFile, kSessionFileMaxBytes);
  if (std::holds_alternative<ss::Absent>(read)) return;
  auto* payload = std::get_if<ss::Payload>(&read);
  if (!payload) {
    set_file_out_of_step();
    return;
  }
  auto record = SessionFile::deserialize(payload->bytes.span());
  // Only a version 1 record without a browser part is deleted. A browser session, or a file that
  // does not parse, is kept and the store is marked out of step.
  if (record && record->v == 1 && !record->native) {
    remove_store_file(store_.folder, kSessionFile);
    return;
  }
  set_file_out_of_step();
}

void SessionManager::discard_stale_session_file() {
  auto guard = state_lock_.lock();
  discard_stale_locked(state_);
}

// With no session in memory this goes through the careful discard above, which may keep the file.
// A failed write is returned without marking the store out of step.
std::expected<void, std::string> SessionManager::save_session() {
  auto guard = state_lock_.lock();
  if (!state_.session) {
    discard_stale_locked(state_);
    return {};
  }
  return write_session_file(store_, *state_.session);
}

void SessionManager::save_session_logged() {
  auto guard = state_lock_.lock();
  if (!state_.session) {
    // Unlike save_session, this deletes the file whatever it contains, so use it only when the
    // stored session is really meant to go.
    remove_store_file(store_.folder, kSessionFile);
    return;
  }
  if (auto w = write_session_file(store_, *state_.session); !w)
    log::error(kLogTarget, "cannot persist the cloud session: " + w.error());
}

std::optional<NativeErrorCode> SessionManager::write_checked_locked(const SessionFile& record) {
  // Checked before the disk is touched: an inconsistent record is refused with the old file
  // intact, and the store stays in step.
  if (!is_consistent(record)) return NativeErrorCode::invalid_proof;
  if (!write_session_file(store_, record)) {
    // After a failed write it is not known which record the file holds, so later checks must not
    // rely on it.
    set_file_out_of_step();
    return NativeErrorCode::unavailable;
  }
  return std::nullopt;
}

// Changes the file alone; state_.session keeps its value, so memory has to be brought in line
// separately.
std::optional<NativeErrorCode> SessionManager::write_checked_session(const SessionFile& record) {
  return write_checked_locked(record);
}

// The change is made on a copy, written, and only then moved into memory, so a refusal leaves the
// session as it was. The callback runs while state_lock_ is held and must not call back into
// methods that take that lock.
std::optional<NativeErrorCode> SessionManager::update_session(const std::function<void(SessionFile&)>& change) {
  auto guard = state_lock_.lock();
  if (!state_.session) return NativeErrorCode::unavailable;
  auto copy = duplicate(*state_.session);
  if (!copy) return NativeErrorCode::unavailable;
  change(*copy);
  if (auto refused = write_checked_locked(*copy)) return refused;
  state_.session = std::move(*copy);
  return std::nullopt;
}

// --- the install record and markers -----------------------------------------------------------

std::optional<NativeErrorCode> SessionManager::check_install_fence(const cloud::NativeAuthFence& fence) {
  // Tested first, because a record read after a failed write proves nothing. Unavailable means the
  // fence could not be judged; unauthorized means that it was read and differs.
  if (file_out_of_step()) return NativeErrorCode::unavailable;
  auto install = read_install_file(store_.folder);
  const auto* record = std::get_if<NativeInstallFile>(&install);
  if (!record) return NativeErrorCode::unavailable;
  if (!same_fence(*record, fence)) return NativeErrorCode::unauthorized;
  return std::nullopt;
}

std::expected<InstallWrite, NativeErrorCode> SessionManager::write_install_file(const NativeInstallFile& record,
                                                                                bool create_only) {
  if (!create_only) {
    if (replace_install_file(store_, record, *random_)) return InstallWrite::written;
  } else if (auto made = create_install_file(store_, record, *random_)) {
    // An existing file is a successful answer here, not an error. The caller has to look at the
    // result to learn whose record is on disk.
    return *made == CreateOutcome::created ? InstallWrite::created : InstallWrite::already_exists;
  }
  // Until restart the fence check answers "unavailable": the record on disk is not known.
  set_file_out_of_step();
  return std::unexpected(NativeErrorCode::unavailable);
}

// Gives the install record a new epoch, after which a browser session stored under the old one no
// longer passes same_fence. The install id stays the same.
std::optional<NativeErrorCode> SessionManager::rotate_authority_epoch() {
  auto install = read_install_file(store_.folder);
  if (std::holds_alternative<InstallUnreadable>(install)) return NativeErrorCode::unavailable;
  auto* record = std::get_if<NativeInstallFile>(&install);
  // With no record or no epoch there is nothing to invalidate, so this counts as success and
  // writes nothing.
  if (!record || !record->authority_epoch) return std::nullopt;
  auto epoch = new_uuid_v4(*random_);
  if (!epoch) return NativeErrorCode::unavailable;
  record->authority_epoch = cloud::WireUuid(*epoch);
  // The plain text of the epoch is wiped as soon as the record has taken it, before the write can
  // fail and return.
  common::secure_zero(epoch->data(), epoch->size());
  if (auto written = write_install_file(*record, false); !written) return written.error();
  return std::nullopt;
}

// Writes only the file; the flag in state_ is not changed here. A failure is logged and not passed
// on to the caller.
void SessionManager::mark_daemon_logout_owed() {
  if (auto w = write_marker(store_, kDaemonLogoutOwedFile); !w)
    log::warn(kLogTarget, "cannot persist the daemon logout marker: " + w.error());
}

// No sequence means no baseline, so the file is removed and read_daemon_logout_baseline then gives
// none. A sequence of 42 is stored as the two characters "42".
void SessionManager::write_daemon_logout_baseline(std::optional<std::uint64_t> sequence) {
  if (!sequence) {
    remove_store_file(store_.folder, kDaemonLogoutSeqFile);
    return;
  }
  const std::string digits = std::to_string(*sequence);
  if (auto w = ss::write(store_, kDaemonLogoutSeqFile, common::byte_view(digits), *random_); !w) {
    log::warn(kLogTarget, "cannot persist the daemon logout baseline: " + w.error());
    // A stale baseline must never stay behind.
    remove_store_file(store_.folder, kDaemonLogoutSeqFile);
  }
}

void SessionManager::note_cli_logout(std::uint64_t sequence) {
  auto guard = cli_note_lock_.lock();
  // Only the latest sequence is remembered, which is enough to log one logout once when it is seen
  // repeatedly: 7, 7, 8 gives two log lines.
  if (cli_noted_ == sequence) return;
  cli_noted_ = sequence;
  log::info(kLogTarget,
            "the service was signed out from the command line; signing the app out (the service is left as it is)");
}

void SessionManager::clear_cli_logout_marker() {
  // The flag and the file are cleared together, otherwise the next start would read the marker and
  // set the flag again.
  cli_logout_pending_.store(false);
  remove_store_file(store_.folder, kCliLogoutFile);
}

void SessionManager::clear_pin_repaired_marker() {
  auto read = ss::read(store_.folder, kPinRepairedFile, kMarkerMaxBytes);
  // Only a marker that can be read is removed. One that is unreadable or invalid stays where it
  // is.
  if (std::holds_alternative<ss::Payload>(read)) remove_store_file(store_.folder, kPinRepairedFile);
}

// --- the Events principal ---------------------------------------------------------------------

EventsPrincipal SessionManager::decide_principal(SessionState& s) {
  const device::DeviceIdentity* snapshot = chain_.current();
  // Read once, so that both the retaining step and the decision below work from the same answer.
  const bool out_of_step = file_out_of_step();
  // 1. Retain the account's user id the first time the access token proves it.
  if (!out_of_step && !s.authority_epoch_not_advanced && !s.principal_unknown && s.session &&
      !s.session->principal_user_id && !s.session->principal_pending && snapshot && !snapshot->device_id.empty() &&
      s.session->access) {
    const std::string_view token = s.session->access->view();
    auto sub = cloud::access_token_claim(token, "sub");
    auto ws = cloud::access_token_workspace(token);
    auto dev = cloud::access_token_claim(token, "dev");
    // The token has to agree with what is held locally: its workspace with the session's workspace
    // and its device with the loaded identity. A token for another workspace or device would
    // otherwise tie the wrong user id to this session.
    if (sub && cloud::is_uuid_text(*sub) && s.session->workspace && cloud::is_uuid_text(s.session->workspace->id) &&
        ws.kind == cloud::WorkspaceClaim::Kind::present && ws.id == s.session->workspace->id && dev &&
        *dev == snapshot->device_id) {
      // Set in memory before the write. If the write fails the id still holds for this run, and
      // since it is no longer empty this step does not try again.
      s.session->principal_user_id = *sub;
      if (auto w = write_session_file(store_, *s.session); !w)
        log::warn(kLogTarget, "cannot persist retained Events principal: " + w.error());
    }
  }
  // 2. Decide.
  using Reason = PrincipalUnavailable::Reason;
  // Pending states come first, so a sign-out in progress is not reported as an unknown or
  // signed-out principal.
  if (s.local_sign_out_pending || s.authority_epoch_not_advanced || out_of_step) return PrincipalUnavailable{Reason::pending};
  // Must precede the session test: an unreadable session file leaves no session in memory, and
  // would otherwise be reported as signed out.
  if (s.principal_unknown) return PrincipalUnavailable{Reason::unknown};
  if (!s.session) return PrincipalSignedOut{};
  if (s.session->principal_pending || (s.session->native && s.session->native->publication_pending))
    return PrincipalUnavailable{Reason::pending};
  // A field that cannot be filled stays empty and fails its check below. One missing part, such as
  // the signing key when no identity is loaded, makes the whole principal unknown.
  PrincipalKnown known;
  if (s.session->principal_user_id) known.user_id = *s.session->principal_user_id;
  if (s.session->workspace) known.workspace_id = s.session->workspace->id;
  if (snapshot && !snapshot->device_id.empty()) known.device_id = snapshot->device_id;
  else if (pinned_device_id_) known.device_id = *pinned_device_id_;
  if (snapshot) known.device_sign_pub = sign_pub_text(*snapshot);
  if (!cloud::is_uuid_text(known.user_id) || !cloud::is_uuid_text(known.workspace_id) ||
      !device::is_device_id(known.device_id) || !is_sign_pub_text(known.device_sign_pub))
    return PrincipalUnavailable{Reason::unknown};
  return known;
}

// Besides answering, the first available result becomes the baseline that publish_events_principal
// compares with. An unavailable one is not stored.
EventsPrincipal SessionManager::events_principal() {
  auto guard = state_lock_.lock();
  EventsPrincipal result = decide_principal(state_);
  if (!state_.last_published_principal && !is_unavailable(result)) state_.last_published_principal = result;
  return result;
}

// Tells the hook about a new principal, with a flag saying whether it differs from the last
// available one. If A becomes unavailable and then A again, the hook runs twice with false; a
// later B gives true. Force makes it run, with true, even when nothing differs.
void SessionManager::publish_events_principal(const EventsPrincipal& previous, bool force) {
  const EventsPrincipal current = events_principal();
  bool changed = force;
  {
    auto guard = state_lock_.lock();
    const EventsPrincipal& base = state_.last_published_principal ? *state_.last_published_principal : previous;
    if (!is_unavailable(current)) {
      // The comparison has to come before the assignment, because base may refer to the very value
      // that is overwritten on the next line.
      changed = force || !(current == base);
      state_.last_published_principal = current;
    }
  }
  if (!force && current == previous) return;
  // Called after the state lock is released, so the hook may ask this manager for its state.
  if (const auto* hook = principal_hook_.get(); hook && *hook) (*hook)(changed);
}

// --- the account status -----------------------------------------------------------------------

std::optional<std::string> SessionManager::known_device_id() const {
  if (const auto* identity = chain_.current()) return identity->device_id;
  return pinned_device_id_;
}

// The caller holds state_lock_. The first matching state wins, so the doubts about stored files
// come before the test for a session.
AccountStatus SessionManager::compute_status(const SessionState& s) const {
  AccountStatus out;
  const SessionFile* session = s.session ? &*s.session : nullptr;
  // An epoch that was not advanced or a file out of step locks the page even when a session is
  // loaded, because the stored records cannot be relied on.
  if (s.authority_epoch_not_advanced || file_out_of_step()) {
    out.state = "locked";
  } else if (s.principal_unknown) {
    // The session file could not be read at start: nothing may be signed in until the owed
    // sign-out is made, so the page must offer that and not a sign-in that cannot succeed.
    out.state = "locked";
  } else if (!session) {
    out.state = "signed_out";
  } else if (session->native && (session->native->publication_pending || session->native->revocation)) {
    out.state = "locked";
  } else if (session->suspended_at) {
    out.state = "suspended";
  } else {
    out.state = "active";
  }
  // The reason is filled in for the locked state alone, and it is the same text for each cause of
  // locking.
  if (out.state == "locked") out.reason = std::string(cloud::to_string(NativeErrorCode::unavailable));
  const device::DeviceIdentity* identity = chain_.current();
  // The loaded identity is preferred; until there is one, the pin read at start supplies the id.
  // The public key has no such fallback and stays unset.
  out.device_id = identity ? std::optional<std::string>(identity->device_id) : pinned_device_id_;
  if (identity) out.sign_pub = sign_pub_text(*identity);
  if (session) {
    out.workspace = session->workspace;
    out.email = session->email;
    out.session_kind = session->native ? "browser" : "password";
  }
  out.online = s.online;
  out.last_refresh_at = s.last_refresh_at;
  out.last_error = s.last_error;
  // Taken from removal_seen and not from the removed flag of the state, and hidden as soon as
  // there is a session again.
  out.removed = !session && s.removal_seen;
  out.device_removed = !session && s.removal_seen && s.device_removed;
  out.checked = !session || s.checked;
  out.sync_vault = vault_->state();
  if (s.daemon_handover) out.daemon = *s.daemon_handover;
  out.handover_blocker = handover_blocker();
  out.cloud_url = cloud_->origin;
  return out;
}

AccountStatus SessionManager::status() const {
  auto guard = state_lock_.lock();
  return compute_status(state_);
}

// Sends only when the status differs from the last one recorded, while announce_status sends it
// regardless.
void SessionManager::publish_status(const Emitter& emit) { emit_status(emit, false); }

void SessionManager::announce_status(const Emitter& emit) { emit_status(emit, true); }

void SessionManager::emit_status(const Emitter& emit, bool again) {
  std::string payload;
  {
    auto guard = state_lock_.lock();
    std::string key = compute_status(state_).comparison_key();
    if (!again && state_.last_published_status && *state_.last_published_status == key) return;
    // Recorded before the event is sent. If sending fails, a later publish_status with the same
    // status stays silent, and announce_status is the way to repeat it.
    state_.last_published_status = std::move(key);
    payload = compute_status(state_).serialize();
  }
  // Sent outside the lock, so a receiver that asks for the status at once does not wait on this
  // call.
  if (auto sent = emit("account:changed", payload); !sent)
    log::warn("zelk_desktop_lib", "emit account:changed: " + sent.error());
}

// --- the device identity ----------------------------------------------------------------------

std::expected<const device::DeviceIdentity*, std::string> SessionManager::device_id() {
  // Tested before the chain, so an identity that is already loaded is refused too: after a failed
  // key write, memory and disk may hold different keys.
  if (device_key_write_failed_.load())
    return std::unexpected(std::string("the device identity is unusable until the app restarts (a device key write failed)"));
  return chain_.ensure([this] { return device::establish_identity(*this); });
}

namespace {

// Maps an error text to a stable code for the page. The match is by exact text, so rewording a
// message at its source without changing it here turns its code into the fingerprint one.
std::string_view registration_code(std::string_view text) {
  if (text == device::kPinUnreadableText) return "device.pin_io";
  if (text == "the daemon's saved device id is not private") return "device.pin_refused";
  if (text == device::kPinDamagedText) return "device.pin_damaged";
  // A key file of another version or shape is kept, not replaced: a problem of the stored keys,
  // which no fingerprint would cure.
  if (device::is_foreign_keys_text(text)) return "device.keys_unsupported";
  return "device.fingerprint_unavailable";
}

}  // namespace

// The steps go from identity to marker to record, and the first failure ends them. No registration
// is handed out while the never-registered marker is still on disk.
std::expected<DeviceRegistration, CommandError> SessionManager::require_saved_device_id() {
  auto identity = device_id();
  if (!identity)
    return std::unexpected(CommandError{std::string(registration_code(identity.error())), identity.error(), 0, std::nullopt});
  if (auto cleared = clear_never_registered_marker(); !cleared)
    return std::unexpected(CommandError{"internal", cleared.error(), 0, std::nullopt});
  const device::DeviceIdentity& id = **identity;
  DeviceRegistration r;
  r.device_id = cloud::Base32Id(id.device_id);
  // Only public halves of the key pairs are copied into the registration; the private keys stay in
  // the identity.
  r.sign_pub = cloud::WirePublicKey(common::base64_encode(id.keys.verifying_key));
  r.kx_pub = cloud::WirePublicKey(common::base64_encode(id.keys.kx_public));
  r.hw_hash = cloud::HwHash(id.hw_hash);
  r.platform = cloud::NativePlatform::linux;
  r.app_version = cloud::AppVersionText(version_);
  r.kx_guard.set = true;
  return r;
}

// Asks for the identity first but ignores its result: the marker is removed even when no identity
// can be established.
std::expected<void, std::string> SessionManager::clear_never_registered_marker() {
  (void)device_id();
  const fs::path marker = store_.folder / device::kNeverRegisteredFile;
  if (::unlink(marker.c_str()) == 0) {
    // The folder is synced after the removal, because a crash could otherwise bring the marker
    // back.
    if (auto synced = store_.ops->sync_dir(store_.folder); !synced) return std::unexpected(synced.error());
  } else if (errno != ENOENT) {
    return std::unexpected("cannot remove " + std::string(device::kNeverRegisteredFile) + ": " +
                           common::os_error_text(errno));
  }
  // Reads the marker once more to confirm that it is gone. Success needs an absent file, whatever
  // unlink reported.
  auto read = ss::read(store_.folder, device::kNeverRegisteredFile, device::kNeverRegisteredMaxBytes);
  if (std::holds_alternative<ss::Absent>(read)) return {};
  if (std::holds_alternative<ss::Payload>(read)) return std::unexpected(std::string("the never-registered marker cannot be removed"));
  return std::unexpected(read_error_text(read));
}

// Does not establish an identity; it only accepts one already loaded. The pin and keys on disk
// must match it field by field, and a missing, unreadable or different file is a key conflict.
std::expected<SigninContext, NativeErrorCode> SessionManager::load_device_identity() {
  const device::DeviceIdentity* identity = chain_.current();
  if (!identity) return std::unexpected(NativeErrorCode::unavailable);
  auto pin = device::load_pin(store_.folder);
  const auto* p = std::get_if<device::DevicePin>(&pin);
  auto keys = device::load_keys(store_.folder);
  const auto* k = std::get_if<device::DeviceKeys>(&keys);
  if (!p || !k) return std::unexpected(NativeErrorCode::key_conflict);
  if (p->device_id != identity->device_id || p->hw_hash != identity->hw_hash ||
      k->verifying_key != identity->keys.verifying_key || k->kx_public != identity->keys.kx_public)
    return std::unexpected(NativeErrorCode::key_conflict);
  // The lock is taken only after the files have been read, so disk access does not hold up other
  // users of the state.
  auto guard = state_lock_.lock();
  const SessionState& s = state_;
  if (file_out_of_step() || s.authority_epoch_not_advanced || s.principal_unknown || s.local_sign_out_pending ||
      s.removed || s.session_file_unreadable_at_start)
    return std::unexpected(NativeErrorCode::unavailable);
  // The identity pointer is borrowed from chain_ and not copied.
  SigninContext context{store_, std::nullopt, cloud_, identity, version_};
  if (s.session) {
    // A browser session names its account in the grant. A password session has only the retained
    // user id, which may still be empty.
    if (s.session->native) context.account_id = std::string(s.session->native->grant.account.id.view());
    else context.account_id = s.session->principal_user_id;
  }
  return context;
}

namespace {

// Mixes the OS user into the id through text such as "uid:1000", so that two users of one computer
// need not share an id.
std::string own_device_id(std::string_view hw_hash) {
  return device::user_device_id(hw_hash, "uid:" + std::to_string(::getuid()));
}

}  // namespace

std::optional<DeviceRegistration> SessionManager::resolve_foreign_user_key(const device::DeviceIdentity& identity) {
  auto loaded = device::load_pin(store_.folder);
  const auto* old = std::get_if<device::DevicePin>(&loaded);
  // Only a version 1 pin for the current id qualifies. A version 2 pin already names its OS user,
  // so there is no shared id to move away from.
  if (!old || old->v != 1 || old->device_id != identity.device_id) return std::nullopt;
  const std::string mine = own_device_id(identity.hw_hash);
  if (mine == identity.device_id) return std::nullopt;
  device::DevicePin pin{2, mine, old->hw_hash, old->machine_id, format_rfc3339(unix_now_s()),
                        "uid:" + std::to_string(::getuid())};
  // The pin is saved before the identity in memory changes. If saving fails, both still agree on
  // the old id.
  if (auto saved = device::save_pin(store_, pin); !saved) {
    log::error(kLogTarget, "cannot save the new device id (" + saved.error() + "); nothing changed");
    return std::nullopt;
  }
  log::warn(kLogTarget,
            "the cloud holds another OS user's key for this computer's device id; this OS user now has its own device id");
  return switch_identity(identity, mine);
}

std::optional<DeviceRegistration> SessionManager::resolve_key_under_other_id(const device::DeviceIdentity& identity,
                                                                             std::string_view other_id) {
  // An id equal to this user's own is pinned as version 2 with the uid text, any other as version
  // 1 without it. The machine id comes from the old pin, or is empty when that cannot be read.
  const bool per_user = own_device_id(identity.hw_hash) == other_id;
  auto loaded = device::load_pin(store_.folder);
  const auto* old = std::get_if<device::DevicePin>(&loaded);
  device::DevicePin pin{static_cast<std::uint8_t>(per_user ? 2 : 1), std::string(other_id), identity.hw_hash,
                        old ? old->machine_id : std::string(), format_rfc3339(unix_now_s()),
                        per_user ? std::optional<std::string>("uid:" + std::to_string(::getuid())) : std::nullopt};
  if (auto saved = device::save_pin(store_, pin); !saved) {
    log::error(kLogTarget, "cannot save the device id (" + saved.error() + "); nothing changed");
    return std::nullopt;
  }
  log::warn(kLogTarget, "the cloud holds this key under another device id; trying " + std::string(other_id));
  return switch_identity(identity, other_id);
}

std::optional<DeviceRegistration> SessionManager::switch_identity(const device::DeviceIdentity& identity,
                                                                  std::string_view new_id) {
  auto current = device_id();
  if (!current) return std::nullopt;
  auto keys = keys_from_pair((*current)->keys);
  if (!keys) return std::nullopt;
  // Fingerprint and keys stay the same and only the device id changes. The keys are rebuilt
  // through keys_from_pair, since the identity needs a set of its own.
  device::DeviceIdentity next{identity.text, identity.hw_hash, std::string(new_id), std::move(*keys)};
  if (chain_.push(std::move(next))) return std::nullopt;
  // Comes after the push, because the registration is built from whatever device_id() then
  // returns.
  auto registration = require_saved_device_id();
  if (!registration) return std::nullopt;
  return std::move(*registration);
}

// Stores the ids tried in a search, starting id first, for restore_device_id to use later.
void SessionManager::record_kx_walk(std::vector<std::string> tried, bool settled) {
  auto guard = kx_walk_lock_.lock();
  kx_walk_tried_ = std::move(tried);
  kx_walk_settled_ = settled;
}

// Returns to the first id after a search that did not settle: with A, B and C tried and C current,
// the pin and identity go back to A.
void SessionManager::restore_device_id(bool abandon) {
  std::vector<std::string> tried;
  bool settled = false;
  {
    auto guard = kx_walk_lock_.lock();
    // Taken and emptied in one step under the lock, so one recorded search is restored at most
    // once. That holds for an abandoned search as well.
    tried = std::exchange(kx_walk_tried_, {});
    settled = std::exchange(kx_walk_settled_, false);
  }
  if (abandon || settled || tried.empty()) return;
  auto current = device_id();
  if (!current || (*current)->device_id == tried.front()) return;
  if (!resolve_key_under_other_id(**current, tried.front()))
    log::error(kLogTarget, "cannot restore the device id; it stays as the search left it");
}

// Answers whether a backup of the key exists in either folder; the path itself is not returned.
bool key_backup_path(const fs::path& store_folder, const fs::path& daemon_folder, std::string_view fingerprint) {
  // The fingerprint becomes part of a file name, so exactly 64 lowercase hex digits are required.
  // This keeps separators and dots out of the name.
  if (fingerprint.size() != 64) return false;
  for (char c : fingerprint)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  const std::string fp(fingerprint);
  std::error_code ec;
  // The error code version does not throw; a folder that cannot be examined counts as having no
  // backup.
  if (fs::exists(store_folder / ("keys.prev-" + fp + ".bin"), ec)) return true;
  return fs::exists(daemon_folder / ("keys.prev-" + fp + ".json"), ec);
}

device::DeviceKeysFile device_keys_file(const device::DeviceKeys& keys) { return keys.to_file(); }

std::expected<device::DeviceKeys, std::string> keys_from_pair(const device::DeviceKeys& keys) {
  // Through the record and back: the copy is validated exactly as a key file would be.
  return device::keys_from_file(device_keys_file(keys));
}

std::string kx_fingerprint(const device::DeviceKeys& keys) {
  // The public key is derived from the private one, so the fingerprint follows the key in use. The
  // stored public key is hashed only when that fails. A SHA-256 of 32 bytes gives 64 hex
  // characters, the length key_backup_path asks for.
  auto pub = common::x25519_public_from_private(keys.kx_private.span());
  common::Sha256 sha;
  sha.update(std::span<const std::uint8_t>(pub ? pub->data() : keys.kx_public.data(), 32));
  return common::hex_encode(sha.finish());
}

bool SessionManager::has_native_session() const {
  return with_state([](const SessionState& s) { return s.session && s.session->native; });
}

}  // namespace zelk::desktop::session
