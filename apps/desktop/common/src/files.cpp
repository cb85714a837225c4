/*
 * Opens, inspects, reads and writes files through descriptors, giving every failure back as a
 * `std::error_code`. The opening functions funnel into `open_at`, or `::open` where a final link
 * may be followed, and those that read or append then pass the descriptor through `regular_only`.
 * System calls that fail with EINTR are repeated, except close and fcntl. Failures the system has
 * no number for use the `FileError` category, and `error_text` turns either sort into a message.
 */
#include "zelk/common/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "zelk/common/secret.hpp"

namespace zelk::common {
namespace {

class FileErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "zelk.files"; }
    std::string message(int value) const override {
        // A value that matches no enumerator leaves the switch and gets the general text below, so
        // an `error_code` built from a stray integer still has a message.
        switch (static_cast<FileError>(value)) {
            case FileError::too_large: return "file is larger than allowed";
            case FileError::no_progress: return "write made no progress";
            case FileError::wrong_owner: return "owned by another user";
            case FileError::too_permissive: return "accessible to other users";
            case FileError::wrong_kind: return "not the expected kind of file";
            case FileError::not_regular: return "not a regular file";
        }
        return "unknown file error";
    }
};

std::error_code os_error(int err) { return {err, std::system_category()}; }

// Replaces `buf` by a larger buffer holding its first `len` bytes and wipes the old one, so a
// growing read never hands memory with file contents back to the allocator.
void grow(std::vector<std::uint8_t>& buf, std::size_t len, std::size_t new_size) {
    std::vector<std::uint8_t> bigger(new_size);
    std::copy_n(buf.begin(), len, bigger.begin());
    // The wipe has to come before the swap: afterwards `bigger` holds the old storage and frees it
    // on return. The caller must keep `len` within both buffers, since `copy_n` checks neither.
    if (!buf.empty()) secure_zero(buf.data(), buf.size());
    buf.swap(bigger);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // `release` runs first and leaves `other` at -1, so the descriptor has one owner when `reset`
    // closes what this object held before.
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);  // close(2) must not be retried on Linux, even after EINTR
    fd_ = fd;
}

// Unlike `reset`, this reports a failed close, which is where some file systems first report a
// failed write. The descriptor is given up before the call, so the object is empty whatever the
// result, and closing an empty object succeeds. EINTR counts as success because Linux has already
// released the number by then.
std::expected<void, std::error_code> UniqueFd::close() noexcept {
    const int fd = release();
    if (fd < 0) return {};
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error());
    return {};
}

const std::error_category& file_error_category() noexcept {
    // Error categories are compared by address, so all codes must refer to this one instance. As a
    // local static it is built on first use, even when that use comes from another file's static
    // initialisation.
    static const FileErrorCategory category;
    return category;
}

std::error_code make_error_code(FileError e) noexcept {
    return {static_cast<int>(e), file_error_category()};
}

std::error_code last_os_error() noexcept { return os_error(errno); }

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r: returns the description, which may or may not live in `buf`.
    const char* description = ::strerror_r(err, buf, sizeof buf);
    // For ENOENT on Linux the finished text is "No such file or directory (os error 2)", in the C
    // library's current language.
    std::string text = description;
    text += " (os error ";
    text += std::to_string(err);
    text += ')';
    return text;
}

std::string error_text(const std::error_code& ec) {
    // Codes of the generic category carry errno values too, so both get the number in their text.
    // Others, such as `FileError`, use their category's own message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}

std::expected<UniqueFd, std::error_code> open_at(int dirfd, const std::filesystem::path& name,
                                                 int flags, mode_t mode) {
    for (;;) {
        // O_NOFOLLOW concerns the last component alone: a link there makes the open fail, while
        // links in earlier directories of `name` are still followed. O_CLOEXEC is set in the same
        // call so that a fork and exec in another thread cannot inherit the descriptor. `mode`
        // matters only with O_CREAT in `flags`, and the umask still applies to it.
        const int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

std::expected<UniqueFd, std::error_code> open_dir_nofollow(int dirfd,
                                                           const std::filesystem::path& name) {
    return open_at(dirfd, name, O_RDONLY | O_DIRECTORY);
}

std::expected<UniqueFd, std::error_code> open_dir_nofollow(const std::filesystem::path& path) {
    return open_dir_nofollow(AT_FDCWD, path);
}

namespace {

// Refuses what is not a regular file and makes reads and writes on a checked descriptor block as
// usual.
std::expected<UniqueFd, std::error_code> regular_only(UniqueFd fd) {
    auto st = stat_fd(fd.get());
    if (!st) return std::unexpected(st.error());
    // A folder is refused as reading it would be, in the system's own words.
    if (S_ISDIR(st->st_mode)) return std::unexpected(os_error(EISDIR));
    if (!S_ISREG(st->st_mode)) return std::unexpected(make_error_code(FileError::not_regular));
    // The other status flags, O_APPEND among them, are read first and written back; setting a bare
    // value would drop append mode.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(last_os_error());
    }
    return fd;
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_read_nofollow(int dirfd,
                                                            const std::filesystem::path& name) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before its kind could
    // be checked. O_NOCTTY keeps a terminal device from becoming the process's controlling
    // terminal. `regular_only` then refuses both.
    auto fd = open_at(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return fd;
    return regular_only(std::move(*fd));
}

std::expected<UniqueFd, std::error_code> open_read_following(const std::filesystem::path& path) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return regular_only(UniqueFd(fd));
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

std::expected<UniqueFd, std::error_code> open_append_nofollow(int dirfd,
                                                              const std::filesystem::path& name,
                                                              mode_t mode) {
    auto fd = open_at(dirfd, name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY, mode);
    if (!fd) return fd;
    return regular_only(std::move(*fd));
}

std::expected<UniqueFd, std::error_code> create_new_at(int dirfd,
                                                       const std::filesystem::path& name,
                                                       mode_t mode) {
    // O_EXCL makes an existing name an EEXIST error, also when it is a link, even a dangling one.
    // What this opens is therefore a new regular file, which needs no `regular_only`.
    return open_at(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, mode);
}

std::expected<struct stat, std::error_code> stat_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
    return st;
}

std::expected<struct stat, std::error_code> stat_at_nofollow(int dirfd,
                                                             const std::filesystem::path& name) {
    struct stat st {};
    // For a link this describes the link itself, so the caller sees S_ISLNK instead of the
    // target's data.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(last_os_error());
    }
    return st;
}

std::expected<void, std::error_code> check_owner_mode(const struct stat& st, uid_t owner,
                                                      mode_t forbidden) {
    if (st.st_uid != owner) return std::unexpected(make_error_code(FileError::wrong_owner));
    // The mask keeps the twelve permission bits and drops the file type bits of `st_mode`. With
    // `forbidden` 0077, a mode of 0640 leaves 0040 and is refused, while 0600 leaves 0 and passes.
    if ((st.st_mode & forbidden & 07777) != 0) {
        return std::unexpected(make_error_code(FileError::too_permissive));
    }
    return {};
}

// Kind is checked before owner and mode, so a file with several faults reports the first in that
// order. The stat result is handed back so that the caller can use the very data that was checked.
std::expected<struct stat, std::error_code> check_private(int fd, FileKind kind, uid_t owner,
                                                          mode_t forbidden) {
    auto st = stat_fd(fd);
    if (!st) return std::unexpected(st.error());
    const bool kind_ok = kind == FileKind::regular ? S_ISREG(st->st_mode) : S_ISDIR(st->st_mode);
    if (!kind_ok) return std::unexpected(make_error_code(FileError::wrong_kind));
    if (auto ok = check_owner_mode(*st, owner, forbidden); !ok) {
        return std::unexpected(ok.error());
    }
    return *st;
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_all(int fd,
                                                                   std::size_t max_bytes) {
    // The largest `size_t` stands for "no bound" and must stay as it is: adding one would wrap the
    // limit to 0.
    constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
    // One byte beyond the bound is enough to tell "too large" from "exactly the bound".
    const std::size_t limit = max_bytes == kUnbounded ? kUnbounded : max_bytes + 1;

    std::size_t initial = 4096;
    // The size is only a hint. If stat fails, or the size is 0 as for pipes and many files under
    // /proc, reading starts with 4096 bytes and relies on growth.
    if (auto st = stat_fd(fd); st && S_ISREG(st->st_mode) && st->st_size > 0) {
        // A regular file that is already larger than allowed is refused on its size alone: a
        // huge file planted in a record's place costs nothing to turn away.
        if (static_cast<std::uintmax_t>(st->st_size) > max_bytes) {
            return std::unexpected(make_error_code(FileError::too_large));
        }
        // Room for the whole file plus one byte, so the read that sees end of file needs no
        // growth in the common case.
        initial = static_cast<std::size_t>(st->st_size) + 1;
    }
    std::vector<std::uint8_t> buf(std::min(initial, limit));
    std::size_t len = 0;
    for (;;) {
        if (len == buf.size()) {
            if (len >= limit) break;
            // Comparing with half the limit avoids an overflow in the doubling. With a bound of
            // 5000 the limit is 5001, so a full 4096-byte buffer grows straight to 5001. The floor
            // of 4096 keeps a file that outgrew a tiny reported size from growing in tiny steps,
            // and the outer `min` puts the limit back on top.
            const std::size_t doubled = buf.size() <= limit / 2 ? buf.size() * 2 : limit;
            grow(buf, len, std::min(std::max<std::size_t>(doubled, 4096), limit));
        }
        // The buffer has room here, so a count of 0 can only mean end of file.
        const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The code is taken before the wipe, as later calls may change errno.
            const auto ec = last_os_error();
            secure_zero(buf.data(), buf.size());
            return std::unexpected(ec);
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    // Reached when the file grew after the stat or had no usable size: the one extra byte was
    // filled, which proves there is more than allowed.
    if (len > max_bytes) {
        secure_zero(buf.data(), buf.size());
        return std::unexpected(make_error_code(FileError::too_large));
    }
    buf.resize(len);  // shrinking keeps the same storage: nothing to wipe
    return buf;
}

// A single write may take only part of the data, so the loop goes on from `done`. After an error
// some bytes may already be in the file, and the caller is not told how many. An empty span
// succeeds without a system call.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        // Treated as an error, since trying again could loop forever.
        if (n == 0) return std::unexpected(make_error_code(FileError::no_progress));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view text) {
    return write_all(fd, byte_view(text));
}

std::expected<void, std::error_code> fsync_retry(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
    return {};
}

}  // namespace zelk::common
