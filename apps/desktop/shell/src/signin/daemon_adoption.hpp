// Taking the running daemon's device identity when it signed in first, before a browser sign-in
// would register this computer a second time or fail on a key conflict:
//
// - identity adoption: the daemon holds a session under another device id and this program has
//   never registered: it takes the daemon's device id (identity.bin) and, unless it already holds
//   the same signing key, the daemon's key pair (keys.bin);
// - key adoption: the daemon holds a session under this device id with another key pair: this
//   program takes that pair, only when the daemon's keys.json is an exact copy of the key the
//   running daemon reported.
//
// Both keep the replaced pair as "keys.prev-{exchange-key fingerprint}.bin" (written before
// keys.bin is replaced), never touch a session file, and install the new identity snapshot only
// after the files hold it. When the snapshot cannot be installed, every file they wrote is put
// back from the text kept before the write, so the files and the identity in memory never
// disagree; when even that fails, the device identity is disabled until restart. Lock order: the
// hand-over lock, the refresh gate, the Events identity barrier, the session state lock (held only
// for flag checks, never across file work).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "device/files.hpp"
#include "session/manager.hpp"

namespace zelk::desktop::signin {

inline constexpr std::string_view kSessionLogTarget = "zelk_desktop_lib::session";

// "keys.prev-{fingerprint}.bin".
std::string key_backup_name(std::string_view fingerprint);

// --- the exact-copy take-over -------------------------------------------------------------------

// What a take-over wrote, kept until the new identity is installed: the replaced pair's text
// (to put keys.bin back) and whether the backup file is new.
struct KeysReplaced {
  device::DeviceKeys keys;  // the daemon's pair, now in keys.bin
  common::SecretString previous;
  std::string backup_name;
  bool backup_created = false;
};
struct TakeOverRefused {
  std::string reason;
};
struct TakeOverReadError {
  std::string cause;
};
struct TakeOverWriteError {
  std::string cause;
};
using TakeOver = std::variant<KeysReplaced, TakeOverRefused, TakeOverReadError, TakeOverWriteError>;

// Reads the daemon's keys.json, requires its signing key to be `reported_sign_pub` byte for byte
// (padded standard base64), then writes the backup of `current` and keys.bin with the daemon's
// pair.
TakeOver take_over_daemon_keys(const common::secret_store::SecretStore& store,
                               const std::filesystem::path& daemon_folder, std::string_view reported_sign_pub,
                               const device::DeviceKeys& current);
// The two writes alone: backup of `current`, then keys.bin with `daemon`. A failed keys.bin write
// removes a backup this call created, so nothing is left changed.
std::variant<KeysReplaced, TakeOverWriteError> replace_keys_with(const common::secret_store::SecretStore& store,
                                                                 const device::DeviceKeys& current,
                                                                 device::DeviceKeys daemon);
// keys.bin back to the replaced text, and a backup this take-over created removed.
std::expected<void, std::string> put_keys_back(const common::secret_store::SecretStore& store,
                                               const KeysReplaced& replaced);

// After a refused install: keys.bin put back, or, when even that fails, the device identity
// disabled until restart (logged); the put-back's error then.
std::expected<void, std::string> put_keys_back_or_disable(session::SessionManager& sessions,
                                                          const KeysReplaced& replaced);

// --- identity adoption ----------------------------------------------------------------------

struct IdentityAdopted {};
struct IdentityRefused {
  std::string reason;
};
struct IdentityFailed {
  std::string cause;
};
using IdentityAdoption = std::variant<IdentityAdopted, IdentityRefused, IdentityFailed>;

// The caller holds the hand-over lock and the refresh gate (their holds are the proof); the
// adoption takes the Events identity barrier for its whole run.
IdentityAdoption adopt_daemon_identity(session::SessionManager& sessions, std::string_view daemon_id,
                                       std::string_view daemon_sign_pub, const session::LockHold& handover_lock,
                                       const session::LockHold& refresh_gate);

// --- key adoption -------------------------------------------------------------------------------

struct KeysAdopted {};
// The identity's device id is no longer the daemon's.
struct KeysIdChanged {};
// A session, an owed sign-out or an unavailable identity; `note` tells when files had been
// written and were put back because the identity could not be installed.
struct KeysBusy {
  std::string note;
};
struct KeysNotAdoptable {
  std::string reason;
};
struct KeysUnreadable {
  std::string cause;
};
struct KeysWriteFailed {
  std::string cause;
};
using KeyAdoption = std::variant<KeysAdopted, KeysIdChanged, KeysBusy, KeysNotAdoptable, KeysUnreadable, KeysWriteFailed>;
// "adopted", "id_changed", "busy", "not_adoptable", "unreadable", "write_failed".
std::string_view result_word(const KeyAdoption& result) noexcept;

// Takes the hand-over lock, the refresh gate and the Events identity barrier itself and releases
// them, in the opposite order, before it returns.
boost::asio::awaitable<KeyAdoption> adopt_daemon_keys(session::SessionManager& sessions, std::string daemon_id,
                                                      std::string daemon_sign_pub);

}  // namespace zelk::desktop::signin
