/*
 * Picks the folder for the vault's lock file, opens that file with checks at each level, and keeps
 * the vault state behind a mutex. Opening goes from the folder to the file inside it, and each is
 * judged on its open descriptor before it is used.
 */
#include "session/sync_vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::desktop::session {
namespace {

std::string refusal(const std::filesystem::path& path, const std::string& why) {
  return "refusing the sync vault lock " + path.string() + ": " + why;
}

// Why a checked descriptor is refused, in the user's words.
std::string why_not_private(const std::error_code& ec, const char* kind) {
  if (ec == common::FileError::wrong_owner) return "it belongs to another user";
  if (ec == common::FileError::too_permissive) return "other users can reach it";
  if (ec == common::FileError::wrong_kind) return std::string("it is not a ") + kind;
  return common::error_text(ec);
}

}  // namespace

std::filesystem::path vault_lock_folder(uid_t euid, const std::filesystem::path& run_root,
                                        const std::filesystem::path& tmp_root) {
  const std::string id = std::to_string(euid);
  const auto run = run_root / id;
  struct stat st {};
  // All three conditions must hold, otherwise the temporary root is used: user 1000 without a run
  // folder of their own gets /tmp/zelk-1000.
  if (::stat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == euid) return run / "zelk";
  return tmp_root / ("zelk-" + id);
}

std::expected<common::UniqueFd, std::string> DeviceVaultStore::open_lock() const {
  const auto folder = lock_path.parent_path();
  // Creates only the last level, so the parent must exist. A folder that is already there is no
  // error, since the checks below decide whether it may be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(refusal(folder, common::os_error_text(errno)));
  // Opened without following a link, then judged on the descriptor: what is checked is what is
  // used, whatever is renamed in between.
  auto dir = common::open_dir_nofollow(folder);
  if (!dir) {
    // A link opened this way can fail with either code, so both give one message.
    if (dir.error() == std::errc::too_many_symbolic_link_levels || dir.error() == std::errc::not_a_directory)
      return std::unexpected(refusal(folder, "it is a link or not a folder"));
    return std::unexpected(refusal(folder, common::error_text(dir.error())));
  }
  if (auto checked = common::check_private(dir->get(), common::FileKind::directory, owner); !checked)
    return std::unexpected(refusal(folder, why_not_private(checked.error(), "folder")));
  // Opened relative to the checked folder by file name alone, so the folder's path is not resolved
  // again. The mode applies only to a new file; an existing one keeps its own, which is why it is
  // checked next.
  auto file = common::open_at(dir->get(), lock_path.filename(), O_RDWR | O_CREAT, 0600);
  if (!file) {
    if (file.error() == std::errc::too_many_symbolic_link_levels)
      return std::unexpected(refusal(lock_path, "it is a link"));
    return std::unexpected(refusal(lock_path, common::error_text(file.error())));
  }
  if (auto checked = common::check_private(file->get(), common::FileKind::regular, owner); !checked)
    return std::unexpected(refusal(lock_path, why_not_private(checked.error(), "regular file")));
  // The caller owns the open file. No lock has been taken on it yet, and the folder's descriptor
  // closes here.
  return std::move(*file);
}

// Keeps a reference to the random source, which must outlive this object.
SyncVault::SyncVault(DeviceVaultStore store, common::RandomSource& random)
    : store_(std::move(store)), random_(random), state_{true, std::string(kVaultNotLoaded)} {}

VaultState SyncVault::state() const {
  auto guard = lock_.lock();
  return state_;
}

}  // namespace zelk::desktop::session
