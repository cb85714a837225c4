/*
 * Looks after the daemon's home folder and reads the token and pid files kept in it. Preparing the
 * home creates missing levels and takes away write access for group and others. Both files go
 * through one careful read that checks the open descriptor, and its failures are either told apart
 * as absent or unreadable for the token, or folded into "no record" for the pid file. The token
 * reader also remembers the last token with the file's identity and times, and serves it again
 * while these match. A pid record is accepted only with a loopback host, and a stale one is
 * deleted.
 */
#include "daemon/paths.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/errors/io_error.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::daemon {
namespace {

namespace fs = std::filesystem;
namespace log = common::log;

// A variable that is set but empty counts as unset, and the next name is tried.
std::optional<fs::path> user_home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* v = std::getenv(name); v && *v) return fs::path(v);
  }
  return std::nullopt;
}

// The path's names, without empty or "." components, so "/a//b/" and "/a/b" compare equal.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Whole names are compared, so "/home/ab2" is not inside "/home/ab". The test is purely textual:
// links and ".." are not resolved.
bool inside_or_equal(const fs::path& candidate, const fs::path& base) {
  const auto c = components(candidate);
  const auto b = components(base);
  if (c.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (c[i] != b[i]) return false;
  return true;
}

// Ends the upward walks: "/home" has a parent, while "/" and the single name "a" have none.
bool has_parent(const fs::path& p) { return p.has_relative_path() && p.parent_path() != p && !p.parent_path().empty(); }

// The group- and other-write bits taken away from an open folder of ours, or nothing done.
std::expected<void, std::error_code> tighten(int fd, const struct stat& st, uid_t owner, mode_t to) {
  // A folder of another owner is left alone and counts as success. The mode is changed through the
  // descriptor, so it applies to the folder that was examined even if the path now names another.
  if (st.st_uid != owner) return {};
  if (::fchmod(fd, to) != 0) return std::unexpected(common::last_os_error());
  return {};
}

// A careful open of one of the daemon's files: no link followed, never blocking, a regular file
// of this user, at most 16 KiB. The error is an errno value, or one of the kinds below.
enum class ReadFault { none, not_regular, foreign_owner, too_large };
// The errno value has meaning only while fault is none; for the other faults it stays 0.
struct ReadFailure {
  int err = 0;
  ReadFault fault = ReadFault::none;
};

struct CarefulRead {
  std::vector<std::uint8_t> bytes;
  struct stat st{};
};

// Type, owner and content are all taken from one descriptor, so they belong to the same file even
// if the path is replaced meanwhile. The owner is checked before a byte is read.
std::expected<CarefulRead, ReadFailure> careful_read_with_stat(const fs::path& file) {
  auto fd = common::open_read_nofollow(AT_FDCWD, file);
  if (!fd) {
    if (fd.error() == common::FileError::not_regular) return std::unexpected(ReadFailure{0, ReadFault::not_regular});
    return std::unexpected(ReadFailure{fd.error().value()});
  }
  auto st = common::stat_fd(fd->get());
  if (!st) return std::unexpected(ReadFailure{st.error().value()});
  if (st->st_uid != ::geteuid()) return std::unexpected(ReadFailure{0, ReadFault::foreign_owner});
  auto bytes = common::read_all(fd->get(), DAEMON_FILE_BOUND);
  if (!bytes) {
    if (bytes.error() == common::FileError::too_large) return std::unexpected(ReadFailure{0, ReadFault::too_large});
    return std::unexpected(ReadFailure{bytes.error().value()});
  }
  return CarefulRead{std::move(*bytes), *st};
}

std::expected<std::vector<std::uint8_t>, ReadFailure> careful_read(const fs::path& file) {
  auto read = careful_read_with_stat(file);
  if (!read) return std::unexpected(read.error());
  return std::move(read->bytes);
}

// These words end up in the error text of unreadable_text.
std::string_view failure_kind(const ReadFailure& f) {
  switch (f.fault) {
    case ReadFault::not_regular: return "InvalidInput";
    case ReadFault::foreign_owner: return "PermissionDenied";
    case ReadFault::too_large: return "FileTooLarge";
    case ReadFault::none: break;
  }
  return bridge::kind_name(bridge::kind_from_errno(f.err));
}

// "Simply absent": nothing at the path itself (not even a dangling link), and the nearest parent
// that exists is a folder.
bool is_absent(const fs::path& file, int err) {
  if (err != ENOENT) return false;
  struct stat st{};
  if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT) return false;
  // For a missing "/h/x/file" with "/h/x" missing too, the walk goes up to "/h" and answers
  // whether that is a folder. As lstat does not follow links, a link found there is not one.
  for (fs::path p = file.parent_path(); !p.empty(); p = p.parent_path()) {
    if (::lstat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    if (!has_parent(p)) break;
  }
  return true;  // a relative path whose every level is missing lies in the working folder
}

}  // namespace

// Missing levels are created first, then the parents inside the user's home are tightened, and the
// folder itself comes last.
std::expected<void, std::error_code> secure_home(const fs::path& folder) {
  const auto home = user_home_folder();

  // Missing levels, innermost first as found, created outermost first.
  std::vector<fs::path> missing;
  // A failed lstat of whatever kind lists the level as missing; if the cause was something else,
  // mkdir below reports it.
  for (fs::path p = folder;; p = p.parent_path()) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (!has_parent(p)) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have created the level since the walk.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(common::last_os_error());
  }

  const uid_t me = ::geteuid();
  // Parents are touched only up to the user's home, that folder included. With no home known, or a
  // home such as "/", none is changed.
  if (home && has_parent(*home)) {
    for (fs::path p = folder.parent_path(); !p.empty(); p = p.parent_path()) {
      if (!inside_or_equal(p, *home)) break;
      auto fd = common::open_dir_nofollow(p);
      // A parent that cannot be opened is skipped, but a failed mode change on one of ours ends
      // the call with its error.
      if (fd) {
        auto st = common::stat_fd(fd->get());
        // Sticky folders are left as they are. The mask drops only write access for group and
        // others and keeps the set-id bits: 0777 becomes 0755 and 02775 becomes 02755.
        if (st && S_ISDIR(st->st_mode) && !(st->st_mode & S_ISVTX) && (st->st_mode & 022)) {
          if (auto done = tighten(fd->get(), *st, me, st->st_mode & 06755); !done) return done;
        }
      }
      if (!has_parent(p)) break;
    }
  }

  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(common::last_os_error());
  // A link fails the folder test, since lstat describes the link itself, and so it is left
  // unchanged.
  if (S_ISDIR(st.st_mode) && (st.st_mode & 022) && st.st_uid == me) {
    struct stat registration{};
    // A registered runtime home keeps the modes its registration chose.
    if (::stat((folder / "local" / "runtime.json").c_str(), &registration) != 0) {
      // The folder is opened and examined again, so the owner test in tighten applies to the
      // folder whose mode is changed and not to the earlier lstat result.
      auto fd = common::open_dir_nofollow(folder);
      if (!fd) return std::unexpected(fd.error());
      auto again = common::stat_fd(fd->get());
      if (!again) return std::unexpected(again.error());
      if (auto done = tighten(fd->get(), *again, me, 0700); !done) return done;
    }
  }
  return {};
}

std::string missing_token_text(const fs::path& home) {
  return "token file " + paths::token_file_path(home).string() + " is missing or empty";
}

namespace {

// The token in the bytes of the file, or the refusal text; `bytes` is wiped.
std::expected<std::optional<common::SecretString>, std::string> token_from(const fs::path& file,
                                                                          std::vector<std::uint8_t>& bytes) {
  common::SecretBuffer raw{std::span<const std::uint8_t>(bytes)};
  // The wipe must follow the construction of raw, which needs the bytes, and precede the returns
  // below, so that refused content is cleared from the vector too.
  common::secure_zero(bytes.data(), bytes.size());
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (!common::is_valid_utf8(text)) {
    return std::unexpected("token file " + file.string() + " could not be read (InvalidData); it exists or its folder cannot be reached");
  }
  const std::string_view token = common::trim_white_space(text);
  // A file with nothing but white space gives the same empty result as an absent file.
  if (token.empty()) return std::nullopt;
  return common::SecretString(token);
}

std::string unreadable_text(const fs::path& file, const ReadFailure& failure) {
  return "token file " + file.string() + " could not be read (" + std::string(failure_kind(failure)) +
         "); it exists or its folder cannot be reached";
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// File times advance in clock ticks of a few milliseconds; a rewrite in the same tick as the
// change we saw would leave every time as it was. A change this recent is never trusted to stay.
constexpr std::int64_t kSettledNanoseconds = 100'000'000;

// A change at 10.95 s seen at 11.00 s is 50 ms old and not settled; at 11.10 s it is 150 ms old
// and settled. A change time in the future gives a negative age and is not settled either.
bool settled_before(const timespec& changed, const timespec& now) {
  const std::int64_t c = static_cast<std::int64_t>(changed.tv_sec) * 1'000'000'000 + changed.tv_nsec;
  const std::int64_t n = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return n - c > kSettledNanoseconds;
}

}  // namespace

// There are three outcomes: a token, an empty value when the file is absent or blank, and an error
// text when it exists but cannot be used.
std::expected<std::optional<common::SecretString>, std::string> read_token(const fs::path& home) {
  const fs::path file = paths::token_file_path(home);
  auto bytes = careful_read(file);
  if (!bytes) {
    // The errno value is consulted only when no specific fault was found, since those faults carry
    // 0.
    if (bytes.error().fault == ReadFault::none && is_absent(file, bytes.error().err)) return std::nullopt;
    return std::unexpected(unreadable_text(file, bytes.error()));
  }
  return token_from(file, *bytes);
}

// The token is served from memory while the file's identity, size, mode, owner and times are
// unchanged, and is read afresh otherwise.
std::expected<std::optional<common::SecretString>, std::string> TokenReader::read(const fs::path& home) {
  const fs::path file = paths::token_file_path(home);
  if (seen_ && seen_->file == file) {
    // The change time is compared as well because setting a file's modification time back still
    // advances it.
    auto st = common::stat_at_nofollow(AT_FDCWD, file);
    if (st && st->st_dev == seen_->dev && st->st_ino == seen_->ino && st->st_size == seen_->size &&
        st->st_mode == seen_->mode && st->st_uid == seen_->uid && same_time(st->st_mtim, seen_->mtime) &&
        same_time(st->st_ctim, seen_->ctime)) {
      return seen_->token.copy();
    }
  }
  // The old entry is dropped before the new read, so a failed read or a file changed too recently
  // leaves no earlier token to be served.
  seen_.reset();
  // The clock is read before the file, so a change made during the read cannot look settled,
  // however long the read takes.
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  auto read = careful_read_with_stat(file);
  if (!read) {
    if (read.error().fault == ReadFault::none && is_absent(file, read.error().err)) return std::nullopt;
    return std::unexpected(unreadable_text(file, read.error()));
  }
  auto token = token_from(file, read->bytes);
  // Only a non-empty token from a settled file is remembered. The stat was taken before the bytes,
  // so a later write shows as a difference on the next call.
  if (token && *token && settled_before(read->st.st_ctim, before) && settled_before(read->st.st_mtim, before)) {
    seen_ = Seen{file,
                 read->st.st_dev,
                 read->st.st_ino,
                 read->st.st_size,
                 read->st.st_mode,
                 read->st.st_uid,
                 read->st.st_mtim,
                 read->st.st_ctim,
                 (*token)->copy()};
  }
  return token;
}

namespace paths {

fs::path pid_file_path(const fs::path& home) { return home / PID_FILE_NAME; }
fs::path token_file_path(const fs::path& home) { return home / TOKEN_FILE_NAME; }

std::optional<PidFile> read_pid_file(const fs::path& home) {
  auto bytes = careful_read(pid_file_path(home));
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!common::is_valid_utf8(text)) return std::nullopt;
  auto record = common::json::read_document<PidFile>(text);
  if (!record || record->port == 0) return std::nullopt;
  const std::string_view host = common::trim_white_space(record->host);
  record->host = host.empty() ? std::string("127.0.0.1") : std::string(host);
  if (!is_loopback_host(record->host)) return std::nullopt;
  return std::move(*record);
}

// The /proc entry can be examined without permission to signal the process, so processes of other
// users are found too.
bool pid_is_running(std::uint32_t pid) {
  struct stat st{};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

void remove_pid_file(const fs::path& home) {
  const fs::path file = pid_file_path(home);
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return;
  // errno is saved first because building the message and logging may overwrite it.
  const int err = errno;
  log::warn(LOG_TARGET, "remove " + file.string() + ": " + common::os_error_text(err));
}

// This lookup has a side effect: a record whose process is gone is deleted from disk, and the
// caller gets nothing.
std::optional<PidFile> live_pid_file(const fs::path& home) {
  auto record = read_pid_file(home);
  if (!record) return std::nullopt;
  if (pid_is_running(record->pid)) return record;
  log::info(LOG_TARGET, "removing stale " + pid_file_path(home).string() + " (pid " + std::to_string(record->pid) +
                            " is not running)");
  remove_pid_file(home);
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  std::string_view h = common::trim_white_space(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // Nine is the length of "localhost". Only ASCII letters are folded, so the result does not
  // depend on the locale.
  if (h.size() == 9) {
    bool same = true;
    for (std::size_t i = 0; i < 9; ++i) {
      char c = h[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "localhost"[i]) same = false;
    }
    if (same) return true;
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(h);
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(v6, v6 + 16, loopback)) return true;
    for (int i = 0; i < 10; ++i)
      if (v6[i] != 0) return false;
    return v6[10] == 0xff && v6[11] == 0xff && v6[12] == 127;
  }
  return false;
}

}  // namespace paths
}  // namespace zelk::desktop::daemon
