/*
 * Opens a private directory tree by walking its path from "/" one folder at a time, checking owner
 * and mode through each descriptor and keeping the descriptors, so that record and lock work
 * starts from a directory already checked. open_named refuses a missing folder, while
 * open_or_create_setup may create or narrow the last ones. Records are read under a size bound and
 * replaced through a synced temporary and a rename; an instance record is deleted after its
 * generation has matched. A lock file is opened and checked first, and HeldLock::acquire then
 * takes the lock on that descriptor.
 */
#include "core/home/protected_home.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors/runtime_error.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::protected_files {

namespace {

namespace json = common::json;

constexpr std::string_view kInstanceSchema = "zelk-runtime-instance/v1";
constexpr std::string_view kLockName = "runtime.lock";
constexpr int kTemporaryAttempts = 16;

IoError invalid_input(std::string_view message) { return IoError::fixed(ErrorKind::InvalidInput, message); }

IoError from_code(const std::error_code& ec) { return IoError::from_code(ec); }

// Holds for the kinds numbered 2 and 3: masking with 6 drops the lowest bit, so 2 and 3 both give
// 2, while 0 and 1 give 0, 4 and 5 give 4, and 6 gives 6. By the table in record_file_name these
// are "auth-pending.json" and "session.json". Renumbering the enum changes which records get the
// larger bound.
bool is_large(RecordKind kind) { return (static_cast<unsigned>(kind) & 6u) == 2u; }

// Gives the one canonical spelling of a list of names, which clean_absolute compares with its
// input. No names means the root, which would otherwise come out as an empty string.
std::string rebuild(const std::vector<std::string_view>& names) {
  if (names.empty()) return "/";
  std::string out;
  for (auto n : names) {
    out += '/';
    out += n;
  }
  return out;
}

uid_t euid() { return ::geteuid(); }

IoResult<struct stat> fstat_fd(int fd) {
  auto st = common::stat_fd(fd);
  if (!st) return fail(from_code(st.error()));
  return *st;
}

// The rule for folders above the home: owned by root or by the effective user, and not writable by
// group or others. Mode 0755 passes; 0775 fails because 0775 & 022 is 020.
bool relaxed_ok(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == euid()) && (st.st_mode & 022) == 0;
}
// The rule for the home and its folders: owned by the effective user with permission bits of
// exactly 0700, so even a narrower 0500 fails. Root ownership is not enough here, unlike in
// relaxed_ok.
bool strict_ok(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == euid() && (st.st_mode & 0777) == 0700;
}
// A link count of one is part of the rule because a second hard link would let the same file be
// reached and changed under another name.
bool record_ok(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 && st.st_uid == euid() && st.st_nlink == 1;
}

// Works on the open descriptor, so the file that passes is the very file the caller goes on to
// read, write or lock, whatever happens to its name meanwhile.
IoResult<void> check_record(int fd) {
  auto st = fstat_fd(fd);
  if (!st) return fail(st.error());
  if (!record_ok(*st)) return fail(unprotected());
  return {};
}

// Syncing a directory makes changes to its entries durable: without it, a file or folder just
// created, renamed or removed could be undone by a crash.
IoResult<void> fsync_dir(int fd) {
  if (auto r = common::fsync_retry(fd); !r) return fail(from_code(r.error()));
  return {};
}

// EEXIST counts as success because another process may create the folder between the caller's
// failed open and this call. The caller must therefore open the name again and validate what it
// finds.
IoResult<void> make_dir(int parent, std::string_view name) {
  auto c = c_name(name);
  if (!c) return fail(c.error());
  if (::mkdirat(parent, c->c_str(), 0700) != 0 && errno != EEXIST) return fail(IoError::last_os());
  return {};
}

IoResult<void> set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return fail(IoError::last_os());
  return {};
}

// A directory that is not strictly private yet but passes the relaxed check is narrowed to 0700
// and must then pass the strict one; one that fails the relaxed check is refused, not repaired.
IoResult<void> make_private(int fd) {
  // A directory that is already strict returns here, with no mode change.
  if (validate_dir(fd, true)) return {};
  if (auto v = validate_dir(fd, false); !v) return v;
  if (auto m = set_mode(fd, 0700); !m) return m;
  return validate_dir(fd, true);
}

// Gives the caller a descriptor of its own for the same directory, closed independently of the
// first and not inherited across exec.
IoResult<UniqueFd> dup_cloexec(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(IoError::last_os());
  return UniqueFd(copy);
}

// A record may be opened where a FIFO or device was planted; a non-blocking open returns at once
// and the record check then refuses it, where a blocking one would hang until a writer appears.
IoResult<UniqueFd> open_record(int dir, RecordKind kind) {
  auto fd = common::open_at(dir, std::string(record_file_name(kind)), O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(from_code(fd.error()));
  return std::move(*fd);
}

// Separates "nothing there", which callers may answer by creating or by reporting no record, from
// other failures, which they pass on.
bool is_not_found(const IoError& e) { return e.os_error() == ENOENT; }

// Device and inode identify the created file independently of its name; cleanup_temporary compares
// both before it unlinks.
struct TemporaryRecord {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Removes the temporary only while its name still leads to the file this process created, so a
// file that was put there since is never deleted.
void cleanup_temporary(int dir, const TemporaryRecord& temp) {
  auto fd = common::open_at(dir, temp.name, O_RDONLY | O_NONBLOCK);
  if (!fd) return;
  auto st = common::stat_fd(fd->get());
  if (!st || st->st_dev != temp.dev || st->st_ino != temp.ino) return;
  fd->reset();
  (void)::unlinkat(dir, temp.name.c_str(), 0);
}

}  // namespace

// The order of the table must follow the numeric values of RecordKind, since the kind is used as
// the index. A value past the end gives an empty name instead of reading outside the array.
std::string_view record_file_name(RecordKind kind) noexcept {
  static constexpr std::array<std::string_view, 7> names{"runtime.json", "runtime-instance.json", "auth-pending.json",
                                                         "session.json", "keys.json",             "zelkd.token",
                                                         "zelkd.pid"};
  auto i = static_cast<std::size_t>(kind);
  return i < names.size() ? names[i] : std::string_view{};
}

std::size_t record_bound(RecordKind kind) noexcept { return is_large(kind) ? kLargeRecordBound : kRecordBound; }

// The same fixed error serves every failed owner, mode, type or link check, so the message does
// not tell which condition failed.
IoError unprotected() { return IoError::fixed(ErrorKind::PermissionDenied, "unprotected runtime path"); }

// RecordBytes

IoResult<RecordBytes> RecordBytes::make(RecordKind kind, std::span<const std::uint8_t> bytes) {
  // An empty input is refused with the same message as one that is too long. The bound itself is
  // allowed.
  if (bytes.empty() || bytes.size() > record_bound(kind))
    return fail(invalid_input(is_large(kind) ? "runtime record must contain at most 1 MiB"
                                             : "runtime record must contain at most 16 KiB"));
  return RecordBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

IoResult<RecordBytes> RecordBytes::make(RecordKind kind, std::string_view bytes) {
  return make(kind, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Clearing the source leaves it empty for certain, so one owner holds the bytes and is responsible
// for wiping them.
RecordBytes::RecordBytes(RecordBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

// The old contents are wiped before the new buffer is taken over, because the assignment may free
// the old buffer with its bytes still in it. The self check matters: without it, the wipe would
// destroy the very record being kept.
RecordBytes& RecordBytes::operator=(RecordBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

RecordBytes::~RecordBytes() { wipe(); }

// Zeroes the whole capacity and not just the size, so bytes left behind by an earlier, longer
// content of the same buffer go too. The zeroing must come before clear(), which drops the size
// but leaves the memory as it was.
void RecordBytes::wipe() noexcept {
  common::secure_zero(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

// Path functions

IoResult<std::string> clean_absolute(std::string_view path) {
  // Accepts a path only if it is already canonical and does not repair it. "a/b" fails as
  // relative, "/a/../b" as not clean, and "/a//b", "/a/./b" and "/a/" fail the comparison because
  // they rebuild to a different text. "/" passes, so callers that need a named folder must check
  // for an empty name list themselves.
  auto c = components(path);
  if (!c.absolute) return fail(invalid_input("runtime path must be absolute"));
  if (c.has_parent_ref) return fail(invalid_input("runtime path is not clean"));
  auto rebuilt = rebuild(c.names);
  if (rebuilt != path) return fail(invalid_input("runtime path is not canonical"));
  return rebuilt;
}

// The names are views into `path`, which must outlive the result. Empty parts and "." are dropped,
// while ".." sets the flag and also stays in the list: "/a//b/.." gives a, b and "..", with
// has_parent_ref set.
Components components(std::string_view path) {
  Components c;
  c.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i < path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    auto part = path.substr(i, next - i);
    i = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") c.has_parent_ref = true;
    c.names.push_back(part);
  }
  return c;
}

// A system call stops reading a name at the first NUL, so a name holding one would open something
// other than what was checked.
IoResult<std::string> c_name(std::string_view component) {
  if (component.find('\0') != std::string_view::npos) return fail(invalid_input("NUL in path"));
  return std::string(component);
}

IoResult<UniqueFd> open_root() {
  int fd;
  do {
    fd = ::open("/", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(IoError::last_os());
  return UniqueFd(fd);
}

IoResult<UniqueFd> open_dir(int parent, std::string_view name) {
  auto c = c_name(name);
  if (!c) return fail(c.error());
  auto fd = common::open_dir_nofollow(parent, *c);
  if (!fd) return fail(from_code(fd.error()));
  return std::move(*fd);
}

// Strict asks for a private directory of the user, relaxed for one that others cannot write. A
// failed stat returns its own error, a failed rule the fixed one from unprotected().
IoResult<void> validate_dir(int fd, bool strict) {
  auto st = fstat_fd(fd);
  if (!st) return fail(st.error());
  if (!(strict ? strict_ok(*st) : relaxed_ok(*st))) return fail(unprotected());
  return {};
}

// Takes the home from the account database by effective user id and does not consult the HOME
// variable. When the system gives no size hint the buffer is 16384 bytes; a hint above 1 MiB is
// refused, as is a failed lookup or an empty directory field. pw_dir points into the local buffer,
// so it is turned into a string before returning.
IoResult<std::string> account_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint <= 0 ? 16384 : static_cast<std::size_t>(hint);
  if (size > 1048576) return fail(unprotected());
  std::vector<char> buffer(size);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(euid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return fail(unprotected());
  return clean_absolute(found->pw_dir);
}

// XDG_DATA_HOME wins when it is set; set but empty, relative or not canonical is an error and does
// not fall back to the account home. "/data" gives "/data/zelk", and the root is special-cased so
// that "/" gives "/zelk" and not "//zelk", which clean_absolute would later refuse.
IoResult<std::string> default_registry_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) {
    std::string_view value(xdg);
    if (value.empty()) return fail(unprotected());
    auto base = clean_absolute(value);
    if (!base) return fail(base.error());
    return *base == "/" ? std::string("/zelk") : *base + "/zelk";
  }
  auto home = account_home();
  if (!home) return fail(home.error());
  return (*home == "/" ? std::string() : *home) + "/.local/share/zelk";
}

// Loose generation check

IoResult<bool> instance_generation_matches(std::span<const std::uint8_t> record, std::string_view generation) {
  // Reads just "schema" and "generation" and skips other fields, so a record with additional
  // fields still matches. A malformed record, a missing or repeated field or another schema is an
  // error; false means a well-formed record of a different generation.
  json::Reader r(record);
  auto bad = [](const json::Error& e) { return fail(IoError::other(ErrorKind::InvalidData, e.text())); };

  auto token = r.peek();
  if (token == json::Token::End || token == json::Token::Invalid) {
    // skip_value is called for the parser's own error, which describes the bad input better; the
    // general message is used if it reports none.
    auto s = r.skip_value();
    return bad(s ? r.data_error("expected a value") : s.error());
  }
  if (token != json::Token::Object)
    return bad(r.data_error(json::texts::invalid_type(r.describe_next(), "a runtime-instance JSON object")));
  if (auto b = r.begin_object(); !b) return bad(b.error());

  std::optional<std::string> schema;
  std::optional<std::string> found;
  while (true) {
    auto key = r.next_key();
    if (!key) return bad(key.error());
    if (!*key) break;
    if (**key == "schema" || **key == "generation") {
      auto& slot = **key == "schema" ? schema : found;
      // A repeated field is refused, so no reader can disagree about which of two generations
      // counts.
      if (slot) return bad(r.error(json::ErrorKind::Duplicate, json::texts::duplicate_field(**key)));
      auto value = r.read_string();
      if (!value) return bad(value.error());
      slot = std::move(*value);
    } else if (auto s = r.skip_value(); !s) {
      return bad(s.error());
    }
  }
  if (!schema) return bad(r.data_error(json::texts::missing_field("schema")));
  if (!found) return bad(r.data_error(json::texts::missing_field("generation")));
  if (*schema != kInstanceSchema) return fail(IoError::fixed(ErrorKind::InvalidData, "unexpected runtime-instance schema"));
  // Runs before the comparison, so a document that fails at its end yields an error even when its
  // generation is equal.
  if (auto f = r.finish(); !f) return bad(f.error());
  return *found == generation;
}

// RecordFileOps

IoResult<void> RecordFileOps::write(int fd, std::span<const std::uint8_t> bytes) {
  if (auto r = common::write_all(fd, bytes); !r) return fail(from_code(r.error()));
  return {};
}

IoResult<void> RecordFileOps::sync(int fd) {
  if (auto r = common::fsync_retry(fd); !r) return fail(from_code(r.error()));
  return {};
}

// Both names are resolved against the same directory descriptor, so the rename stays within one
// directory and replaces an existing target in a single step.
IoResult<void> RecordFileOps::rename(int dirfd, const std::string& from, const std::string& to) {
  if (::renameat(dirfd, from.c_str(), dirfd, to.c_str()) != 0) return fail(IoError::last_os());
  return {};
}

IoResult<void> RecordFileOps::sync_dir(int dirfd) { return fsync_dir(dirfd); }

RecordFileOps& real_record_file_ops() {
  static RecordFileOps ops;
  return ops;
}

// The empty name stands for the home itself; open_named then duplicates the home descriptor
// instead of opening a subfolder.
std::string_view folder_name(HomeFolder folder) noexcept {
  switch (folder) {
    case HomeFolder::Home: return "";
    case HomeFolder::Local: return "local";
    case HomeFolder::Cloud: return "cloud";
    case HomeFolder::Device: return "device";
  }
  return "";
}

// ProtectedHome

ProtectedHome::ProtectedHome(std::string_view path, std::vector<UniqueFd> chain) : path_(path) {
  // The chain runs from the root down, so its last entry is the home and the rest are its
  // ancestors. It must not be empty; both callers have pushed the root and at least one named
  // folder by then.
  home_ = std::move(chain.back());
  chain.pop_back();
  ancestors_ = std::move(chain);
}

// Creates and repairs nothing: a missing folder or a wrong mode ends the walk with an error. For
// "/home/u/z" the root, "home" and "u" need the relaxed check and "z" the strict one. "/" is
// refused because it names no folder.
IoResult<ProtectedHome> ProtectedHome::open_named(std::string_view path, HomeFolder folder) {
  auto cleaned = clean_absolute(path);
  if (!cleaned) return fail(cleaned.error());
  auto names = components(path).names;
  if (names.empty()) return fail(invalid_input("unclean home path"));

  // Every descriptor opened so far lives in `chain` and closes with it on any early return.
  std::vector<UniqueFd> chain;
  auto root = open_root();
  if (!root) return fail(root.error());
  if (auto v = validate_dir(root->get(), false); !v) return fail(v.error());
  chain.push_back(std::move(*root));

  for (std::size_t i = 0; i < names.size(); ++i) {
    auto fd = open_dir(chain.back().get(), names[i]);
    if (!fd) return fail(fd.error());
    bool is_home = i + 1 == names.size();
    if (auto v = validate_dir(fd->get(), is_home); !v) return fail(v.error());
    chain.push_back(std::move(*fd));
  }

  ProtectedHome home(path, std::move(chain));

  auto name = folder_name(folder);
  auto dir = name.empty() ? dup_cloexec(home.home_.get()) : open_dir(home.home_.get(), name);
  if (!dir) return fail(dir.error());
  if (auto v = validate_dir(dir->get(), true); !v) return fail(v.error());
  home.directory_ = std::move(*dir);
  return home;
}

IoResult<ProtectedHome> ProtectedHome::open_or_create_setup(std::string_view path) {
  auto account = account_home();
  // A failed account lookup is not an error here. It leaves no parent folder creatable, so setup
  // still succeeds when the folders above the home exist.
  return open_or_create_setup(path, account ? std::optional<std::string>(*account) : std::nullopt);
}

IoResult<ProtectedHome> ProtectedHome::open_or_create_setup(std::string_view path,
                                                            const std::optional<std::string>& account_home) {
  auto cleaned = clean_absolute(path);
  if (!cleaned) return fail(cleaned.error());
  auto names = components(path).names;
  if (names.empty()) return fail(invalid_input("unclean home path"));

  // Only the two folders that a fresh account normally lacks may be created above the home.
  std::vector<std::string> creatable;
  // With the account home "/home/u" these are "/home/u/.local" and "/home/u/.local/share". A root
  // home is turned into an empty base, giving "/.local", because the comparison below is on exact
  // text.
  if (account_home) {
    std::string base = *account_home == "/" ? std::string() : *account_home;
    creatable.push_back(base + "/.local");
    creatable.push_back(base + "/.local/share");
  }

  std::vector<UniqueFd> chain;
  auto root = open_root();
  if (!root) return fail(root.error());
  if (auto v = validate_dir(root->get(), false); !v) return fail(v.error());
  chain.push_back(std::move(*root));

  std::string so_far;
  for (std::size_t i = 0; i < names.size(); ++i) {
    so_far += '/';
    so_far += names[i];
    const bool home_step = i + 1 == names.size();
    const bool is_creatable = std::find(creatable.begin(), creatable.end(), so_far) != creatable.end();
    const std::string_view reason = home_step ? runtime_error::kHomeNotPrivate : runtime_error::kParentNotPrivate;
    // Ties each refusal to the path reached so far, so the error names the folder that stopped the
    // walk and whether it was the home or a parent.
    auto refuse = [&](const IoError& e) {
      return fail(runtime_error::refusal_at(e, RuntimeErrorCode::HomeUnprotected, so_far, reason));
    };
    const int parent = chain.back().get();

    bool created = false;
    auto fd = open_dir(parent, names[i]);
    if (!fd) {
      // Creation needs both a permitted step and a name that is truly absent. A folder that exists
      // but cannot be opened, for instance for lack of permission, is refused and not worked
      // around.
      if (!home_step && !is_creatable) return refuse(fd.error());
      if (!is_not_found(fd.error())) return refuse(fd.error());
      if (auto m = make_dir(parent, names[i]); !m) return refuse(m.error());
      fd = open_dir(parent, names[i]);
      if (!fd) return refuse(fd.error());
      created = true;
    }
    const int dir = fd->get();

    if (home_step) {
      if (auto p = make_private(dir); !p) return refuse(p.error());
    } else if (is_creatable) {
      if (created) {
        // The creation mask may have removed bits from the 0700 asked of mkdirat, so the mode is
        // set outright on the open descriptor.
        if (auto m = set_mode(dir, 0700); !m) return refuse(m.error());
        if (auto v = validate_dir(dir, false); !v) return refuse(v.error());
      } else if (!validate_dir(dir, false)) {
        // An existing ".local" or "share" of the user that others may write is narrowed rather
        // than refused; one that belongs to someone else is not ours to change.
        auto st = fstat_fd(dir);
        if (!st) return refuse(st.error());
        if (!S_ISDIR(st->st_mode) || st->st_uid != euid()) return refuse(unprotected());
        // Clears just the write bits of group and others and keeps the rest, including the special
        // bits: 0775 becomes 0755, and 02777 becomes 02755.
        if (auto m = set_mode(dir, st->st_mode & 07777 & ~mode_t{022}); !m) return refuse(m.error());
        if (auto v = validate_dir(dir, false); !v) return refuse(v.error());
      }
    } else if (auto v = validate_dir(dir, false); !v) {
      return refuse(v.error());
    }

    if (created) {
      // The new entry lives in the parent, so the parent is what must be synced.
      if (auto s = fsync_dir(parent); !s) return fail(s.error());
    }
    chain.push_back(std::move(*fd));
  }

  ProtectedHome home(path, std::move(chain));

  const int home_fd = home.home_.get();
  bool created_local = false;
  auto local = open_dir(home_fd, "local");
  if (!local) {
    if (!is_not_found(local.error())) return fail(local.error());
    if (auto m = make_dir(home_fd, "local"); !m) return fail(m.error());
    local = open_dir(home_fd, "local");
    if (!local) return fail(local.error());
    created_local = true;
  }
  // Applies to a new and an existing "local" alike, so it is strictly private before it becomes
  // the directory that records are read from and written to.
  if (auto p = make_private(local->get()); !p) return fail(p.error());
  if (created_local) {
    if (auto s = fsync_dir(home_fd); !s) return fail(s.error());
  }
  home.directory_ = std::move(*local);
  return home;
}

// A missing file is a normal result and gives an empty optional; an empty file is an error. The
// file is checked before any byte is read, and the read is limited to the bound of its kind.
IoResult<std::optional<RecordBytes>> ProtectedHome::read_record(RecordKind kind) const {
  auto fd = open_record(directory_.get(), kind);
  if (!fd) {
    if (is_not_found(fd.error())) return std::optional<RecordBytes>{};
    return fail(fd.error());
  }
  if (auto c = check_record(fd->get()); !c) return fail(c.error());
  auto bytes = common::read_all(fd->get(), record_bound(kind));
  if (!bytes) {
    if (bytes.error() == common::FileError::too_large)
      return fail(IoError::fixed(ErrorKind::InvalidData,
                                 is_large(kind) ? "runtime record exceeds 1 MiB" : "runtime record exceeds 16 KiB"));
    return fail(from_code(bytes.error()));
  }
  RecordBytes record(std::move(*bytes));
  if (record.size() == 0) return fail(IoError::fixed(ErrorKind::InvalidData, "runtime record is empty"));
  return std::optional<RecordBytes>(std::move(record));
}

IoResult<void> ProtectedHome::replace_record(RecordKind kind, const RecordBytes& bytes) const {
  return replace_record(kind, bytes.bytes());
}

IoResult<void> ProtectedHome::replace_record(RecordKind kind, std::span<const std::uint8_t> bytes) const {
  return replace_record(kind, bytes, real_record_file_ops(), common::system_random());
}

IoResult<void> ProtectedHome::replace_record(RecordKind kind, std::span<const std::uint8_t> bytes, RecordFileOps& ops,
                                             common::RandomSource& random) const {
  // A raw span has not passed RecordBytes::make, so the upper bound is enforced again before
  // anything is created.
  if (bytes.size() > record_bound(kind)) return fail(unprotected());
  const int dir = directory_.get();
  const std::string target(record_file_name(kind));

  // The file about to be replaced must itself pass the record check. One with another mode,
  // another owner or a second link stops the write and is left in place.
  if (auto current = open_record(dir, kind); current) {
    if (auto c = check_record(current->get()); !c) return fail(c.error());
  } else if (!is_not_found(current.error())) {
    return fail(current.error());
  }

  TemporaryRecord temp;
  UniqueFd file;
  for (int attempt = 0; attempt < kTemporaryAttempts && !file; ++attempt) {
    std::array<std::uint8_t, 16> noise{};
    if (auto r = random.fill(noise); !r) return fail(from_code(r.error()));
    // Sixteen random bytes give 32 hex digits, as in ".keys.json.<32 digits>.tmp". The name is in
    // the target's own directory, as the rename needs. A name already taken leads to another draw,
    // up to kTemporaryAttempts; other errors end the write at once.
    temp.name = "." + target + "." + common::hex_encode(noise) + ".tmp";
    auto fd = common::create_new_at(dir, temp.name, 0600);
    if (fd) {
      file = std::move(*fd);
    } else if (fd.error() != std::errc::file_exists) {
      return fail(from_code(fd.error()));
    }
  }
  if (!file) return fail(IoError::fixed(ErrorKind::AlreadyExists, "could not allocate a unique runtime record temporary"));

  auto identity = common::stat_fd(file.get());
  if (!identity) {
    // Without device and inode the temporary cannot be recognised for removal, so the stat is
    // tried once more just for the cleanup. If that fails too, the file is left behind. The first
    // error is returned either way.
    if (auto again = common::stat_fd(file.get())) {
      temp.dev = again->st_dev;
      temp.ino = again->st_ino;
      file.reset();
      cleanup_temporary(dir, temp);
    }
    return fail(from_code(identity.error()));
  }
  temp.dev = identity->st_dev;
  temp.ino = identity->st_ino;

  auto write_and_rename = [&]() -> IoResult<void> {
    // The creation mask may have narrowed or, through a default ACL, widened the mode.
    if (auto m = set_mode(file.get(), 0600); !m) return m;
    if (auto c = check_record(file.get()); !c) return c;
    if (auto w = ops.write(file.get(), bytes); !w) return w;
    // The contents must be on disk before the rename; otherwise a crash could leave the record's
    // name leading to an incomplete file.
    if (auto s = ops.sync(file.get()); !s) return s;
    // Checks once more after writing, so a mode change or an added hard link made meanwhile stops
    // the file from becoming the record.
    if (auto c = check_record(file.get()); !c) return c;
    // Closed explicitly so that an error reported at close still prevents the rename.
    if (auto c = file.close(); !c) return fail(from_code(c.error()));
    return ops.rename(dir, temp.name, target);
  };
  if (auto r = write_and_rename(); !r) {
    file.reset();
    cleanup_temporary(dir, temp);
    return r;
  }
  // By now the new record is in place. An error here means its durability is unknown, not that the
  // old record is still there.
  return ops.sync_dir(dir);
}

// Returns true once the file is unlinked and the directory synced, and false when there is no
// record or it belongs to another generation. A record that cannot be read or parsed is an error
// and stays where it is.
IoResult<bool> ProtectedHome::remove_owned_instance(std::string_view generation) const {
  auto record = read_record(RecordKind::RuntimeInstance);
  if (!record) return fail(record.error());
  if (!*record) return false;
  auto matches = instance_generation_matches((*record)->bytes(), generation);
  if (!matches) return fail(matches.error());
  if (!*matches) return false;
  if (::unlinkat(directory_.get(), std::string(record_file_name(RecordKind::RuntimeInstance)).c_str(), 0) != 0)
    return fail(IoError::last_os());
  if (auto s = fsync_dir(directory_.get()); !s) return fail(s.error());
  return true;
}

IoResult<UniqueFd> ProtectedHome::open_lock() const {
  const int dir = directory_.get();
  bool created = true;
  // The exclusive create comes first because its outcome tells whether this call made the file,
  // which decides if the directory needs a sync. The descriptor is returned without a lock held.
  auto fd = common::open_at(dir, std::string(kLockName), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!fd && fd.error() == std::errc::file_exists) {
    created = false;
    fd = common::open_at(dir, std::string(kLockName), O_RDWR);
  }
  if (!fd) return fail(from_code(fd.error()));
  // The mode is checked, not forced: a lock created narrower under a strict creation mask is
  // refused rather than silently widened.
  if (auto c = check_record(fd->get()); !c) return fail(c.error());
  if (created) {
    if (auto s = fsync_dir(dir); !s) return fail(s.error());
  }
  return std::move(*fd);
}

// Creates nothing: an absent lock file comes back as a not-found error.
IoResult<UniqueFd> ProtectedHome::open_existing_lock() const {
  auto fd = common::open_at(directory_.get(), std::string(kLockName), O_RDWR);
  if (!fd) return fail(from_code(fd.error()));
  if (auto c = check_record(fd->get()); !c) return fail(c.error());
  return std::move(*fd);
}

// Walks the stored path afresh and compares device and inode with the held home descriptor. If the
// directory had been moved away and another put at its path, the two would differ and records
// would go to a place the path no longer names. The held home is read before and after the
// comparison value, and its last reading must still be strictly private.
IoResult<void> ProtectedHome::assert_legacy_root() const {
  auto fresh = open_named(path_, HomeFolder::Home);
  if (!fresh) return fail(fresh.error());
  auto held = fstat_fd(home_.get());
  if (!held) return fail(held.error());
  auto now = fstat_fd(fresh->home_.get());
  if (!now) return fail(now.error());
  auto again = fstat_fd(home_.get());
  if (!again) return fail(again.error());
  if (!strict_ok(*again) || held->st_dev != now->st_dev || held->st_ino != now->st_ino ||
      again->st_dev != now->st_dev || again->st_ino != now->st_ino)
    return fail(unprotected());
  return {};
}

// HeldLock

IoResult<HeldLock> HeldLock::acquire(UniqueFd file) {
  // Does not wait: if another open of the file holds the lock, the call fails at once. The lock
  // belongs to the open file, so it lasts while the descriptor kept in HeldLock stays open.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    // Taken before the reset, since closing the descriptor may overwrite errno.
    auto error = IoError::last_os();
    file.reset();
    return fail(std::move(error));
  }
  return HeldLock(std::move(file));
}

}  // namespace zelk::bridge::protected_files
