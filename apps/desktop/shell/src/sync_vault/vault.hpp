// This device's sync vault: the 32-byte vault key, created once per OS user account and kept in
// the vault store, loaded while an account session is signed in, and handed to the daemon with
// the signed-in identity so that it can open the workspace's sync keys. It also carries the
// user's lock: after the user locks sync, the key is wiped and is not loaded again until a sync
// ceremony allows it.
//
// Two locks. "sync vault state" guards the state below and is only ever held for a copy or a
// change, so the status computation (which takes it inside the session state lock) never waits
// on the Secret Service or on another process's file lock. "sync vault load" serialises the
// loads themselves, whose store work runs outside the state lock; a load publishes its result
// only when no unload or user lock came in between.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sync_vault/store.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/common/sync.hpp"

namespace zelk::desktop::session {
class SessionManager;
}

namespace zelk::desktop::sync_vault {

inline constexpr std::string_view kVaultNotLoaded = "sync.vault_not_loaded";
inline constexpr std::string_view kVaultLockedByUser = "sync.vault_locked_by_user";
inline constexpr std::string_view kVaultUnavailable = "sync.vault_unavailable";
inline constexpr std::string_view kVaultLocked = "sync.vault_locked";
inline constexpr std::string_view kVaultCorrupt = "sync.vault_corrupt";
inline constexpr std::string_view kVaultInaccessible = "sync.vault_inaccessible";

// The reason code of a store or random-source failure.
std::string_view reason_for(VaultErrorKind kind) noexcept;

// What the account status shows: locked exactly when no key is usable, and why.
struct VaultState {
  bool locked = true;
  std::optional<std::string> reason;
  bool operator==(const VaultState&) const = default;
};

class SyncVault {
 public:
  SyncVault(std::unique_ptr<VaultStore> store, std::unique_ptr<RandomSource> random);
  ~SyncVault();
  SyncVault(const SyncVault&) = delete;
  SyncVault& operator=(const SyncVault&) = delete;

  // Makes the key available (from the store, or a new one created there); true when a key is
  // loaded afterwards. Blocks on the store: run it on the blocking pool.
  bool ensure_loaded();
  // Wipes and forgets the key; loading stays allowed or not as it was.
  void unload();
  // A copy taken under "sync vault state".
  VaultState state() const;
  // The user's lock: the key is wiped, and loading is refused until `allow_loading`.
  void lock_by_user();
  // A ceremony's re-delivery allows loading again; without a key in memory the reason becomes
  // "sync.vault_not_loaded".
  void allow_loading();
  // {"principal": {...}, "sync_vault_key": base64} for the daemon, or none: no browser session
  // ready for native use, no known identity, or no key loaded. The caller wipes its strings.
  std::optional<common::json::Value> handover_body(session::SessionManager& session) const;
  // The loaded key as 44 characters of padded standard base64, copied under the state lock.
  std::optional<common::SecretString> key_base64() const;

 private:
  struct State {
    std::optional<std::string> reason{std::string(kVaultNotLoaded)};
    bool locked = true;
    std::optional<common::SecretBuffer> key;
    bool load_allowed = true;
    std::uint64_t epoch = 0;  // moved by every unload, user lock and allow; a load began in another epoch is not published
  };
  // Under the state lock: a failed outcome, unless the epoch moved.
  bool publish_failure(std::uint64_t epoch, std::string_view reason);
  bool publish_key(std::uint64_t epoch, std::span<const std::uint8_t> key);

  std::unique_ptr<VaultStore> store_;
  std::unique_ptr<RandomSource> random_;
  mutable common::NamedMutex lock_{"sync vault state"};
  std::mutex load_lock_;  // "sync vault load": one load at a time, outside the state lock
  State state_;
};

}  // namespace zelk::desktop::sync_vault
