/*
 * Reads and creates private files that hold one recovery code, reporting failures as fixed texts.
 * An install checks the folder, writes a temporary there, links it to the final name and reads the
 * result back through the same path as an ordinary read. A read checks the folder, opens the file
 * without following a link, settles a possible second link, checks descriptor and contents, then
 * syncs file and folder. Nothing is remembered between calls: names, link counts and modes in the
 * file system are the state.
 */
#include "native_sync/recovery_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "native_sync/recovery_code.hpp"
#include "zelk/common/private_write.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::native_sync {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<void, std::string>;

constexpr std::string_view kPathUnsafe = "the selected recovery file path is unsafe";
constexpr std::string_view kUnsafeOwnership = "the selected recovery file has unsafe ownership or permissions";
// Bounds the search for a leftover temporary. A larger folder makes the search give up rather than
// decide on part of the listing.
constexpr std::size_t kMaxFolderEntries = 16384;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// One path component of valid UTF-8, since the installer builds the temporary's name from it and
// joins that to the folder.
bool is_normal_name(const fs::path& name) {
  const std::string text = name.string();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
         common::is_valid_utf8(text);
}

// The file checks, allowing `links` hard links (2 only when the second is our own temporary).
Result check_fd(int fd, nlink_t links) {
  auto st = common::stat_fd(fd);
  if (!st) return fail("the selected recovery file cannot be inspected safely");
  if (!S_ISREG(st->st_mode)) return fail("the selected recovery file is not a safe regular file");
  // An open file can have no links once its name is removed, hence the lower bound. The mask 077
  // refuses any group or other bit: 0600 and 0400 pass, 0640 does not.
  if (st->st_nlink < 1 || st->st_nlink > links || (st->st_mode & 077) != 0 || st->st_uid != ::geteuid())
    return fail(kUnsafeOwnership);
  return {};
}

std::expected<common::SecretString, std::string> read_code(int fd, nlink_t links) {
  if (auto checked = check_fd(fd, links); !checked) return std::unexpected(checked.error());
  // A caller may hand in a descriptor whose offset stands anywhere, so reading starts over from
  // the first byte.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail("the selected recovery file cannot be read");
  // 66 is the 64 characters of a code plus "\r\n"; a longer file is reported as not being a code,
  // unlike a failed read.
  auto read = common::read_all(fd, 66);
  if (!read) {
    if (read.error() == common::FileError::too_large) return fail(NOT_A_RECOVERY_CODE);
    return fail("the selected recovery file cannot be read");
  }
  // The bytes are taken into a wiping buffer and the plain one is zeroed before any of the returns
  // below.
  common::SecretBuffer bytes(std::span<const std::uint8_t>(read->data(), read->size()));
  common::secure_zero(read->data(), read->size());
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!common::is_valid_utf8(text)) return fail(NOT_A_RECOVERY_CODE);
  // Takes off one line ending at most. A code followed by "\n\n" is 66 bytes and passes the read,
  // but keeps one "\n" here and fails the length check with 65.
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  else if (text.ends_with("\n")) text.remove_suffix(1);
  if (auto checked = check_recovery_code(text); !checked) return std::unexpected(checked.error());
  return common::SecretString(text);
}

// Removes `path`, trying again after a failure; a name already gone counts as removed.
bool remove_temporary(RecoveryFileOps& ops, const fs::path& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto removed = ops.unlink(path);
    if (removed || removed.error() == ENOENT) return true;
  }
  return false;
}

// With the file at `folder`/`name` open and linked twice: whether the other link is exactly one
// temporary name of our installer for this file, which is then removed (a failure to remove it
// leaves a name that is still ours, and still accepted).
bool settle_own_temporary(const fs::path& folder, std::string_view name, const struct stat& file, RecoveryFileOps& ops) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  std::vector<std::string> candidates;
  std::size_t seen = 0;
  bool too_many = false;
  while (dirent* entry = ::readdir(dir)) {
    if (++seen > kMaxFolderEntries) {
      too_many = true;
      break;
    }
    const std::string_view entry_name(entry->d_name);
    if (!is_recovery_temporary_of(entry_name, name)) continue;
    struct stat st {};
    // The entry itself is looked at, not what a symbolic link points to. Device and inode must
    // both match the open file, so the temporary of another install under way for the same name is
    // passed over.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_dev == file.st_dev && st.st_ino == file.st_ino) candidates.emplace_back(entry_name);
  }
  ::closedir(dir);
  // One of the two links is `name` itself, so a single candidate accounts for the other. With
  // none, the second link has a foreign name or lies in another folder; the caller then keeps its
  // limit of one link and refuses the file.
  if (too_many || candidates.size() != 1) return false;
  remove_temporary(ops, folder / candidates.front());
  return true;
}

}  // namespace

std::expected<void, int> RecoveryFileOps::unlink(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return std::unexpected(errno);
}

std::expected<void, int> RecoveryFileOps::link(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(errno);
}

RecoveryFileOps& real_recovery_file_ops() {
  static RecoveryFileOps ops;
  return ops;
}

std::string recovery_temporary_name(std::string_view name, pid_t pid, std::uint64_t random) {
  // 16 digits and the closing null. For name "code.txt", pid 42 and random 255 the result is
  // ".code.txt.zelk-tmp-42-00000000000000ff".
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
  return "." + std::string(name) + std::string(kTempMarker) + std::to_string(pid) + "-" + hex;
}

bool is_recovery_temporary_of(std::string_view candidate, std::string_view name) {
  const std::string prefix = "." + std::string(name) + std::string(kTempMarker);
  if (!candidate.starts_with(prefix)) return false;
  std::string_view rest = candidate.substr(prefix.size());
  // The first dash after the marker ends the pid; a further dash falls into the hex part and is
  // refused there.
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || !common::secret_store::canonical_pid(rest.substr(0, dash))) return false;
  const std::string_view hex = rest.substr(dash + 1);
  if (hex.size() != 16) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result check_recovery_folder(const fs::path& folder) {
  struct stat st {};
  // lstat does not follow a symbolic link in the last component, so a link to a folder is refused
  // as not being a directory.
  if (::lstat(folder.c_str(), &st) != 0) return fail("the selected recovery file folder is unavailable");
  if (!S_ISDIR(st.st_mode)) return fail("the selected recovery file folder is unsafe");
  // Anyone else able to write here could swap names between the steps of a read or install. 0755
  // passes, 0775 does not.
  if ((st.st_mode & 022) != 0 || st.st_uid != ::geteuid())
    return fail("the selected recovery file folder has unsafe permissions");
  return {};
}

std::expected<common::UniqueFd, std::string> open_recovery_file(const fs::path& path, bool write) {
  if (!path.is_absolute()) return fail(kPathUnsafe);
  // Non-blocking, so that a pipe put in the file's place cannot hold the open; the checks that
  // follow refuse it.
  const int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd;
  do fd = ::open(path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return fail("the selected recovery file does not exist");
    // A symbolic link as the last component ends here, because O_NOFOLLOW makes the open fail.
    return fail("the selected recovery file cannot be opened safely");
  }
  return common::UniqueFd(fd);
}

Result check_recovery_file_fd(int fd) { return check_fd(fd, 1); }

std::expected<common::SecretString, std::string> read_recovery_code(int fd) { return read_code(fd, 1); }

Result sync_recovery_folder(const fs::path& folder) {
  if (!common::secret_store::sync_dir(folder)) return fail("the recovery file folder could not be synchronized");
  return {};
}

std::expected<common::SecretString, std::string> read_recovery_file(const fs::path& path, RecoveryFileOps& ops) {
  if (!path.is_absolute() || !path.has_parent_path() || !path.has_filename()) return fail(kPathUnsafe);
  const fs::path folder = path.parent_path();
  if (auto checked = check_recovery_folder(folder); !checked) return std::unexpected(checked.error());
  auto fd = open_recovery_file(path, true);
  if (!fd) return std::unexpected(fd.error());
  nlink_t links = 1;
  // Only a count of exactly two starts the search. With three or more the limit stays at 1 and
  // read_code refuses the file.
  if (auto st = common::stat_fd(fd->get()); st && S_ISREG(st->st_mode) && st->st_nlink == 2 &&
                                               settle_own_temporary(folder, path.filename().string(), *st, ops)) {
    // Counted again after the removal: one link left restores the strict limit, otherwise the
    // recognised leftover is allowed for.
    auto after = common::stat_fd(fd->get());
    links = after && after->st_nlink == 1 ? 1 : 2;
  }
  auto code = read_code(fd->get(), links);
  if (!code) return code;
  // Reads sync too, because an earlier install may have stopped after linking the name but before
  // the folder was synced. For an install this is also the one place where the folder is synced,
  // so dropping it would leave the new name not durable.
  if (!common::fsync_retry(fd->get())) return fail("the recovery file could not be synchronized");
  if (auto synced = sync_recovery_folder(folder); !synced) return std::unexpected(synced.error());
  return code;
}

std::expected<common::SecretString, std::string> install_recovery_file(const fs::path& path, std::string_view code,
                                                                       common::RandomSource& random,
                                                                       RecoveryFileOps& ops) {
  if (!path.is_absolute() || !path.has_parent_path() || !path.has_filename()) return fail(kPathUnsafe);
  const fs::path folder = path.parent_path();
  if (auto checked = check_recovery_folder(folder); !checked) return std::unexpected(checked.error());
  struct stat existing {};
  // Any entry at the path, even a dangling symbolic link, counts as existing. It goes to the read,
  // whose checks decide, and nothing is created.
  if (::lstat(path.c_str(), &existing) == 0) return read_recovery_file(path, ops);
  if (errno != ENOENT) return fail("the selected recovery file cannot be inspected safely");
  const fs::path name = path.filename();
  if (!is_normal_name(name)) return fail(kPathUnsafe);

  std::uint8_t raw[8];
  if (!random.fill(raw)) return fail("the operating system could not create a recovery file");
  std::uint64_t value = 0;
  // The first byte becomes the lowest, so 1 followed by seven zeros gives the value 1 on any
  // machine.
  for (int i = 7; i >= 0; --i) value = (value << 8) | raw[i];
  const fs::path temporary = folder / recovery_temporary_name(name.string(), ::getpid(), value);

  int raw_fd;
  // O_EXCL fails on a name already taken instead of opening it, so what is written is a new file.
  // The umask can only narrow 0600.
  do raw_fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (raw_fd < 0 && errno == EINTR);
  if (raw_fd < 0) return fail("the recovery file could not be created safely");
  common::UniqueFd fd(raw_fd);
  common::SecretString line(code);
  line.push_back('\n');
  // The content has to be on disk before the final name exists; otherwise a crash could leave that
  // name with an empty or cut-off file.
  if (!common::write_all(fd.get(), line.view()) || !common::fsync_retry(fd.get())) {
    fd.reset();
    remove_temporary(ops, temporary);
    return fail("the recovery file could not be written durably");
  }
  if (!check_recovery_file_fd(fd.get())) {
    fd.reset();
    remove_temporary(ops, temporary);
    return fail("the recovery file permissions could not be verified");
  }
  fd.reset();
  // A name that appeared since the lstat above makes link fail with EEXIST, where a rename would
  // replace the file.
  if (auto linked = ops.link(temporary, path); !linked) {
    remove_temporary(ops, temporary);
    if (linked.error() == EEXIST) return read_recovery_file(path, ops);  // the earlier file wins
    return fail("the recovery file could not be installed atomically");
  }
  // A temporary name that cannot be removed leaves a second link, which the read below (and
  // every later read) recognises as ours.
  remove_temporary(ops, temporary);
  auto stored = read_recovery_file(path, ops);
  if (!stored) return stored;
  // An earlier file may hold another code and is returned as it is. Here the file is the one just
  // linked, so a difference means it was altered or replaced since.
  if (!(*stored == code)) return fail("the recovery file changed while it was being created");
  return stored;
}

Result confirm_recovery_file(const fs::path& path, std::string_view code, common::RandomSource& random,
                             RecoveryFileOps& ops) {
  // Install also succeeds with the code of an earlier file, so the comparison below is what turns
  // that into a refusal. Confirming the same code twice succeeds, the second time from the file
  // already there.
  auto stored = install_recovery_file(path, code, random, ops);
  if (!stored) return std::unexpected(stored.error());
  if (!(*stored == code)) return fail("the selected recovery file contains a different recovery code");
  return {};
}

bool same_file(const fs::path& a, const fs::path& b) {
  // Equal paths count as one file even when nothing exists there. Otherwise `a` must resolve. Two
  // hard links to one file have different canonical names and are not the same here.
  if (a == b) return true;
  std::error_code ec;
  const fs::path ca = fs::canonical(a, ec);
  if (ec) return false;
  const fs::path cb = fs::canonical(b, ec);
  if (!ec) return ca == cb;
  const fs::path name = b.filename();
  if (!is_normal_name(name) || !b.has_parent_path()) return false;
  const fs::path parent = fs::canonical(b.parent_path(), ec);
  if (ec) return false;
  return parent / name == ca;
}

}  // namespace zelk::desktop::native_sync
