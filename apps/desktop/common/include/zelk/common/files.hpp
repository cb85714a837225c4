// The small vocabulary of careful file code shared by every module: an owning descriptor, opens
// that never follow a final symbolic link and never leak into child processes, owner and mode
// checks made on what an open descriptor refers to (never on a path that could be swapped between
// the check and the use), bounded whole-file reads, complete writes and durable syncs, and the
// platform's usual text for an operating-system error. It must not decide any policy of its own
// (which folders are private, what size a record may have): callers pass those in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace zelk::common {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing.
    int release() noexcept;
    // Closes the current descriptor (ignoring a close error) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and reports what close(2) said. The descriptor is gone either way.
    std::expected<void, std::error_code> close() noexcept;

private:
    int fd_ = -1;
};

// Errors of these helpers that are not operating-system errors.
enum class FileError {
    too_large = 1,   // read_all: more bytes than the caller allows
    no_progress,     // write_all: write(2) accepted nothing
    wrong_owner,     // check_owner_mode: owned by another user
    too_permissive,  // check_owner_mode: a forbidden mode bit is set
    wrong_kind,      // check_private: not the expected kind of file
    not_regular,     // open_read_nofollow: a FIFO, socket, device or folder, not a regular file
};
const std::error_category& file_error_category() noexcept;
std::error_code make_error_code(FileError e) noexcept;

}  // namespace zelk::common

template <>
struct std::is_error_code_enum<zelk::common::FileError> : std::true_type {};

namespace zelk::common {

// errno as a system error code.
std::error_code last_os_error() noexcept;

// The platform's usual form of an operating-system error: the system's description, then
// " (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// os_error_text for system and generic (errno) codes, the category's message otherwise.
std::string error_text(const std::error_code& ec);

// openat(2) with O_NOFOLLOW | O_CLOEXEC added to `flags`, retrying after an interrupted call.
// O_NOFOLLOW guards the last component only; walk folders with open_dir_nofollow to guard the rest.
std::expected<UniqueFd, std::error_code> open_at(int dirfd, const std::filesystem::path& name,
                                                 int flags, mode_t mode = 0);
// A folder, read-only, O_DIRECTORY, not through a symbolic link.
std::expected<UniqueFd, std::error_code> open_dir_nofollow(int dirfd,
                                                           const std::filesystem::path& name);
std::expected<UniqueFd, std::error_code> open_dir_nofollow(const std::filesystem::path& path);
// The one open of a file the program reads: not through a symbolic link, never waiting in the
// open itself (a FIFO put in the file's place would wait there for a writer, a device for its
// hardware), and only a regular file, checked on the descriptor before anything is read from it
// (FileError::not_regular; a folder EISDIR, as reading it would give; a socket cannot be opened
// at all: ENXIO). Reads from the descriptor then block as usual.
std::expected<UniqueFd, std::error_code> open_read_nofollow(int dirfd,
                                                            const std::filesystem::path& name);
// The same checked open through links, for the one file a user may keep as a link (the settings
// file in a dotfile folder): still never waiting in the open, and only a regular file.
std::expected<UniqueFd, std::error_code> open_read_following(const std::filesystem::path& path);
// A file the program appends to (its log), opened as a read is: created when missing (`mode`
// before the umask), not through a symbolic link, never waiting in the open (a FIFO without a
// reader is ENXIO, one with a reader is refused as not_regular), and only a regular file.
std::expected<UniqueFd, std::error_code> open_append_nofollow(int dirfd,
                                                              const std::filesystem::path& name,
                                                              mode_t mode = 0666);
// A new file for writing (O_CREAT | O_EXCL: fails when anything, even a dangling link, is there).
std::expected<UniqueFd, std::error_code> create_new_at(int dirfd,
                                                       const std::filesystem::path& name,
                                                       mode_t mode = 0600);

// fstat(2) of an open descriptor.
std::expected<struct stat, std::error_code> stat_fd(int fd);
// fstatat(2) with AT_SYMLINK_NOFOLLOW: a link is reported as the link.
std::expected<struct stat, std::error_code> stat_at_nofollow(int dirfd,
                                                             const std::filesystem::path& name);

enum class FileKind { regular, directory };

// Owner must be `owner`; none of the `forbidden` permission bits (e.g. 077) may be set.
std::expected<void, std::error_code> check_owner_mode(const struct stat& st, uid_t owner,
                                                      mode_t forbidden);
// fstat of the descriptor, then kind, owner and mode checks; gives the metadata it checked.
std::expected<struct stat, std::error_code> check_private(int fd, FileKind kind, uid_t owner,
                                                          mode_t forbidden = 077);

// Reads to end of file. More than `max_bytes` bytes is FileError::too_large: a regular file whose
// size on the descriptor is already larger is refused before anything is read, any other file is
// not read further. Buffers dropped while growing are wiped, so reading a secret leaves no stray copies
// in freed memory; the caller wipes the result when it holds a secret.
std::expected<std::vector<std::uint8_t>, std::error_code> read_all(int fd, std::size_t max_bytes);

// Writes every byte: retries interrupted calls, continues after short writes; a write that
// accepts nothing is FileError::no_progress.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes);
std::expected<void, std::error_code> write_all(int fd, std::string_view text);

// fsync(2), retried after an interrupted call.
std::expected<void, std::error_code> fsync_retry(int fd);

}  // namespace zelk::common
