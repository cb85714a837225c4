// The sync-key commands the page runs: authorise a key rotation with the current recovery file,
// recover with a replacement file, lock sync on this computer and unlock it again, and set up (or,
// for a committed reset, initialise) the workspace's sync keys behind a new recovery file. Each takes
// the session store's hand-over lock first and holds it to the end, dialogs included; codes are
// read from and written to recovery files only, never passed to the page, and wiped on every
// path.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/error.hpp"
#include "native_sync/dialogs.hpp"
#include "native_sync/recovery_file.hpp"
#include "native_sync/reset.hpp"
#include "native_sync/sync_keys.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/secret_store.hpp"
#include "zelk/common/sync.hpp"

namespace zelk::desktop::native_sync {

inline constexpr std::string_view kRotationCodeFailed = "sync.native_rotation_code_failed";
inline constexpr std::string_view kRotationRefused = "this recovery file does not open the current sync key";
inline constexpr std::string_view kRecoveryNotAFile = "sync.recovery_not_a_file";
inline constexpr std::string_view kRecoverySameFile = "sync.recovery_same_file";
inline constexpr std::string_view kSameFileText =
    "the replacement recovery file must be a different file with a different code";
inline constexpr std::string_view kRecoveryIncomplete =
    "sync recovery did not complete; both recovery files were retained, so select the same files to retry";
inline constexpr std::string_view kNativeSetupFailed = "sync.native_setup_failed";
inline constexpr std::string_view kSetupIncomplete =
    "sync key setup did not complete; the recovery file was retained, so select the same file to retry";
inline constexpr std::string_view kRetiredCodeFile =
    "this recovery file already holds an earlier recovery code, which the reset retires; choose a new file name";
inline constexpr std::string_view kResetRecordUnreadable =
    "the reset's record of the recovery files it made could not be read, so this file was not used; keep it, and choose a new file name to retry";
inline constexpr std::string_view kResetFileUnnoted =
    "the reset could not note the recovery file it made, so nothing was sent; choose a new file name to retry";
inline constexpr std::string_view kLockIncomplete = "sync lock did not complete; retry the lock command";
inline constexpr std::string_view kUnlockFailed = "sync.native_unlock_failed";

// What the commands need of the program; `app_ceremony_env` gives the program's own.
struct CeremonyEnv {
  std::function<boost::asio::awaitable<common::AsyncMutex::Guard>()> hand_over_lock;
  std::function<boost::asio::awaitable<DialogAnswer>()> open_dialog;
  std::function<boost::asio::awaitable<DialogAnswer>()> save_dialog;
  // The native sync-key request (vault re-delivered first).
  std::function<boost::asio::awaitable<std::expected<SyncKeyState, commands::CommandError>>(std::string path,
                                                                                           common::json::Value body)>
      post;
  // Republishes the account status.
  std::function<void()> publish;
  // The lock's local steps: the vault locked for the user, the session counter moved on and the
  // vault-delivered mark cleared.
  std::function<void()> lock_locally;
  // The vault re-delivery every ceremony starts with: loading allowed again, one hand-over, and
  // the daemon connection that accepted the vault.
  std::function<boost::asio::awaitable<std::expected<daemon::DaemonConnection, std::string>>()> redeliver;
  std::function<std::expected<daemon::DaemonConnection, std::string>()> connection;
  std::function<boost::asio::awaitable<std::expected<api::ApiResponse, std::string>>(const daemon::DaemonConnection&,
                                                                                    const api::ApiRequest&)>
      send;
  // The reset's view of the program (the setup's reset path only).
  std::function<ResetEnv()> reset;
  // Where a reset keeps the recovery files it made (the device store); none: a reset knows no
  // file it made and refuses every existing one.
  std::optional<common::secret_store::SecretStore> reset_store;
  common::RandomSource* random = &common::system_random();
  RecoveryFileOps* file_ops = &real_recovery_file_ops();
};

// A command's outcome: the reply the page gets, or the error.
using CeremonyResult = std::expected<SyncKeysReply, commands::CommandError>;

boost::asio::awaitable<CeremonyResult> rotation_code(CeremonyEnv env);
boost::asio::awaitable<CeremonyResult> recover(CeremonyEnv env);
boost::asio::awaitable<CeremonyResult> lock_keys(CeremonyEnv env);
// Ends the user's lock without a file: the vault is handed to the daemon again, as every other
// ceremony does first, and nothing else changes (the recovery file keeps its code). A daemon that
// does not take it fails with `sync.native_unlock_failed` and the re-delivery's text; loading
// stays allowed, so the next hand-over delivers it.
boost::asio::awaitable<CeremonyResult> unlock_keys(CeremonyEnv env);
// The workspace keys' public state as the daemon reads it (GET /v1/sync/keys): the reply's `key`,
// absent while the workspace's sync is not set up. No lock is taken and nothing is delivered: it
// only reads what the screen shows.
boost::asio::awaitable<CeremonyResult> read_key_state(CeremonyEnv env);
// The argument is checked before the hand-over lock is taken.
boost::asio::awaitable<CeremonyResult> setup_keys(CeremonyEnv env, std::string args);

// The shared recovery-file step of both setup paths: the save dialog, a new code, the file
// installed (an existing file's code used instead), the request made with the file's code.
struct NewFileOutcome {
  bool cancelled = false;
  std::optional<SyncKeyState> key;
  bool reused = false;  // the chosen file already existed and its code was used
};
using RecoveryRequest =
    std::function<boost::asio::awaitable<std::expected<SyncKeyState, std::string>>(std::string_view code)>;
boost::asio::awaitable<std::expected<NewFileOutcome, std::string>> with_new_recovery_file(
    const CeremonyEnv& env, RecoveryRequest request, const ResetEnv* reset, const ResetContext* context);

// The lock's local steps over the session store: the vault locked for the user, then under the
// session state lock the counter moved on and the vault-delivered mark of the daemon hand-over
// cleared, so that any sync authority taken before differs from any taken after.
void lock_sync_locally(session::SessionManager& sessions);

}  // namespace zelk::desktop::native_sync
