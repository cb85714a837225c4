// The session store's handle on this device's sync vault: where the vault's per-user lock file
// lives, the checked opening of that file, and the vault's state as the account status shows it.
// The vault starts not ready ("sync.vault_not_loaded"); loading the key from the Secret Service
// and the sync key ceremonies belong to the sync keys area, which fills this in.
//
// The lock folder is "/run/user/{euid}/zelk" when that run folder is the user's, else
// "/tmp/zelk-{euid}", a name anyone can predict: a folder or lock file found there that is a
// link, belongs to someone else or is open to others is refused, never used.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "zelk/common/files.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/sync.hpp"

namespace zelk::desktop::session {

inline constexpr std::string_view kVaultLockSuffix = ".sync-vault-device-v1.lock";
inline constexpr std::string_view kVaultNotLoaded = "sync.vault_not_loaded";

// The lock folder for `euid` (nothing is created): `run_root`/{euid}/zelk when `run_root`/{euid}
// exists, is a folder (links followed) and belongs to `euid`; else `tmp_root`/zelk-{euid}.
std::filesystem::path vault_lock_folder(uid_t euid, const std::filesystem::path& run_root = "/run/user",
                                        const std::filesystem::path& tmp_root = "/tmp");

struct DeviceVaultStore {
  std::filesystem::path lock_path;  // the folder joined with "{app id}.sync-vault-device-v1.lock"
  uid_t owner = 0;

  // Creates the folder (0700) and the lock file (0600) when missing and opens the file. Refused:
  // a folder or file that is a link, is not a folder or regular file, belongs to another user or
  // grants any group or other permission ("refusing the sync vault lock {path}: {why}").
  std::expected<common::UniqueFd, std::string> open_lock() const;
};

struct VaultState {
  bool locked = true;
  std::optional<std::string> reason;
};

class SyncVault {
 public:
  SyncVault(DeviceVaultStore store, common::RandomSource& random);
  SyncVault(const SyncVault&) = delete;
  SyncVault& operator=(const SyncVault&) = delete;

  // A copy taken under the lock "sync vault state".
  VaultState state() const;
  const DeviceVaultStore& store() const noexcept { return store_; }

 private:
  DeviceVaultStore store_;
  common::RandomSource& random_;
  mutable common::NamedMutex lock_{"sync vault state"};
  VaultState state_;
  bool allowed_ = true;
};

}  // namespace zelk::desktop::session
