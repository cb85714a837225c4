/*
 * Writes private files so that the final name shows either its former state or the complete new
 * content, inside a folder owned by the effective user and closed to others.
 * write_private_atomically and create_private_exclusively share their first steps: make and check
 * the folder, clear temporaries of dead processes, then write and sync a temporary beside the
 * target. The first renames it over the target; the second hard-links it and reports a target that
 * already exists. Both then sync the folder so the new name is durable.
 */
#include "zelk/common/private_write.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <limits>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zelk/common/encoding.hpp"
#include "zelk/common/files.hpp"

namespace zelk::common::secret_store {
namespace {

std::string failure(std::string_view what, const std::filesystem::path& path,
                    const std::error_code& ec) {
    std::string text(what);
    text += ' ';
    text += path.string();
    text += ": ";
    text += error_text(ec);
    return text;
}

// The error_code overload keeps a failed removal from throwing, and dropping its result leaves the
// caller's earlier error as the one reported.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

FileResult RealFileOps::write_new(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> bytes) {
    return write_new_file(path, bytes);
}

FileResult RealFileOps::replace(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
    // The qualification is needed: a plain replace would find this member first and call itself
    // without end. The same holds for sync_dir below.
    return secret_store::replace(from, to);
}

FileResult RealFileOps::sync_dir(const std::filesystem::path& dir) {
    return secret_store::sync_dir(dir);
}

std::shared_ptr<FileOps> real_file_ops() {
    // Built once on the first call, even with several threads calling; callers share the one
    // object.
    static const std::shared_ptr<FileOps> ops = std::make_shared<RealFileOps>();
    return ops;
}

FileResult write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // No O_TRUNC: with O_EXCL the file is always new, and truncating is never what a failed
    // exclusive create should do to someone else's file.
    auto fd = create_new_at(AT_FDCWD, path, 0600);
    if (!fd) return std::unexpected(failure("cannot create", path, fd.error()));
    if (auto w = write_all(fd->get(), bytes); !w) {
        return std::unexpected(failure("cannot write", path, w.error()));
    }
    // Must come before the rename or link, or a crash could leave the final name on empty or
    // partial content.
    if (auto s = fsync_retry(fd->get()); !s) {
        return std::unexpected(failure("cannot write", path, s.error()));
    }
    return {};
}

FileResult replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Rename replaces an existing target in one step, but just within one filesystem, hence
    // temporaries in the target's own folder.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(failure("cannot replace", to, last_os_error()));
    }
    return {};
}

FileResult sync_dir(const std::filesystem::path& dir) {
    auto st = stat_at_nofollow(AT_FDCWD, dir);
    if (!st) return std::unexpected(failure("cannot inspect", dir, st.error()));
    if (!S_ISDIR(st->st_mode)) {
        return std::unexpected("cannot synchronize unsafe private directory " + dir.string());
    }
    auto fd = open_dir_nofollow(dir);
    if (!fd) return std::unexpected(failure("cannot synchronize", dir, fd.error()));
    // A rename or link changes the folder's entries, which syncing the file itself does not make
    // durable.
    if (auto s = fsync_retry(fd->get()); !s) {
        return std::unexpected(failure("cannot synchronize", dir, s.error()));
    }
    return {};
}

FileResult ensure_private_dir(const std::filesystem::path& folder) {
    // Every level this creates is made 0700, not only the last: a parent made for private files
    // (the data home's "zelk" folder, which the daemon's registration later checks for privacy)
    // must not be left open to others by the umask. Levels that exist are left as they are.
    std::vector<std::filesystem::path> missing;
    // Collects missing levels from the bottom up. With /a present, /a/b/c gives /a/b/c, then /a/b;
    // the reversed loop below creates the parent first.
    for (auto level = folder; !level.empty(); level = level.parent_path()) {
        std::error_code probe;
        // Links are not followed, so a dangling link counts as present and ends the walk. A failed
        // probe ends it too, leaving the error to the steps below.
        if (std::filesystem::symlink_status(level, probe).type() != std::filesystem::file_type::not_found) break;
        missing.push_back(level);
        if (level == level.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Another process may have made the level since the walk, so EEXIST is accepted; the last
        // level is still judged below. The umask can take bits from 0700 but not add them.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(failure("cannot create", *it, std::error_code(errno, std::generic_category())));
    }
    // Everything is decided on the folder itself, opened without following a link, before any
    // file is written in it: a link in its place would send the secrets wherever it points.
    auto entry = stat_at_nofollow(AT_FDCWD, folder);
    if (!entry) return std::unexpected(failure("cannot inspect", folder, entry.error()));
    if (S_ISLNK(entry->st_mode)) {
        return std::unexpected("refusing the private folder " + folder.string() + ": it is a symbolic link");
    }
    auto fd = open_dir_nofollow(folder);
    if (!fd) return std::unexpected(failure("cannot open", folder, fd.error()));
    // The mode change may fail (a folder of another user); what counts is what the folder is
    // afterwards, checked on the same descriptor.
    (void)::fchmod(fd->get(), 0700);
    auto st = stat_fd(fd->get());
    if (!st) return std::unexpected(failure("cannot inspect", folder, st.error()));
    // An owner can change the mode again later, so private mode bits are not enough in another
    // user's folder.
    if (st->st_uid != ::geteuid()) {
        return std::unexpected("refusing the private folder " + folder.string() +
                               ": it belongs to another user (uid " + std::to_string(st->st_uid) + ")");
    }
    // The mask picks the group and other bits: 0750 leaves 050 and is refused, 0700 leaves 0.
    if ((st->st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st->st_mode & 07777));
        return std::unexpected("refusing the private folder " + folder.string() +
                               ": other users can reach it (mode " + mode + ")");
    }
    return {};
}

std::string temporary_name(std::string_view name, pid_t pid, std::uint64_t random) {
    char tail[64];
    // Name "key", pid 42 and random 255 give ".key.tmp-42-00000000000000ff". The fixed 16 digits
    // let temporary_writer take the name apart from its end.
    std::snprintf(tail, sizeof tail, ".tmp-%lld-%016llx", static_cast<long long>(pid),
                  static_cast<unsigned long long>(random));
    std::string out;
    out.reserve(1 + name.size() + sizeof tail);
    out += '.';
    out += name;
    out += tail;
    return out;
}

std::optional<pid_t> canonical_pid(std::string_view digits) {
    // Accepts one spelling per pid, without sign or leading zero. Refusing 0 also matters for
    // kill, where it means the caller's process group. Ten digits cannot overflow the long long
    // below.
    if (digits.empty() || digits.size() > 10 || digits[0] == '0') return std::nullopt;
    long long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // With a 32-bit pid_t, 4294967297 would otherwise become 1 in the cast.
    if (value > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(value);
}

std::optional<pid_t> temporary_writer(std::string_view file_name) {
    // "." name ".tmp-" pid "-" 16 hex digits; the name itself may hold anything but the end.
    constexpr std::size_t kRandomDigits = 16;
    if (file_name.size() < 1 + 1 + 5 + 1 + 1 + kRandomDigits || file_name[0] != '.') return std::nullopt;
    const std::string_view random = file_name.substr(file_name.size() - kRandomDigits);
    if (!is_hex_text(random, kRandomDigits, HexCase::lower)) return std::nullopt;
    const std::string_view rest = file_name.substr(0, file_name.size() - kRandomDigits);
    if (rest.back() != '-') return std::nullopt;
    // Searching from the end lets the name itself contain ".tmp-". A position below 2 would mean
    // an empty name.
    const auto tmp = rest.rfind(".tmp-");
    if (tmp == std::string_view::npos || tmp < 2) return std::nullopt;
    // For ".a.tmp-42-", tmp is 2 and the size 10, so two characters from position 7 give "42".
    return canonical_pid(rest.substr(tmp + 5, rest.size() - 1 - (tmp + 5)));
}

void remove_abandoned_temporaries(const std::filesystem::path& dir,
                                  const std::function<std::optional<pid_t>(std::string_view)>& writer) {
    // Cleanup is best effort: a folder that cannot be listed or a file that cannot be removed does
    // not stop the write that follows.
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    // The descriptor belongs to the listing and is closed by closedir, so it must not be closed
    // separately.
    const int fd = ::dirfd(listing);
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        const auto pid = writer(name);
        // Temporaries of this process are skipped because another thread may still be writing one.
        if (!pid || *pid == self) continue;
        // Only a process that is gone: one that exists, whoever's it is, may still be writing.
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        auto st = stat_at_nofollow(fd, std::string(name));
        if (!st || !S_ISREG(st->st_mode)) continue;
        (void)::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(listing);
}

namespace {

// The temporary beside `target` named by 8 random bytes, read little-endian.
std::expected<std::filesystem::path, std::string> temporary_beside(const std::filesystem::path& dir,
                                                                   std::string_view name,
                                                                   RandomSource& random) {
    std::uint8_t raw[8];
    if (auto r = random.fill(raw); !r) {
        return std::unexpected("cannot create " + (dir / name).string() +
                               ": no secure random bytes for a temporary name: " +
                               error_text(r.error()));
    }
    std::uint64_t number = 0;
    // Starting at raw[7] puts it in the top byte: bytes 01 02 and six zeros give 0x0201.
    for (int i = 7; i >= 0; --i) number = (number << 8) | raw[i];
    return dir / temporary_name(name, ::getpid(), number);
}

}  // namespace

FileResult write_private_atomically(const std::filesystem::path& dir, std::string_view name,
                                    std::span<const std::uint8_t> bytes, FileOps& ops,
                                    RandomSource& random) {
    // Comes before the cleanup, so nothing is deleted in a folder that is refused.
    if (auto ok = ensure_private_dir(dir); !ok) return ok;
    remove_abandoned_temporaries(dir, temporary_writer);
    const std::filesystem::path target = dir / name;
    auto temporary = temporary_beside(dir, name, random);
    if (!temporary) return std::unexpected(temporary.error());

    // The cleanup skips a living process's temporaries, so a partial one has to be removed here.
    if (auto w = ops.write_new(*temporary, bytes); !w) {
        remove_quietly(*temporary);
        return w;
    }
    if (auto r = ops.replace(*temporary, target); !r) {
        remove_quietly(*temporary);
        return r;
    }
    // On failure here the new content already stands under the target name; the error concerns its
    // durability.
    return ops.sync_dir(dir);
}

std::expected<CreateOutcome, std::string> create_private_exclusively(const std::filesystem::path& dir,
                                                                     std::string_view name,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     FileOps& ops, RandomSource& random) {
    if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
    remove_abandoned_temporaries(dir, temporary_writer);
    const std::filesystem::path target = dir / name;
    auto temporary = temporary_beside(dir, name, random);
    if (!temporary) return std::unexpected(temporary.error());
    if (auto w = ops.write_new(*temporary, bytes); !w) {
        remove_quietly(*temporary);
        return std::unexpected(w.error());
    }
    // Link fails if the name is taken, where rename would replace it. Check and creation are thus
    // one step, and of two racing processes just one gets created.
    const int linked = ::link(temporary->c_str(), target.c_str());
    // Saved at once because the removal below may change errno.
    const int link_errno = errno;
    // Right whether or not the link worked: after success the target is a second name for the same
    // file and keeps its content.
    remove_quietly(*temporary);
    if (linked != 0) {
        // An outcome rather than an error: the existing file is left untouched and its content is
        // not compared.
        if (link_errno == EEXIST) return CreateOutcome::already_exists;
        return std::unexpected("cannot create " + target.string() + ": " + os_error_text(link_errno));
    }
    // If this fails the target already exists, so a retry would report already_exists.
    if (auto s = ops.sync_dir(dir); !s) return std::unexpected(s.error());
    return CreateOutcome::created;
}

}  // namespace zelk::common::secret_store
