// The account session store, `SessionManager`: one instance for the life of the program, built by
// the set-up and kept as managed state. It owns the loaded account session (`session.bin`) and the
// flags that say whether it may be used, the install record and the sign-out markers, the cloud
// client, the sync vault handle, the device identity the session speaks for, the Events principal
// and the account status, and the locks that order every change. Every other area reaches the
// session only through it.
//
// Locks, in the only order in which they nest: the hand-over lock, then the refresh gate (both
// asynchronous, one permit); the "Events identity barrier"; the "session state" lock; then the
// "handover blocker" or the vault's "sync vault state" lock, taken only for a copy. The plain
// locks are held for copies, flag changes and at most one short local file write, never across a
// network call; a poisoned one stops the program with its name.
//
// It implements the narrow `device::SessionStore` through which the identity establishment reads
// the store's folders, reading cache and session facts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/account.hpp"
#include "cloud/client.hpp"
#include "cloud/native.hpp"
#include "cloud/workspace_switch.hpp"
#include "commands/error.hpp"
#include "device/hardware.hpp"
#include "device/identity.hpp"
#include "session/daemon_status.hpp"
#include "session/identity_chain.hpp"
#include "session/install_record.hpp"
#include "session/session_file.hpp"
#include "session/status.hpp"
#include "sync_vault/vault.hpp"
#include "zelk/common/clock.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/sync.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::session {

inline constexpr std::string_view kLogTarget = "zelk_desktop_lib::session";
using cloud::NativeErrorCode;
using commands::CommandError;

// Everything behind the "session state" lock.
struct SessionState {
  std::optional<SessionFile> session;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> inflight_handover_generation;
  std::optional<std::uint64_t> recorded_daemon_logout_seq;
  std::optional<std::uint64_t> vault_generation_carried;
  std::optional<DaemonHandoverStatus> daemon_handover;
  std::optional<std::string> last_refresh_at;
  std::optional<std::string> last_error;
  std::optional<std::string> last_published_status;
  std::optional<EventsPrincipal> last_published_principal;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_instant;
  bool principal_unknown = false;
  bool session_file_unreadable_at_start = false;
  bool authority_epoch_not_advanced = false;
  bool local_sign_out_pending = false;
  bool online = false;
  bool checked = false;
  bool daemon_logout_owed = false;
  bool removed = false;
  bool removal_seen = false;
  bool device_removed = false;
  // Moves on whenever the signed-in identity is replaced (a session installed, re-targeted or
  // dropped, or the identity read for automation found other values than the last time).
  std::uint64_t identity_revision = 0;
  std::optional<PrincipalKnown> identity_seen;

  // After the loaded session was replaced or re-targeted (the lock held): a new generation, no
  // hand-over in flight, and the hand-over status present exactly when a session is loaded.
  void note_session_changed();
};

// The caller's hold of one of the store's single-permit locks (the refresh gate, the hand-over
// lock). An operation that runs inside another that already holds the lock is handed this hold
// and runs under it: taking the permit again would wait on itself for ever.
using LockHold = common::AsyncMutex::Guard;

// The hand-over's way of moving the daemon's session to a workspace. It runs from inside a token
// request, which holds the refresh gate: what it does with the session store under that gate it
// does with `refresh_gate`, never by taking the gate again.
class WorkspaceRebinder {
 public:
  virtual ~WorkspaceRebinder() = default;
  virtual boost::asio::awaitable<std::expected<void, CommandError>> rebind(webshell::AsyncRuntime& runtime,
                                                                           std::string workspace_id,
                                                                           const LockHold& refresh_gate) = 0;
};

// What the sign-in needs of the store to run an attempt; it refers to the store's own objects.
struct SigninContext {
  common::secret_store::SecretStore store;
  std::optional<std::string> account_id;
  std::shared_ptr<const cloud::CloudClient> cloud;
  const device::DeviceIdentity* identity = nullptr;
  std::string_view version;
};

// The device registration record of this computer.
using DeviceRegistration = cloud::NativeTargetDevice;

// Where the store's outside inputs come from; tests replace them.
struct ManagerOptions {
  device::HardwareSources hardware;
  const common::MonotonicClock* monotonic = &common::system_monotonic_clock();
  const common::WallClock* wall = &common::system_wall_clock();
  common::RandomSource* random = &common::system_random();
  std::filesystem::path run_root = "/run/user";
  std::filesystem::path tmp_root = "/tmp";
  std::string app_identifier;  // empty: the program's own
  // The vault's secret backend; none: the desktop Secret Service.
  std::shared_ptr<sync_vault::SecretBackend> vault_backend;
  // How long a vault creation waits for another process's file lock.
  std::chrono::milliseconds vault_lock_wait = sync_vault::kLockWait;
  // When set, the cloud client is made with these HTTP settings and scheme rule.
  std::optional<net::ClientOptions> http;
  bool allow_plain_loopback = false;
};

// What a device pin repair decided and applied (kept only for the rest of the command).
struct PinRepairPlan {
  bool nothing_to_repair = false;
  std::optional<device::DevicePin> pin;
  std::string source;  // "proof", "corroborated", "salvaged", "the app's pin" or "new-install rules"
  bool rewrites_app_pin = false;
  std::optional<device::DevicePin> daemon_pin;  // to write into the daemon's folder
  std::optional<std::string> proven_id;
  bool began_sign_out = false;
};

// Emits one event with a JSON text payload; a failure comes back as text.
using Emitter = std::function<std::expected<void, std::string>(std::string_view event, std::string_view json_text)>;

enum class InstallWrite { written, created, already_exists };

// What a token request hands out: the bearer token and whether the daemon workspace
// reconciliation ran to completion during the request.
struct AccessGrant {
  common::SecretString token;
  bool reconciled = false;
};

// Whether the loaded session is a browser sign-in session, and whether it has a persisted grant
// refresh still unanswered.
struct NativeReadiness {
  bool native = false;
  bool rotation_pending = false;
};

// The signed-in identity as automation keys bind to it, with the revision it had when read: two
// reads with the same revision saw the same identity, never one replaced in between.
struct SignedInIdentity {
  PrincipalKnown principal;
  std::uint64_t revision = 0;
};

class SessionManager final : public device::SessionStore {
 public:
  // Builds the whole store and loads its files (blocking file work); file problems are logged and
  // become states. `origin` is the cloud API's origin; trailing "/" are removed.
  static std::shared_ptr<SessionManager> create(common::secret_store::SecretStore store, std::string_view origin,
                                                ManagerOptions options = {});
  ~SessionManager() override;
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // --- members and small accessors ---
  common::secret_store::SecretStore store() const { return store_; }
  const std::shared_ptr<const cloud::CloudClient>& cloud() const { return cloud_; }
  std::string_view version() const noexcept { return version_; }
  const std::optional<std::string>& pinned_device_id() const noexcept { return pinned_device_id_; }
  sync_vault::SyncVault& sync_vault() const { return *vault_; }
  const std::shared_ptr<sync_vault::SyncVault>& shared_sync_vault() const noexcept { return vault_; }
  const std::shared_ptr<common::NamedMutex>& identity_barrier() const { return barrier_; }
  common::AsyncMutex& refresh_gate() { return refresh_gate_; }
  common::AsyncMutex& handover_lock() { return handover_lock_; }
  common::Notifier& keeper_notifier() { return keeper_; }
  IdentityChain& identity_chain() { return chain_; }

  bool is_loaded() const;
  bool sign_out_pending() const;
  bool was_removed() const;
  bool workspace_rebind_pending() const;
  bool daemon_logout_owed() const;
  bool principal_unknown() const;
  bool file_out_of_step() const noexcept { return file_out_of_step_.load(); }
  void set_file_out_of_step() noexcept { file_out_of_step_.store(true); }
  void clear_file_out_of_step() noexcept { file_out_of_step_.store(false); }
  bool cli_logout_pending() const noexcept { return cli_logout_pending_.load(); }
  void set_connectivity(std::optional<std::string> last_error, bool online);
  void mark_checked();
  void set_handover_blocker(std::optional<HandoverBlocker> blocker);
  std::optional<HandoverBlocker> handover_blocker() const;
  // After a device key file could not be put back: the identity is unusable until restart and no
  // other identity is installed meanwhile.
  void set_device_key_write_failed() noexcept {
    device_key_write_failed_.store(true);
    chain_.close();
  }

  // Runs `fn(SessionState&)` under the "session state" lock and gives its result.
  template <class Fn>
  decltype(auto) with_state(Fn&& fn) const {
    auto guard = state_lock_.lock();
    return std::forward<Fn>(fn)(state_);
  }

  // --- once-only slots ---
  // The principal hook (the Events transition): "Events transition already installed" the second
  // time.
  std::expected<void, std::string> install_principal_hook(std::function<void(bool)> hook);
  std::expected<void, std::string> install_workspace_rebinder(std::shared_ptr<WorkspaceRebinder> rebinder);
  WorkspaceRebinder* workspace_rebinder() const;
  // The daemon's device folder (the data folder followed by "device"): set by the set-up and
  // again when the data folder changes, since the daemon keeps its device files in its own folder
  // while this store stays where it is.
  void set_daemon_device_dir(std::filesystem::path folder);

  // --- the session file ---
  // Writes the loaded record, or with none loaded discards a stale file; the write's error text.
  std::expected<void, std::string> save_session();
  // Writes the loaded record, or deletes the file with none loaded; failures are logged.
  void save_session_logged();
  // Takes the lock itself. With a session loaded the file is left alone and only marked out of
  // step; without one, a readable password session file is deleted and anything else is kept
  // and marked out of step.
  void discard_stale_session_file();
  // Checks and writes a record the caller built (the caller holds the lock through `with_state`
  // and replaces the loaded record itself on none).
  std::optional<NativeErrorCode> write_checked_session(const SessionFile& record);
  // The checked update of the loaded record: copy, change, check, write, replace.
  std::optional<NativeErrorCode> update_session(const std::function<void(SessionFile&)>& change);

  // --- the install record and markers ---
  std::optional<NativeErrorCode> check_install_fence(const cloud::NativeAuthFence& fence);
  std::expected<InstallWrite, NativeErrorCode> write_install_file(const NativeInstallFile& record, bool create_only);
  std::optional<NativeErrorCode> rotate_authority_epoch();
  void mark_daemon_logout_owed();
  void write_daemon_logout_baseline(std::optional<std::uint64_t> sequence);
  void note_cli_logout(std::uint64_t sequence);
  void clear_cli_logout_marker();
  void clear_pin_repaired_marker();

  // --- the Events principal ---
  EventsPrincipal events_principal();
  // None when nobody is signed in or the identity is incomplete. Read under the state lock,
  // which is released before it returns.
  std::optional<SignedInIdentity> signed_in_identity();
  void publish_events_principal(const EventsPrincipal& previous, bool force);

  // --- the account status ---
  AccountStatus status() const;
  void publish_status(const Emitter& emit);
  // Emits the current status even when it is the one last announced: for a page that starts
  // listening after the announcement (a reload, a late screen).
  void announce_status(const Emitter& emit);
  std::optional<std::string> known_device_id() const;

  // --- the device identity ---
  std::expected<const device::DeviceIdentity*, std::string> device_id();
  std::expected<DeviceRegistration, CommandError> require_saved_device_id();
  std::expected<void, std::string> clear_never_registered_marker();
  std::expected<SigninContext, NativeErrorCode> load_device_identity();
  bool has_native_session() const;
  // The cloud holds another OS user's key under this computer's machine-wide id: this OS user
  // moves to its own per-user id. The new registration record, or none when nothing changed.
  std::optional<DeviceRegistration> resolve_foreign_user_key(const device::DeviceIdentity& identity);
  // The cloud holds this computer's key under `other_id`: the computer adopts that id.
  std::optional<DeviceRegistration> resolve_key_under_other_id(const device::DeviceIdentity& identity,
                                                               std::string_view other_id);
  // After the sign-in's search through candidate ids: back to the id in use before it, unless
  // the search settled or is abandoned.
  void restore_device_id(bool abandon);
  // The sign-in's record of the search (tried ids, the first being the one in use before it).
  void record_kx_walk(std::vector<std::string> tried, bool settled);
  // Runs `fn(tried, settled)` under the "kx walk" mutex.
  template <class Fn>
  decltype(auto) with_kx_walk(Fn&& fn) {
    auto guard = kx_walk_lock_.lock();
    return std::forward<Fn>(fn)(kx_walk_tried_, kx_walk_settled_);
  }

  // --- token freshness and the refresh round ---
  // The caller holds the refresh gate (`refresh_gate`) until its own request with the token is
  // done; a refresh, a workspace reconciliation and their cloud calls run under that hold.
  boost::asio::awaitable<std::expected<AccessGrant, CommandError>> valid_access_token(webshell::AsyncRuntime& runtime,
                                                                                      bool force,
                                                                                      const LockHold& refresh_gate);
  std::expected<NativeReadiness, CommandError> native_readiness();
  bool handover_allowed();
  // One round under the refresh gate; never fails, the outcome shows in the status it returns.
  boost::asio::awaitable<AccountStatus> refresh(webshell::AsyncRuntime& runtime);
  // The round's body, for a caller that already holds the gate.
  boost::asio::awaitable<void> refresh_once(webshell::AsyncRuntime& runtime, const LockHold& refresh_gate);

  // --- the grant refresh of a browser session and the password refresh's workspace ---
  boost::asio::awaitable<std::expected<common::SecretString, NativeErrorCode>> refresh_native_grant(
      webshell::AsyncRuntime& runtime, const LockHold& refresh_gate);
  std::expected<bool, CommandError> reconcile_refreshed_workspace(const cloud::RefreshReply& reply);

  // --- the daemon workspace reconciliation ---
  boost::asio::awaitable<std::expected<void, CommandError>> reconcile_daemon_workspace(webshell::AsyncRuntime& runtime,
                                                                                       const LockHold& refresh_gate);
  void mark_reconciliation_required();

  // --- the account requests of the web UI (account.cpp) ---
  // Each takes the refresh gate for its token, request and reply and lets it go before it
  // returns; the caller may hold the hand-over lock but never the gate.
  // The profile; on success the loaded session takes the user's e-mail address and id.
  boost::asio::awaitable<std::expected<cloud::MeReply, CommandError>> fetch_me(webshell::AsyncRuntime& runtime);
  boost::asio::awaitable<std::expected<void, CommandError>> set_locale(webshell::AsyncRuntime& runtime,
                                                                       std::optional<std::string> locale);
  boost::asio::awaitable<std::expected<cloud::TotpSetupReply, CommandError>> totp_setup(webshell::AsyncRuntime& runtime);
  boost::asio::awaitable<std::expected<cloud::TotpConfirmReply, CommandError>> confirm_totp(
      webshell::AsyncRuntime& runtime, std::string code);
  boost::asio::awaitable<std::expected<void, CommandError>> disable_totp(webshell::AsyncRuntime& runtime,
                                                                         common::SecretString password,
                                                                         std::string totp);
  boost::asio::awaitable<std::expected<cloud::DeviceListReply, CommandError>> list_devices(
      webshell::AsyncRuntime& runtime);
  // With a management token the session is not consulted (the gate is still taken).
  boost::asio::awaitable<std::expected<void, CommandError>> remove_device(
      webshell::AsyncRuntime& runtime, std::string device_id, std::optional<common::SecretString> manage_token);
  // The sign-up under the refresh gate alone, with this computer's registration record.
  boost::asio::awaitable<std::expected<cloud::SignupReply, CommandError>> signup(webshell::AsyncRuntime& runtime,
                                                                               std::string email,
                                                                               common::SecretString password,
                                                                               common::SecretString turnstile_token);

  // Whether token requests skip the daemon workspace reconciliation: set while the rebinder runs,
  // and while a replacement daemon session is handed over (a daemon without a session cannot be
  // reconciled until it has one). Answers the previous value.
  bool exchange_reconciliation_paused(bool paused) noexcept { return reconciling_.exchange(paused); }

  // --- the cloud side of a workspace switch ---
  // Each of the two takes the refresh gate for its whole run. The forward switch answers the
  // workspace the session was on before; both write the fail-closed transition before the cloud
  // is asked.
  boost::asio::awaitable<std::expected<WorkspaceRef, CommandError>> switch_cloud_workspace(
      webshell::AsyncRuntime& runtime, std::string target);
  boost::asio::awaitable<std::expected<void, CommandError>> restore_cloud_workspace(webshell::AsyncRuntime& runtime,
                                                                                    std::string previous);
  // The session marked as being switched and written; the `workspace_switch_pending` it had.
  std::expected<bool, CommandError> begin_fail_closed_switch();
  boost::asio::awaitable<std::expected<common::SecretString, CommandError>> switch_access_token(
      webshell::AsyncRuntime& runtime, bool previous, const LockHold& refresh_gate);
  // The cloud's answer into `session.bin`, then into memory; the refusal's message.
  std::expected<void, std::string> commit_workspace_switch(const cloud::SwitchWorkspaceReply& reply,
                                                           std::string_view target);
  boost::asio::awaitable<std::expected<WorkspaceRef, CommandError>> settle_failed_switch(
      webshell::AsyncRuntime& runtime, WorkspaceRef previous, CommandError failure, std::string target,
      const LockHold& refresh_gate);

  // --- installation and local sign-out ---
  // Prepares the install record for a new sign-in.
  std::expected<NativeInstallFile, NativeErrorCode> load();
  // The transaction ids are wiped on every path.
  std::optional<NativeErrorCode> install_session(const cloud::NativeGrant& grant, const cloud::NativeTargetDevice& target,
                                                 common::SecretString transaction_id,
                                                 common::SecretString redemption_id, std::optional<Handover> handover);
  void begin_local_sign_out();

  // --- the daemon hand-over's bookkeeping ---
  void begin_daemon_handover(std::uint64_t daemon_generation);
  // `connection_current`: whether the round's daemon connection is still the supervisor's.
  bool record_daemon_adoption(std::uint64_t daemon_generation, bool connection_current, DaemonSessionState state,
                              const std::optional<DaemonSessionStatus>& status, bool vault_delivered);
  void reset_daemon_progress(DaemonSessionState state);
  bool vault_delivered_to(std::uint64_t daemon_generation) const;
  std::optional<Handover> pending_handover() const;
  std::optional<common::SecretString> daemon_refresh_token() const;
  std::optional<std::string> workspace_id() const;
  void record_daemon_logout(std::uint64_t sequence);

  const common::WallClock& wall_clock() const noexcept { return *wall_; }
  const common::MonotonicClock& monotonic_clock() const noexcept { return *monotonic_; }
  common::RandomSource& random() const noexcept { return *random_; }

  // --- the sign-out's flags ---
  // The app-sign-out-owed flag after a command-line logout (mirrored by `cli-logout-signout.bin`);
  // the previous value.
  bool swap_cli_logout_pending(bool value) noexcept { return cli_logout_pending_.exchange(value); }
  // Set while the app's sign-out after a command-line logout runs its cloud logout, so that
  // clearing the session owes no daemon sign-out.
  bool cli_logout_in_progress() const noexcept { return cli_logout_in_progress_.load(); }
  void set_cli_logout_in_progress(bool value) noexcept { cli_logout_in_progress_.store(value); }
  // Calls the Events transition hook, when installed, with `changed`.
  void run_principal_hook(bool changed) const {
    if (const auto* hook = principal_hook_.get(); hook && *hook) (*hook)(changed);
  }

  // --- the device pin repair (pin_repair_store.cpp) ---
  // Set while a repair owes a sign-out it began and could not finish; never stored.
  bool pin_repair_signout_owed() const noexcept { return pin_repair_signout_owed_.load(); }
  void set_pin_repair_signout_owed(bool value) noexcept { pin_repair_signout_owed_.store(value); }
  // Whether the stored session may be trusted as evidence of this computer's device id.
  bool session_is_reliable() const;
  // Makes the device identity follow a repaired pin; keys, when given, must still be the store's.
  std::expected<void, CommandError> install_repaired_pin(const device::DevicePin& pin, const device::DeviceKeys* keys);
  // The repair's decision and its writes to the device store (blocking: file work and hardware
  // readings). The caller holds the hand-over lock and the refresh gate; `require_own_daemon`
  // gives the supervisor's refusal text when the daemon may not be stopped.
  std::expected<PinRepairPlan, CommandError> plan_pin_repair(
      bool owed_at_start, const std::function<std::optional<std::string>()>& require_own_daemon);

  // --- device::SessionStore ---
  const common::secret_store::SecretStore& device_store() const override { return store_; }
  std::filesystem::path daemon_device_dir() const override;
  device::HardwareReading& hardware_reading() override { return hardware_; }
  std::optional<std::string> access_token_claim(std::string_view claim) const override;
  LoadState load_state() const override;

 private:
  void emit_status(const Emitter& emit, bool again);
  SessionManager(common::secret_store::SecretStore store, std::string_view origin, ManagerOptions& options);
  void load_at_start();
  AccountStatus compute_status(const SessionState& state) const;
  EventsPrincipal decide_principal(SessionState& state);
  std::optional<NativeErrorCode> write_checked_locked(const SessionFile& record);
  void confirm_session();
  void classify_round_failure(const CommandError& error, bool sign_out_pending_at_start);
  void note_session_removed(const CommandError& error);
  boost::asio::awaitable<std::expected<AccessGrant, CommandError>> finish_with_reconciliation(
      webshell::AsyncRuntime& runtime, common::SecretString token, bool rebind, const LockHold& refresh_gate);
  void discard_stale_locked(const SessionState& state);
  std::expected<void, CommandError> check_profile_account(std::string_view user_id);
  void take_profile(const cloud::User& user);
  boost::asio::awaitable<std::expected<WorkspaceRef, CommandError>> move_cloud_workspace(
      webshell::AsyncRuntime& runtime, std::string target, bool forward);
  std::optional<DeviceRegistration> switch_identity(const device::DeviceIdentity& identity, std::string_view new_id);

  common::secret_store::SecretStore store_;
  std::shared_ptr<const cloud::CloudClient> cloud_;
  std::string version_;
  std::optional<std::string> pinned_device_id_;
  common::RandomSource* random_;
  const common::WallClock* wall_;
  const common::MonotonicClock* monotonic_;
  // Set while the workspace rebinder runs under the refresh gate: its own token requests must
  // not start the reconciliation they are part of again.
  std::atomic<bool> reconciling_{false};
  device::HardwareReading hardware_;
  IdentityChain chain_;
  std::atomic<bool> device_key_write_failed_{false};
  common::NamedMutex kx_walk_lock_{"kx walk"};
  std::vector<std::string> kx_walk_tried_;
  bool kx_walk_settled_ = false;
  std::shared_ptr<sync_vault::SyncVault> vault_;
  std::shared_ptr<common::NamedMutex> barrier_;
  mutable common::NamedMutex state_lock_{"session state"};
  mutable SessionState state_;
  common::AsyncMutex refresh_gate_{"refresh gate"};
  common::AsyncMutex handover_lock_{"hand-over lock"};
  mutable common::NamedMutex blocker_lock_{"handover blocker"};
  std::optional<HandoverBlocker> blocker_;
  common::SetOnce<std::function<void(bool)>> principal_hook_;
  common::SetOnce<std::shared_ptr<WorkspaceRebinder>> rebinder_;
  mutable common::NamedMutex daemon_device_dir_lock_{"daemon device folder"};
  std::optional<std::filesystem::path> daemon_device_dir_;
  common::Notifier keeper_;
  std::atomic<bool> file_out_of_step_{false};
  std::atomic<bool> cli_logout_pending_{false};
  std::atomic<bool> cli_logout_in_progress_{false};
  std::atomic<bool> pin_repair_signout_owed_{false};
  common::NamedMutex cli_note_lock_{"cli logout note"};
  std::optional<std::uint64_t> cli_noted_;
};

// Whether a backup of a key with this fingerprint (64 lowercase hex digits) exists:
// "keys.prev-{fp}.bin" in the store folder, else "keys.prev-{fp}.json" in the daemon's.
bool key_backup_path(const std::filesystem::path& store_folder, const std::filesystem::path& daemon_folder,
                     std::string_view fingerprint);
// The key file record of the keys, and an independent validated copy made through it.
device::DeviceKeysFile device_keys_file(const device::DeviceKeys& keys);
std::expected<device::DeviceKeys, std::string> keys_from_pair(const device::DeviceKeys& keys);
// SHA-256 of the X25519 public key, 64 lowercase hex digits.
std::string kx_fingerprint(const device::DeviceKeys& keys);

// "YYYY-MM-DDTHH:MM:SSZ" for years 0000 to 9999, else the decimal number of seconds.
std::string format_rfc3339(std::int64_t seconds);
// The wall clock in whole seconds since 1970; 0 before it.
std::int64_t unix_now_s(const common::WallClock& clock = common::system_wall_clock());
// The token when present; else "unauthorized" / "signed out" / 401.
std::expected<std::string_view, CommandError> signed_in_or_error(const std::optional<std::string_view>& token);
CommandError sign_out_pending_error();
// "auth.native.unavailable" / "Native session recovery is required." with the status of the code.
CommandError native_recovery_error(NativeErrorCode code);
// The text, or "device.fingerprint_unavailable" / "no device id".
std::expected<std::string, CommandError> require_device_id(const std::optional<std::string>& device_id);
CommandError session_persist_failed_error(std::string message);
// The device keys a repair decides on: `keys.bin`, else the daemon's `keys.json`.
struct RepairKeysUnreadable {
  std::string text;
};
struct RepairKeysDamaged {
  std::string text;
};
using RepairKeys = std::variant<std::monostate, RepairKeysUnreadable, RepairKeysDamaged, device::DeviceKeys>;
RepairKeys read_repair_keys(const common::secret_store::SecretStore& store, const std::filesystem::path& daemon_folder);
// At most 1 MiB of the file; none when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> read_damaged_file(const std::filesystem::path& path);
// "YYYYMMDDTHHMMSSZ"; times at or after the year 10000 give "19700101T000000Z".
std::string compact_utc_stamp(std::int64_t seconds);
std::expected<std::filesystem::path, std::string> keep_damaged_pin_copy(const common::secret_store::SecretStore& store,
                                                                       std::string_view stamp);
device::DevicePin daemon_pin_copy(const device::DevicePin& pin, std::string_view pinned_at);

// A deep copy through the grant's own writer and reader; none when it does not read back.
std::optional<cloud::NativeGrant> copy_grant(const cloud::NativeGrant& grant);

}  // namespace zelk::desktop::session
