// Recovery files: the only place a recovery code is kept. A file is read only when it is a private
// regular file (one link, the user's, no group or other bits) in a private folder, and written
// once, durably, never over an existing file: a temporary beside the target, written, synced and
// checked on its descriptor, then hard-linked to the final name, so that of two writers racing
// for one name exactly one wins and the other gets the winner's code.
//
// A second link left by an install whose removal of its temporary name failed is this program's
// own temporary name beside the file: a read accepts that one link and removes it, so the only
// copy of a recovery code is never locked out by our own leftover. Any other second link is
// refused. Every buffer that held a code or file bytes is wiped.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "zelk/common/files.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::native_sync {

inline constexpr std::string_view kTempMarker = ".zelk-tmp-";

// The two removals of the installer, so that a test can make one fail.
class RecoveryFileOps {
 public:
  virtual ~RecoveryFileOps() = default;
  // unlink(2); errno on failure.
  virtual std::expected<void, int> unlink(const std::filesystem::path& path);
  // link(2); errno on failure.
  virtual std::expected<void, int> link(const std::filesystem::path& from, const std::filesystem::path& to);
};
RecoveryFileOps& real_recovery_file_ops();

std::expected<void, std::string> check_recovery_folder(const std::filesystem::path& folder);
std::expected<common::UniqueFd, std::string> open_recovery_file(const std::filesystem::path& path, bool write);
std::expected<void, std::string> check_recovery_file_fd(int fd);
std::expected<common::SecretString, std::string> read_recovery_code(int fd);
std::expected<void, std::string> sync_recovery_folder(const std::filesystem::path& folder);
std::expected<common::SecretString, std::string> read_recovery_file(const std::filesystem::path& path,
                                                                    RecoveryFileOps& ops = real_recovery_file_ops());
// The code the file at `path` holds afterwards: `code`, or the code of a file that was there.
std::expected<common::SecretString, std::string> install_recovery_file(
    const std::filesystem::path& path, std::string_view code, common::RandomSource& random = common::system_random(),
    RecoveryFileOps& ops = real_recovery_file_ops());
// Installs and insists that the file holds exactly `code`.
std::expected<void, std::string> confirm_recovery_file(const std::filesystem::path& path, std::string_view code,
                                                       common::RandomSource& random = common::system_random(),
                                                       RecoveryFileOps& ops = real_recovery_file_ops());
// Whether two paths name one file; the second may not exist yet.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// "." + name + ".zelk-tmp-" + pid + "-" + 16 lower-case hex digits.
std::string recovery_temporary_name(std::string_view name, pid_t pid, std::uint64_t random);
// Whether `candidate` is such a name for `name` (any writer's pid).
bool is_recovery_temporary_of(std::string_view candidate, std::string_view name);

}  // namespace zelk::desktop::native_sync
