/*
 * Creates the device's vault record at most once among processes that share a lock file, and reads
 * it back through a secret backend. load_or_create opens and checks the lock file, takes the lock
 * within a time limit, looks for a record, and only if there is none stores the given one and
 * reads it again to confirm it. Plain load goes straight to the backend without the lock. The
 * helpers choose the lock folder, recognise a record and draw new key bytes.
 */
#include "sync_vault/store.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zelk/common/log.hpp"

namespace zelk::desktop::sync_vault {
namespace {

namespace log = common::log;
constexpr std::string_view kLogTarget = "zelk_desktop_lib::sync_vault";

std::string refusal(const std::filesystem::path& path, const std::string& why) {
  return "refusing the sync vault lock " + path.string() + ": " + why;
}

// Kind and owner of what `fd` refers to; a mode open to others is tightened to `mode`: only the
// owner can have opened it up, and what is checked is the descriptor that is used.
std::expected<void, std::string> check_and_tighten(int fd, const std::filesystem::path& path, bool directory,
                                                   uid_t owner, mode_t mode) {
  // The checks run in a fixed order: kind, then owner, then mode. The mode is changed only once
  // the owner is known to be right, so another user's file or folder is never altered.
  auto st = common::stat_fd(fd);
  if (!st) return std::unexpected(refusal(path, common::error_text(st.error())));
  if (directory ? !S_ISDIR(st->st_mode) : !S_ISREG(st->st_mode))
    return std::unexpected(refusal(path, directory ? "it is not a folder" : "it is not a regular file"));
  if (st->st_uid != owner)
    return std::unexpected(refusal(path, "it belongs to another user (uid " + std::to_string(st->st_uid) + ")"));
  // The mask 077 picks the group and other bits. A folder at 0755 gives 055 and is set to 0700;
  // one at 0500 gives 0 and is left as it is.
  if ((st->st_mode & 077) != 0 && ::fchmod(fd, mode) != 0)
    return std::unexpected(refusal(path, "its mode cannot be made private: " + common::os_error_text(errno)));
  return {};
}

// An exclusive lock within `wait`; false when another holder keeps it longer, or flock fails.
bool lock_within(int fd, std::chrono::milliseconds wait) {
  // A steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The lock is tried before the deadline is looked at, so a wait of zero still makes one
    // attempt. LOCK_NB makes flock return at once; a blocking call could not keep to the deadline.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string_view kind_name(VaultErrorKind kind) noexcept {
  switch (kind) {
    case VaultErrorKind::unavailable: return "unavailable";
    case VaultErrorKind::locked: return "locked";
    case VaultErrorKind::corrupt: return "corrupt";
    case VaultErrorKind::inaccessible: return "inaccessible";
  }
  // Reached only by a value outside the enumeration, which a cast can produce.
  return "unavailable";
}

bool is_vault_record(std::span<const std::uint8_t> bytes) noexcept {
  // The size is compared first, so memcmp never reads past a short or empty span. The 8 magic
  // bytes and the 32 key bytes make up the 40.
  return bytes.size() == kRecordSize && std::memcmp(bytes.data(), kRecordMagic.data(), kRecordMagic.size()) == 0;
}

std::expected<std::array<std::uint8_t, kKeySize>, VaultErrorKind> OsRandomSource::fill32() {
  std::array<std::uint8_t, kKeySize> key{};
  // A failed fill may have written part of the array, so it is wiped before the error is returned.
  if (!random_.fill(key)) {
    common::secure_zero(key.data(), key.size());
    return std::unexpected(VaultErrorKind::unavailable);
  }
  return key;
}

std::filesystem::path vault_lock_folder(uid_t euid, const std::filesystem::path& run_root,
                                        const std::filesystem::path& tmp_root) {
  const std::string id = std::to_string(euid);
  const auto run = run_root / id;
  struct stat st {};
  // Only the run folder itself is tested here. The "zelk" folder inside it may not exist yet;
  // open_lock creates and checks it. For uid 1000 the result is /run/user/1000/zelk or
  // /tmp/zelk-1000.
  if (::stat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == euid) return run / "zelk";
  return tmp_root / ("zelk-" + id);
}

DeviceVaultStore::DeviceVaultStore(Options options, std::shared_ptr<SecretBackend> backend)
    : options_(std::move(options)), backend_(std::move(backend)) {}

std::expected<common::UniqueFd, std::string> DeviceVaultStore::open_lock() const {
  const auto& lock_path = options_.lock_path;
  // A bare file name has no parent path and a path ending in a slash has no file name; both are
  // refused before anything is created.
  if (!lock_path.has_parent_path() || !lock_path.has_filename())
    return std::unexpected(refusal(lock_path, "it has no folder"));
  const auto folder = lock_path.parent_path();
  // Only the last folder is created, so its parent must exist. EEXIST is no failure here, because
  // whatever already has the name is judged below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(refusal(folder, common::os_error_text(errno)));
  // Opened without following a link, then judged on the descriptor: what is checked is what is
  // used, whatever is renamed in between.
  auto dir = common::open_dir_nofollow(folder);
  if (!dir) {
    if (dir.error() == std::errc::too_many_symbolic_link_levels || dir.error() == std::errc::not_a_directory)
      return std::unexpected(refusal(folder, "it is a link or not a folder"));
    return std::unexpected(refusal(folder, common::error_text(dir.error())));
  }
  if (auto checked = check_and_tighten(dir->get(), folder, true, options_.owner, 0700); !checked)
    return std::unexpected(checked.error());
  // Opening relative to the checked descriptor ties the file to that folder, even if the path has
  // since come to name another one.
  auto file = common::open_at(dir->get(), lock_path.filename(), O_RDWR | O_CREAT, 0600);
  if (!file) {
    if (file.error() == std::errc::too_many_symbolic_link_levels)
      return std::unexpected(refusal(lock_path, "it is a link"));
    return std::unexpected(refusal(lock_path, common::error_text(file.error())));
  }
  if (auto checked = check_and_tighten(file->get(), lock_path, false, options_.owner, 0600); !checked)
    return std::unexpected(checked.error());
  // The folder's descriptor closes on return; the file's descriptor stays valid without it and is
  // what the caller locks.
  return std::move(*file);
}

// The bytes are passed on without a format check, so the caller has to apply is_vault_record
// itself.
VaultLoad DeviceVaultStore::load() {
  auto found = backend_->load(options_.service, kAccount);
  if (auto* e = std::get_if<VaultError>(&found)) return *e;
  if (std::holds_alternative<SecretLocked>(found)) return VaultError{VaultErrorKind::locked};
  if (std::holds_alternative<VaultAbsent>(found)) return VaultAbsent{};
  return VaultRecord{std::move(std::get<SecretFound>(found).bytes)};
}

VaultCreate DeviceVaultStore::load_or_create(std::span<const std::uint8_t> record) {
  // The lock is taken before the first look at the backend. Otherwise two processes could both
  // find nothing and both store a record.
  auto lock = open_lock();
  if (!lock) {
    log::warn(kLogTarget, lock.error());
    return VaultError{VaultErrorKind::inaccessible};
  }
  if (!lock_within(lock->get(), options_.lock_wait)) {
    log::warn(kLogTarget, refusal(options_.lock_path, "another process holds it too long, or it cannot be locked"));
    return VaultError{VaultErrorKind::inaccessible};
  }
  // The descriptor closes (and the lock goes) on every path below.
  auto found = backend_->load(options_.service, kAccount);
  if (auto* e = std::get_if<VaultError>(&found)) return *e;
  if (std::holds_alternative<SecretLocked>(found)) return VaultError{VaultErrorKind::locked};
  // A record that is already there wins: the caller gets its bytes and the one passed in is not
  // stored.
  if (auto* f = std::get_if<SecretFound>(&found)) {
    if (!is_vault_record(f->bytes.span())) return VaultError{VaultErrorKind::corrupt};
    return VaultExisting{std::move(f->bytes)};
  }
  if (auto stored = backend_->store(options_.service, kAccount, kItemLabel, record); !stored)
    return VaultError{stored.error()};
  // Success is reported only after a fresh read. An item added meanwhile by a program that ignores
  // the lock file shows up here as a different or ambiguous result.
  auto again = backend_->load(options_.service, kAccount);
  if (auto* e = std::get_if<VaultError>(&again)) return *e;
  if (std::holds_alternative<SecretLocked>(again)) return VaultError{VaultErrorKind::locked};
  // The backend accepted the record yet does not find it, so it cannot be relied on to hold the
  // key.
  if (std::holds_alternative<VaultAbsent>(again)) return VaultError{VaultErrorKind::inaccessible};
  const auto& bytes = std::get<SecretFound>(again).bytes;
  // The form alone would not be enough, since a well-formed record with another key must not pass
  // as the one just stored.
  if (!is_vault_record(bytes.span()) || !common::constant_time_equal(bytes.span(), record))
    return VaultError{VaultErrorKind::corrupt};
  return VaultStored{};
}

}  // namespace zelk::desktop::sync_vault
