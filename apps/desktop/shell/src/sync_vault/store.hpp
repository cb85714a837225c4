// Where this device's sync vault record lives: the small interfaces the vault sees (a store that
// loads the 40-byte record or creates it once, a secret backend, a source of new keys), and the
// one store of the program, `DeviceVaultStore`, which keeps the record in the desktop Secret
// Service and serialises its first creation among this user's processes with an exclusive lock
// on a per-user lock file.
//
// The lock folder is "/run/user/{euid}/zelk" when that run folder is the user's, else
// "/tmp/zelk-{euid}", a name anyone can predict: a folder or lock file found there that is a
// link or belongs to someone else is refused, never used, and the refusal is logged with its
// cause. Everything here blocks (D-Bus, file lock) and runs on the blocking pool.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include "zelk/common/files.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::sync_vault {

// Codes in this fixed order; the vault maps each to its reason code.
enum class VaultErrorKind : std::uint8_t { unavailable = 0, locked = 1, corrupt = 2, inaccessible = 3 };
std::string_view kind_name(VaultErrorKind kind) noexcept;

inline constexpr std::string_view kRecordMagic = "ZELKSVK1";
inline constexpr std::size_t kRecordSize = 40;
inline constexpr std::size_t kKeySize = 32;
// 40 bytes beginning with the magic.
bool is_vault_record(std::span<const std::uint8_t> bytes) noexcept;

struct VaultError {
  VaultErrorKind kind;
};
struct VaultAbsent {};
struct VaultRecord {
  common::SecretBuffer bytes;
};
using VaultLoad = std::variant<VaultError, VaultAbsent, VaultRecord>;

struct VaultStored {};
struct VaultExisting {
  common::SecretBuffer bytes;
};
using VaultCreate = std::variant<VaultError, VaultStored, VaultExisting>;

class VaultStore {
 public:
  virtual ~VaultStore() = default;
  virtual VaultLoad load() = 0;
  // `record` is 40 bytes; stored means the store holds exactly it now.
  virtual VaultCreate load_or_create(std::span<const std::uint8_t> record) = 0;
};

// What the Secret Service answers for one item.
struct SecretLocked {};
struct SecretFound {
  common::SecretBuffer bytes;
};
using SecretLoad = std::variant<VaultError, VaultAbsent, SecretLocked, SecretFound>;

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual SecretLoad load(std::string_view service, std::string_view account) = 0;
  virtual std::expected<void, VaultErrorKind> store(std::string_view service, std::string_view account,
                                                    std::string_view label, std::span<const std::uint8_t> secret) = 0;
};

// The source of a new vault key.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::expected<std::array<std::uint8_t, kKeySize>, VaultErrorKind> fill32() = 0;
};

// Over the program's secure random source; any failure is unavailable.
class OsRandomSource final : public RandomSource {
 public:
  explicit OsRandomSource(common::RandomSource& random = common::system_random()) : random_(random) {}
  std::expected<std::array<std::uint8_t, kKeySize>, VaultErrorKind> fill32() override;

 private:
  common::RandomSource& random_;
};

inline constexpr std::string_view kServiceSuffix = ".sync-vault";
inline constexpr std::string_view kAccount = "device-v1";
inline constexpr std::string_view kItemLabel = "Zelk device sync vault";
inline constexpr std::string_view kLockSuffix = ".sync-vault-device-v1.lock";
inline constexpr std::chrono::milliseconds kLockWait{30'000};

// The lock folder for `euid` (nothing is created): `run_root`/{euid}/zelk when `run_root`/{euid}
// exists, is a folder (links followed) and belongs to `euid`; else `tmp_root`/zelk-{euid}.
std::filesystem::path vault_lock_folder(uid_t euid, const std::filesystem::path& run_root = "/run/user",
                                        const std::filesystem::path& tmp_root = "/tmp");

class DeviceVaultStore final : public VaultStore {
 public:
  struct Options {
    std::filesystem::path lock_path;  // the lock folder joined with "{app id}.sync-vault-device-v1.lock"
    std::string service;              // "{app id}.sync-vault"
    uid_t owner = 0;                  // the effective uid
    // How long a creation waits for another process's creation before it gives up
    // (inaccessible): a stuck holder must not stall every hand-over for ever.
    std::chrono::milliseconds lock_wait = kLockWait;
  };
  DeviceVaultStore(Options options, std::shared_ptr<SecretBackend> backend);

  VaultLoad load() override;
  VaultCreate load_or_create(std::span<const std::uint8_t> record) override;

  // Creates the folder (0700) when missing, opens (creating, 0600) the lock file, without
  // following a link at either step, and checks both on their descriptors: a link, another
  // kind of file or another owner is refused ("refusing the sync vault lock {path}: {why}");
  // group or other permission bits on what is the user's own are removed.
  std::expected<common::UniqueFd, std::string> open_lock() const;

  const Options& options() const noexcept { return options_; }

 private:
  Options options_;
  std::shared_ptr<SecretBackend> backend_;
};

}  // namespace zelk::desktop::sync_vault
