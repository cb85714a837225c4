// Identity establishment and adoption: decides which device id this computer uses and makes sure
// the desktop program holds a matching device pin (`identity.bin`) and device key file
// (`keys.bin`), adopting the daemon's pin where the daemon pinned first and it fits this computer,
// taking over the daemon's keys where the desktop has none, and offering a fresh pin to the daemon
// by creating its `identity.json` only when none exists (a hard link never replaces a file). Also
// the smaller operations other areas reuse: the keep-or-replace rule for a pin, the check of a pin
// the daemon reports, the comparison of the two key files, the candidate ids of the sign-in's key
// search, the copy kept of a damaged pin file and the repaired pin written for the daemon.
//
// It keeps no state: the session store keeps the established identity and decides when to try
// again. It reaches the session store only through `SessionStore` below, and takes the session
// state lock only through it, briefly, never while reading hardware.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/files.hpp"
#include "device/hardware.hpp"

namespace zelk::desktop::device {

// The failure texts that callers tell apart (the session store maps them to error codes).
inline constexpr std::string_view kPinUnreadableText = "the saved device id cannot be read";
inline constexpr std::string_view kPinDamagedText = "the saved device id is damaged and can be repaired";
inline constexpr std::string_view kNoFingerprintText =
    "cannot identify this device: fewer than two hardware identifiers (machine id, disk serial, CPU model, "
    "board serial) could be read";

// Whether a failure text is the refusal of a `keys.bin` of another version or shape (kept as it
// is, no new keys made).
bool is_foreign_keys_text(std::string_view text) noexcept;

inline constexpr std::string_view kNeverRegisteredFile = "never-registered.bin";
// The most the never-registered marker (a "1") may take; a larger file is still there, only unreadable.
inline constexpr std::size_t kNeverRegisteredMaxBytes = 4096;

// The few operations of the account session store that the identity establishment needs; the
// session store implements them over its own fields and locks.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // The device store: the private folder of `identity.bin`, `keys.bin` and the markers.
  virtual const SecretStore& device_store() const = 0;
  // The daemon device folder of `identity.json` and `keys.json` (the device store folder when the
  // store names none).
  virtual std::filesystem::path daemon_device_dir() const = 0;
  // The hardware reading cache with its own "hardware reading" lock.
  virtual HardwareReading& hardware_reading() = 0;

  // Read under the session state lock: the named string claim of the loaded session's access
  // token (not verified); none without a session, a token or such a claim.
  virtual std::optional<std::string> access_token_claim(std::string_view claim) const = 0;
  struct LoadState {
    bool is_loaded = false;                // a session is loaded
    bool session_file_unreadable = false;  // the session file could not be read when the store loaded it
  };
  // Both flags read together under the session state lock.
  virtual LoadState load_state() const = 0;
};

struct PinChoice {
  std::string text;  // the fingerprint text of the readings, or empty
  std::string hw_hash;
  std::string device_id;
  bool is_new = false;  // false: the given pin was kept
};

// Establishes this computer's device identity (blocking: file work and hardware readings).
std::expected<DeviceIdentity, std::string> establish_identity(SessionStore& store);

// The `dev` claim of the loaded session's access token.
std::optional<std::string> account_device_id(const SessionStore& store);

// Keeps the pin when it fits this machine and OS user, else chooses a new id (the account's, the
// per-user id on a fresh installation, else the machine-wide id); none without a fingerprint.
std::optional<PinChoice> decide_pin(const DevicePin* pin, const HardwareIds& readings,
                                    const std::optional<std::string>& account_id, bool fresh);
// A pin the daemon reports must be that id, share this machine's id, belong to this OS user and be
// kept by `decide_pin`.
std::expected<PinChoice, std::string> check_daemon_pin(const DevicePin& pin, const HardwareIds& readings,
                                                       std::string_view reported_id);
// Both key files valid and holding the same two public keys.
bool same_keys_as_daemon(const std::filesystem::path& store_folder, const std::filesystem::path& daemon_folder);

// Account id, saved pin, daemon pin, per-OS-user id, machine-wide id; each once, none excluded.
std::vector<std::string> candidate_device_ids(const SessionStore& store, std::string_view hw_hash,
                                              std::span<const std::string> excluded);

// Keeps a copy of a damaged pin file as "identity.damaged-{stamp}-{hash}.{extension}" beside it
// (or finds the copy already kept); gives the copy's path.
std::expected<std::filesystem::path, std::string> keep_damaged_copy(const std::filesystem::path& path,
                                                                   std::string_view extension,
                                                                   std::string_view stamp);
// Writes a repaired pin as the daemon's `identity.json`, replacing a damaged one (after keeping a
// copy) but never a pin of another device id.
common::secret_store::FileResult replace_daemon_pin(const std::filesystem::path& daemon_folder, const DevicePin& pin,
                                                    std::string_view stamp);

}  // namespace zelk::desktop::device
