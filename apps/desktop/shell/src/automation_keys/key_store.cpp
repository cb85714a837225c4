/*
 * Stores credential and result files in a private folder and checks the folder, the file and the
 * contents around each full read. `open_key_store` walks down from the root and keeps the folder
 * open; `verify_folder` later compares the path with that held folder. `publish` writes a
 * temporary, links it to its final name and lets `read_published` remove the temporary name and
 * sync. A result belongs to the exact bytes of its credential, so `read_credential_file` reads
 * both and then the credential again. `list_keys` and `read_listed` form a lighter route for
 * listings.
 */
#include "automation_keys/key_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "zelk/common/crypto.hpp"
#include "zelk/common/utf8.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::automation_keys {
namespace {

using common::UniqueFd;

constexpr std::string_view CREDENTIAL_SUFFIX = ".json";
// This also ends in the credential suffix, so the ending alone cannot tell the two kinds apart;
// `list_keys` compares the length as well.
constexpr std::string_view RESULT_SUFFIX = ".json.result.json";
constexpr std::string_view TEMP_SUFFIX = ".tmp";

std::unexpected<std::string_view> storage() { return std::unexpected(STORAGE); }

// An ancestor of the data folder: root's or ours, and when others may write to it, root's with
// the sticky bit (so nobody else can rename what lies in it).
bool ancestor_ok(const struct stat& st, uid_t me) {
  if (st.st_uid != 0 && st.st_uid != me) return false;
  // A root-owned folder with mode 1777 passes and one with 0777 does not. A folder of our own with
  // mode 0775 fails too, since its group may write to it.
  if ((st.st_mode & 022) != 0) return st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  return true;
}
// Others may read the data folder, so 0755 is fine here, while the store's own folders below it
// must give group and others nothing, as 0700 does.
bool data_folder_ok(const struct stat& st, uid_t me) { return st.st_uid == me && (st.st_mode & 022) == 0; }
bool private_dir_ok(const struct stat& st, uid_t me) { return st.st_uid == me && (st.st_mode & 077) == 0; }

// The path's components after the root; none when one is not a plain name.
std::optional<std::vector<std::string>> components(std::string_view path) {
  // Only absolute paths are taken. Repeated and trailing slashes vanish, so "//a///b/" gives "a"
  // and "b", and "/" gives an empty list.
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    const std::size_t end = std::min(path.find('/', i), path.size());
    std::string_view part = path.substr(i, end - i);
    // Dot names would let the path mean something other than its text, and a NUL would cut it
    // short once it is passed on as a C string.
    if (part == "." || part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    out.emplace_back(part);
    i = end;
  }
  return out;
}

// Gives the path of the first `count` parts: with "a" and "b", a count of 0 gives "/", 1 gives
// "/a" and 2 gives "/a/b".
std::string join(const std::vector<std::string>& parts, std::size_t count) {
  if (count == 0) return "/";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out;
}

// The creation check of a temporary this process just wrote: exactly one link, ours, private.
bool fresh_file_ok(int fd) {
  auto st = common::stat_fd(fd);
  return st && S_ISREG(st->st_mode) && st->st_nlink == 1 && (st->st_mode & 077) == 0 && st->st_uid == geteuid();
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return common::constant_time_equal(a, b);
}

// The private-file check against the effective user `me`.
StoreResult<struct stat> checked_stat(int fd, uid_t me) {
  auto st = common::stat_fd(fd);
  if (!st) return storage();
  // Two links are allowed because a file has two names between the link and the unlink of a
  // publish. Callers that need a settled file check for exactly one themselves.
  if (!S_ISREG(st->st_mode) || st->st_nlink < 1 || st->st_nlink > 2) return storage();
  if ((st->st_mode & 077) != 0 || st->st_uid != me) return storage();
  if (st->st_size < 0 || static_cast<std::size_t>(st->st_size) > FILE_MAX_BYTES) return storage();
  return *st;
}

StoreResult<FileStamp> stamp_from(const struct stat& st) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return storage();
  // The stamp includes the change time, which moves when a link is added or removed. Comparing
  // whole stamps across a publish step would therefore fail although the contents are the same.
  return FileStamp{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size,
                   st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// A checked file just opened, with what its check saw.
struct CheckedOpen {
  UniqueFd file;
  struct stat st;
};

// Opens `name` relative to `dirfd` (or a path, with AT_FDCWD) for reading and writing,
// non-blocking, no link followed, nothing created, and checks it on its descriptor. `errno_out`
// gets the open's error when the open itself fails.
StoreResult<CheckedOpen> open_checked_at(int dirfd, const char* name, uid_t me, int* errno_out = nullptr) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno_out) *errno_out = errno;
    return storage();
  }
  UniqueFd file(fd);
  // The check looks at the open descriptor and not at the name, so it describes the very file that
  // will be read.
  auto st = checked_stat(file.get(), me);
  if (!st) return storage();
  return CheckedOpen{std::move(file), *st};
}

// The contents of a checked file whose check saw `expected_size` bytes, read straight into wiped
// storage. A regular file that gives fewer bytes than asked for is at its end, so a file of the
// expected size takes one read; the stamp taken after the read shows whether it changed.
StoreResult<common::SecretBuffer> read_bounded(int fd, std::size_t expected_size) {
  // One byte above the maximum, so that a file which is too large shows up as such and is not cut
  // to a size that would pass.
  constexpr std::size_t limit = FILE_MAX_BYTES + 1;
  common::SecretBuffer out;
  // A file of 600 bytes gets a buffer of 601. A read that returns 600 ends the loop at once, while
  // one that returns 601 shows growth, and the buffer is doubled as far as the limit allows.
  out.resize(std::min(expected_size + 1, limit));
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      if (len >= limit) break;
      out.resize(std::min(out.size() * 2, limit));
    }
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return storage();
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    if (len == expected_size && len < out.size()) break;
  }
  if (len > FILE_MAX_BYTES) return storage();
  out.resize(len);
  return out;
}

// A checked read of a file already opened and checked: stamp before, the contents, the check
// again and a stamp that must equal the first in every field. `links` gets the link count the
// second check saw.
StoreResult<StoredFile> read_open_file(CheckedOpen opened, uid_t me, nlink_t* links = nullptr) {
  auto a = stamp_from(opened.st);
  if (!a) return storage();
  auto bytes = read_bounded(opened.file.get(), static_cast<std::size_t>(opened.st.st_size));
  if (!bytes) return storage();
  auto after = checked_stat(opened.file.get(), me);
  if (!after) return storage();
  auto b = stamp_from(*after);
  // Equal stamps show that the file did not change around the read, and the size comparison
  // catches a read that came back short or long.
  if (!b || *b != *a || bytes->size() != static_cast<std::size_t>(a->size)) return storage();
  if (links) *links = after->st_nlink;
  return StoredFile{std::move(*bytes), std::move(opened.file), *a};
}

// What a read of a credential keeps of its result file; the result's record stands for the key
// only while the credential file is still pending.
void keep_result(LoadedCredential& loaded, CredentialResult&& result, common::SecretBuffer&& bytes, const FileStamp& stamp) {
  // Bytes and stamp are kept in either phase, because `check_credential_current` compares them
  // later.
  loaded.result_bytes = std::move(bytes);
  loaded.result_stamp = stamp;
  if (loaded.record.phase == Phase::pending) loaded.result_key = std::move(result.key);
}

enum class Exists { yes, no };
StoreResult<Exists> exists_at(int dirfd, const std::string& name) {
  auto st = common::stat_at_nofollow(dirfd, name);
  if (st) return Exists::yes;
  // Only a name that is surely absent counts as "no"; any other failure to look is an error, so
  // callers never take it for absence.
  if (st.error() == std::errc::no_such_file_or_directory) return Exists::no;
  return storage();
}

}  // namespace

std::string_view kind_text(StoredKind kind) noexcept { return kind == StoredKind::credential ? "credential" : "result"; }

StoreResult<FileStamp> stamp_of(int fd) {
  auto st = common::stat_fd(fd);
  if (!st) return storage();
  return stamp_from(*st);
}

StoreResult<struct stat> check_private_file(int fd) { return checked_stat(fd, geteuid()); }

StoreResult<nlink_t> link_count(int fd) {
  auto st = common::stat_fd(fd);
  if (!st) return storage();
  return st->st_nlink;
}

StoreResult<void> sync_directory(const KeyStore& store) {
  // Syncing a file does not make its name durable. Links and unlinks in the folder last through a
  // crash only once the folder itself is synced.
  if (!common::fsync_retry(store.folder_fd())) return storage();
  return {};
}

std::optional<TempName> parse_publish_temp_name(std::string_view name) {
  if (name.size() <= 24 || !name.starts_with(TEMP_NAME_PREFIX) || !name.ends_with(TEMP_SUFFIX)) return std::nullopt;
  std::string_view middle = name.substr(TEMP_NAME_PREFIX.size(), name.size() - TEMP_NAME_PREFIX.size() - TEMP_SUFFIX.size());
  std::array<std::string_view, 3> parts;
  // The middle part must be kind, key id and nonce with exactly two dots between them. The first
  // two rounds each need a dot and the last must find none, so both "result.x" and a name with a
  // fourth part are refused.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = middle.find('.');
    if (i < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      parts[i] = middle.substr(0, dot);
      middle.remove_prefix(dot + 1);
    } else {
      if (dot != std::string_view::npos) return std::nullopt;
      parts[i] = middle;
    }
  }
  StoredKind kind;
  if (parts[0] == "credential") kind = StoredKind::credential;
  else if (parts[0] == "result") kind = StoredKind::result;
  else return std::nullopt;
  if (!is_lower_uuid(parts[1]) || !is_lower_uuid(parts[2])) return std::nullopt;
  return TempName{kind, std::string(parts[1])};
}

StoreResult<std::string> random_uuid(common::RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  if (!random.fill(bytes)) return std::unexpected(RANDOM);
  return common::uuid_v4_text(bytes);
}

// --- opening -----------------------------------------------------------------------------------

StoreResult<KeyStore> open_key_store(const std::filesystem::path& data_folder) {
  const uid_t me = geteuid();
  auto parts = components(data_folder.native());
  if (!parts) return storage();
  KeyStore store;
  auto root = common::open_dir_nofollow(std::filesystem::path("/"));
  if (!root) return storage();
  auto root_st = common::stat_fd(root->get());
  if (!root_st || !ancestor_ok(*root_st, me)) return storage();
  UniqueFd current = std::move(*root);
  struct stat current_st = *root_st;
  // Each part is opened relative to the descriptor of the one before it, so renaming a folder
  // higher up during the walk cannot lead it elsewhere. The last part is the data folder, which
  // passes the ancestor rule here and the stricter rule after the loop.
  for (const auto& part : *parts) {
    auto next = common::open_dir_nofollow(current.get(), part);
    if (!next) return storage();
    auto st = common::stat_fd(next->get());
    if (!st || !ancestor_ok(*st, me)) return storage();
    store.ancestors_.push_back(std::move(current));
    current = std::move(*next);
    current_st = *st;
  }
  if (!data_folder_ok(current_st, me)) return storage();
  for (std::string_view name : {std::string_view("automation"), std::string_view("keys")}) {
    // A folder that exists already is accepted at this point and then held to the same ownership
    // and mode check as a new one.
    if (mkdirat(current.get(), std::string(name).c_str(), 0700) != 0 && errno != EEXIST) return storage();
    // The parent is synced even if the folder was there before, since an earlier run may have
    // created it and stopped before its sync.
    if (!common::fsync_retry(current.get())) return storage();
    auto next = common::open_dir_nofollow(current.get(), std::string(name));
    if (!next) return storage();
    auto st = common::stat_fd(next->get());
    if (!st || !private_dir_ok(*st, me)) return storage();
    store.ancestors_.push_back(std::move(current));
    current = std::move(*next);
  }
  store.folder_ = std::move(current);
  store.euid_ = me;
  parts->push_back("automation");
  parts->push_back("keys");
  store.path_ = join(*parts, parts->size());
  // The walk went by descriptors, but later checks go by `path_`. This confirms that the path
  // leads to the folder just opened.
  if (auto verified = store.verify_folder(); !verified) return std::unexpected(verified.error());
  store.settle_published_temporaries();
  return store;
}

StoreResult<void> KeyStore::begin_read_pass() const {
  // The flag must be off here, or `verify_folder` would return without looking. Once it is on, the
  // folder checks inside the other methods are skipped until `end_read_pass`, so a pass must be
  // closed and its results used only if that last check succeeds.
  read_pass_ = false;
  if (auto v = verify_folder(); !v) return v;
  read_pass_ = true;
  return {};
}

StoreResult<void> KeyStore::end_read_pass() const {
  read_pass_ = false;
  return verify_folder();
}

StoreResult<void> KeyStore::verify_folder() const {
  // Within a read pass the checks at its two ends stand for all those in between.
  if (read_pass_) return {};
  const uid_t me = geteuid();
  auto held = common::stat_fd(folder_.get());
  if (!held) return storage();
  auto parts = components(path_);
  if (!parts || parts->size() < 2) return storage();
  // For /home/u/app/automation/keys there are five parts, so the data depth is 3. Depths 0 to 2
  // follow the ancestor rule, 3 the data folder rule, and 4 and 5 must be private.
  const std::size_t data_depth = parts->size() - 2;
  for (std::size_t depth = 0; depth <= parts->size(); ++depth) {
    const std::string prefix = join(*parts, depth);
    struct stat st{};
    // `lstat` reports a symbolic link as a link, so a link anywhere in the path fails the
    // directory test.
    if (lstat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return storage();
    const bool ok = depth == data_depth ? data_folder_ok(st, me) : depth > data_depth ? private_dir_ok(st, me) : ancestor_ok(st, me);
    if (!ok) return storage();
    // The last folder must be the one held open. If it was moved away and another put in its
    // place, the path would pass every other test and still name the wrong folder.
    if (depth == parts->size() && (st.st_dev != held->st_dev || st.st_ino != held->st_ino)) return storage();
  }
  return {};
}

std::string KeyStore::entry_path(std::string_view name) const {
  // Going through the descriptor resolves the name inside the held folder, whatever has happened
  // to the path since. Such a path is good only in this process and only while the store keeps
  // that descriptor open.
  return "/proc/self/fd/" + std::to_string(folder_.get()) + "/" + std::string(name);
}

StoreResult<std::string> KeyStore::credential_path(std::string_view key_id) const {
  // The id becomes a file name, and a lower-case UUID can contain neither a slash nor a dot name.
  if (!is_lower_uuid(key_id)) return storage();
  if (auto v = verify_folder(); !v) return std::unexpected(v.error());
  return entry_path(std::string(key_id) + std::string(CREDENTIAL_SUFFIX));
}

StoreResult<std::string> KeyStore::result_path(std::string_view key_id) const {
  if (!is_lower_uuid(key_id)) return storage();
  if (auto v = verify_folder(); !v) return std::unexpected(v.error());
  return entry_path(std::string(key_id) + std::string(RESULT_SUFFIX));
}

// --- reading -----------------------------------------------------------------------------------

StoreResult<common::UniqueFd> KeyStore::open_checked(const std::string& path) {
  auto opened = open_checked_at(AT_FDCWD, path.c_str(), geteuid());
  if (!opened) return storage();
  return std::move(opened->file);
}

StoreResult<StoredFile> KeyStore::read_private_file(const std::string& path) const {
  // The folder is checked before the read and again after it, so a folder swapped during the read
  // is noticed. The returned file stays open, which lets callers ask for the link count of the
  // very file they read.
  if (auto v = verify_folder(); !v) return std::unexpected(v.error());
  const uid_t me = geteuid();
  auto opened = open_checked_at(AT_FDCWD, path.c_str(), me);
  if (!opened) return storage();
  auto out = read_open_file(std::move(*opened), me);
  if (!out) return storage();
  {
    // The name must still lead to the file just read.
    auto again = open_checked_at(AT_FDCWD, path.c_str(), me);
    if (!again) return storage();
    auto c = stamp_from(again->st);
    if (!c || *c != out->stamp) return storage();
  }
  if (auto v = verify_folder(); !v) return std::unexpected(v.error());
  return out;
}

StoreResult<void> KeyStore::check_content(StoredKind kind, std::string_view key_id, std::span<const std::uint8_t> bytes,
                                          const LoadedCredential* loaded) {
  if (kind == StoredKind::credential) {
    auto file = read_credential_file_bytes(bytes);
    if (!file || !file->is_valid(key_id)) return storage();
    return {};
  }
  // A result can be judged only against its credential, whose digest and terms it must match, so
  // without one it is refused.
  if (!loaded) return storage();
  if (auto result = read_credential_result(bytes, *loaded); !result) return std::unexpected(result.error());
  return {};
}

StoreResult<std::vector<std::string>> KeyStore::entry_names(bool skip_invalid_utf8) const {
  const std::string folder = "/proc/self/fd/" + std::to_string(folder_.get());
  int fd;
  do {
    // A fresh open is used because `fdopendir` takes over the descriptor and `closedir` closes it,
    // which must not happen to `folder_`. It also gives the listing its own read position.
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return storage();
  auto opened = common::stat_fd(fd);
  auto held = common::stat_fd(folder_.get());
  if (!opened || !held || opened->st_dev != held->st_dev || opened->st_ino != held->st_ino) {
    ::close(fd);
    return storage();
  }
  DIR* dir = fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return storage();
  }
  std::vector<std::string> names;
  std::size_t counted = 0;
  bool failed = false;
  while (true) {
    // `readdir` returns null both at the end and on an error, and only `errno` tells them apart.
    // It must be cleared before each call, or an old value would pass for a failure.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) {
      failed = errno != 0;
      break;
    }
    const std::string_view name = entry->d_name;
    // The folder's own entries are no files of the store.
    if (name == "." || name == "..") continue;
    // Names that are skipped below count as well, which bounds the work. A folder holding exactly
    // the maximum still passes.
    if (++counted > FOLDER_MAX_ENTRIES) {
      failed = true;
      break;
    }
    if (!common::is_valid_utf8(name)) {
      if (skip_invalid_utf8) continue;
      failed = true;
      break;
    }
    names.emplace_back(name);
  }
  closedir(dir);
  if (failed) return storage();
  return names;
}

StoreResult<StoredFile> KeyStore::reread_settled(const std::string& path, std::span<const std::uint8_t> expected_contents,
                                                 const FileStamp& expected) const {
  auto read = read_private_file(path);
  if (!read) return std::unexpected(read.error());
  auto links = link_count(read->file.get());
  if (!links || *links != 1) return storage();
  const FileStamp& s = read->stamp;
  // Every stamp field but the change time is compared: removing the temporary name has just
  // altered that one.
  if (s.device != expected.device || s.inode != expected.inode || s.size != expected.size ||
      s.mtime_s != expected.mtime_s || s.mtime_ns != expected.mtime_ns)
    return storage();
  if (!same_bytes(read->contents.span(), expected_contents)) return storage();
  return read;
}

StoreResult<PublishedFile> KeyStore::read_published(const std::string& path, StoredKind kind, std::string_view key_id,
                                                    const LoadedCredential* loaded) const {
  auto read = read_private_file(path);
  if (!read) return std::unexpected(read.error());
  // The contents are judged before any name is removed, so a file that breaks the rules is left as
  // it was found.
  if (auto c = check_content(kind, key_id, read->contents.span(), loaded); !c) return std::unexpected(c.error());
  auto links = link_count(read->file.get());
  if (!links) return storage();
  if (*links == 2) {
    // A publish linked this file and has not yet removed its temporary name: finish it.
    const FileStamp s = read->stamp;
    auto names = entry_names(true);
    if (!names) return std::unexpected(names.error());
    std::vector<std::string> candidates;
    for (const auto& name : *names) {
      auto temp = parse_publish_temp_name(name);
      if (!temp || temp->kind != kind || temp->key_id != key_id) continue;
      auto opened = open_checked(entry_path(name));
      if (!opened) {
        // The entry may have gone since the folder was listed, which is no error. One that still
        // exists but fails its check stops the read.
        auto exists = exists_at(folder_.get(), name);
        if (!exists || *exists == Exists::yes) return storage();
        continue;
      }
      auto t = stamp_of(opened->get());
      if (!t) return storage();
      if (t->device == s.device && t->inode == s.inode) candidates.push_back(name);
    }
    // Two links leave room for exactly one other name in this folder. Without a single match it is
    // unclear what the second link is, and the read fails without removing anything.
    if (candidates.size() != 1) return storage();
    const std::string& candidate = candidates.front();
    auto exists = exists_at(folder_.get(), candidate);
    if (!exists) return storage();
    // If the name has gone in the meantime, somebody else finished the publish and only the reread
    // below remains.
    if (*exists == Exists::yes) {
      auto temp = read_private_file(entry_path(candidate));
      if (!temp) return std::unexpected(temp.error());
      auto target = read_private_file(path);
      if (!target) return std::unexpected(target.error());
      auto temp_links = link_count(temp->file.get());
      auto target_links = link_count(target->file.get());
      if (!temp_links || *temp_links != 2 || !target_links || *target_links != 2) return storage();
      // Both names must show the stamp from the first read, change time included, so nothing has
      // touched the file since then.
      if (temp->stamp != s || target->stamp != s) return storage();
      if (!same_bytes(temp->contents.span(), read->contents.span()) ||
          !same_bytes(target->contents.span(), read->contents.span()))
        return storage();
      if (auto v = verify_folder(); !v) return std::unexpected(v.error());
      // A name that is already gone is as good as one removed here.
      if (unlinkat(folder_.get(), candidate.c_str(), 0) != 0 && errno != ENOENT) return storage();
    }
    auto settled = reread_settled(path, read->contents.span(), s);
    if (!settled) return std::unexpected(settled.error());
    // The unlink moved the change time, so the earlier stamp is out of date; the new read takes
    // its place for the comparisons below.
    read = std::move(settled);
  }
  // What a read settled, or may have found linked by a publish that never synced, is made
  // durable before anybody acts on it; a read-only pass acts on nothing.
  if (!read_pass_ || *links != 1) {
    // `links` still holds the count from before the settling, so a file settled just now is synced
    // even within a read pass. The file is synced before the folder.
    if (!common::fsync_retry(read->file.get())) return storage();
    if (auto d = sync_directory(*this); !d) return std::unexpected(d.error());
  }
  auto now_links = link_count(read->file.get());
  auto now = stamp_of(read->file.get());
  // By now the temporary name must be gone and the file unchanged since it was read; the reopening
  // below shows that the published name still leads to it.
  if (!now_links || *now_links != 1 || !now || *now != read->stamp) return storage();
  {
    auto again = open_checked(path);
    if (!again) return std::unexpected(again.error());
    auto c = stamp_of(again->get());
    if (!c || *c != read->stamp) return storage();
  }
  if (auto v = verify_folder(); !v) return std::unexpected(v.error());
  read->file.reset();
  return PublishedFile{std::move(read->contents), read->stamp};
}

// --- publishing --------------------------------------------------------------------------------

StoreResult<bool> KeyStore::publish(std::string_view key_id, StoredKind kind, std::span<const std::uint8_t> bytes,
                                    const LoadedCredential* loaded, common::RandomSource& random) const {
  // New contents must pass the same rules as contents read back, before anything is written to the
  // folder.
  if (auto c = check_content(kind, key_id, bytes, loaded); !c) return std::unexpected(c.error());
  if (bytes.size() > FILE_MAX_BYTES) return storage();
  auto target = kind == StoredKind::credential ? credential_path(key_id) : result_path(key_id);
  if (!target) return std::unexpected(target.error());
  auto nonce = random_uuid(random);
  if (!nonce) return std::unexpected(nonce.error());
  // The name has to fit what `parse_publish_temp_name` accepts, or an interrupted publish could
  // not be settled and `list_keys` would fail on the unknown name. The nonce keeps two publishes
  // of the same key apart.
  const std::string temp_name =
      std::string(TEMP_NAME_PREFIX) + std::string(kind_text(kind)) + "." + std::string(key_id) + "." + *nonce + ".tmp";
  const std::string temp_path = entry_path(temp_name);

  int fd;
  do {
    // With `O_EXCL` an existing file or link of this name makes the open fail, so the bytes go
    // only into a file created by this call.
    fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return storage();
  UniqueFd file(fd);
  auto created = common::stat_fd(file.get());
  if (!created) return storage();
  // A temporary that never became the published file holds the key text for nothing: it goes
  // again, but only while the name is still the file this call made.
  const auto drop_temporary = [&] {
    auto now = common::stat_at_nofollow(folder_.get(), temp_name);
    if (now && now->st_dev == created->st_dev && now->st_ino == created->st_ino && now->st_nlink == 1)
      unlinkat(folder_.get(), temp_name.c_str(), 0);
  };
  // The contents are synced before the file gets its final name. In the other order, a crash could
  // leave a published name that leads to missing or partial contents.
  if (!common::write_all(file.get(), bytes) || !common::fsync_retry(file.get()) || !fresh_file_ok(file.get())) {
    drop_temporary();
    return storage();
  }
  // Closing can still report a failed write, so it counts as part of writing.
  if (!file.close()) {
    drop_temporary();
    return storage();
  }
  FileStamp t;
  {
    auto opened = open_checked(temp_path);
    auto stamp = opened ? stamp_of(opened->get()) : StoreResult<FileStamp>(storage());
    if (!stamp) {
      drop_temporary();
      return storage();
    }
    t = *stamp;
  }
  if (auto v = verify_folder(); !v) {
    drop_temporary();
    return std::unexpected(v.error());
  }
  if (loaded) {
    // A result may be linked only while the credential it was made for is still the one on disk,
    // so this comes as late as possible before the link.
    if (auto current = check_credential_current(*this, *loaded); !current) {
      drop_temporary();
      return std::unexpected(current.error());
    }
  }
  // A hard link is used because it fails when the target exists, where a rename would replace it.
  // Of two publishers racing for one name, one links its file and the other gets `EEXIST`.
  if (linkat(AT_FDCWD, temp_path.c_str(), AT_FDCWD, target->c_str(), 0) != 0) {
    // Saved first, since the calls in `drop_temporary` may overwrite `errno`.
    const bool existed = errno == EEXIST;
    drop_temporary();
    // False means that the name was already taken; the file under it was neither changed nor
    // compared.
    if (existed) return false;
    return storage();
  }
  // Reading back also removes the temporary name and syncs the folder. From here on an error no
  // longer means that nothing was published: the final name exists, and a later read or open can
  // finish the settling.
  auto back = read_published(*target, kind, key_id, loaded);
  if (!back) return std::unexpected(back.error());
  // Only device and inode are compared with the temporary, as the link and the unlink have moved
  // the change time.
  if (back->stamp.device != t.device || back->stamp.inode != t.inode || !same_bytes(back->contents.span(), bytes))
    return storage();
  return true;
}

// At open: a temporary that is a second name of the published file it was linked to (a publish
// stopped between its link and its read-back) only doubles that file and goes. A temporary with
// one link may belong to a publish still under way in another process and stays.
void KeyStore::settle_published_temporaries() const {
  auto names = entry_names(true);
  // Failures are passed over in this method, because it only tidies up: `read_published` settles a
  // doubled file itself when it meets one.
  if (!names) return;
  for (const auto& name : *names) {
    auto temp = parse_publish_temp_name(name);
    if (!temp) continue;
    auto st = common::stat_at_nofollow(folder_.get(), name);
    if (!st || !S_ISREG(st->st_mode) || st->st_nlink != 2) continue;
    const std::string target =
        temp->key_id + std::string(temp->kind == StoredKind::credential ? CREDENTIAL_SUFFIX : RESULT_SUFFIX);
    auto target_st = common::stat_at_nofollow(folder_.get(), target);
    if (!target_st || !S_ISREG(target_st->st_mode) || target_st->st_dev != st->st_dev ||
        target_st->st_ino != st->st_ino)
      continue;
    unlinkat(folder_.get(), name.c_str(), 0);
  }
}

// --- credentials -------------------------------------------------------------------------------

StoreResult<CredentialResult> read_credential_result(std::span<const std::uint8_t> bytes, const LoadedCredential& loaded) {
  auto result = read_credential_result_bytes(bytes);
  if (!result || !loaded.bytes) return storage();
  if (result->schema != RESULT_SCHEMA) return storage();
  // The digest covers the credential file's bytes as read, so a credential that differs in a
  // single byte no longer matches its result.
  if (result->credential_file_sha256 != common::sha256_hex(loaded.bytes->span())) return storage();
  if (!check_record(loaded.terms(), result->key)) return storage();
  return std::move(*result);
}

StoreResult<std::optional<ResultFile>> KeyStore::read_result_file(const LoadedCredential& loaded) const {
  auto path = result_path(loaded.record.create.id);
  if (!path) return std::unexpected(path.error());
  struct stat st{};
  if (lstat(path->c_str(), &st) != 0) {
    // A missing result is a normal state and is returned as success with an empty value, not as an
    // error.
    if (errno == ENOENT) return std::optional<ResultFile>();
    return storage();
  }
  auto published = read_published(*path, StoredKind::result, loaded.record.create.id, &loaded);
  if (!published) return std::unexpected(published.error());
  auto result = read_credential_result(published->contents.span(), loaded);
  if (!result) return std::unexpected(result.error());
  return std::optional<ResultFile>(ResultFile{std::move(*result), std::move(published->contents), published->stamp});
}

StoreResult<LoadedCredential> read_credential_file(const KeyStore& store, std::string_view key_id) {
  auto path = store.credential_path(key_id);
  if (!path) return std::unexpected(path.error());
  auto published = store.read_published(*path, StoredKind::credential, key_id, nullptr);
  if (!published) return std::unexpected(published.error());
  auto record = read_credential_file_bytes(published->contents.span());
  if (!record || !record->is_valid(key_id)) return storage();
  LoadedCredential loaded{std::move(*record), std::move(published->contents), published->stamp, {}, {}, {}};
  auto result = store.read_result_file(loaded);
  if (!result) return std::unexpected(result.error());
  if (*result) keep_result(loaded, std::move((*result)->result), std::move((*result)->bytes), (*result)->stamp);
  // The result was read after the credential. Reading the credential once more and finding the
  // same stamp and bytes shows that both belong to one state of the store.
  auto again = store.read_private_file(*path);
  if (!again) return std::unexpected(again.error());
  again->file.reset();
  if (again->stamp != *loaded.stamp || !same_bytes(again->contents.span(), loaded.bytes->span())) return storage();
  return loaded;
}

StoreResult<void> check_credential_current(const KeyStore& store, const LoadedCredential& loaded) {
  auto fresh = read_credential_file(store, loaded.record.create.id);
  if (!fresh) return std::unexpected(fresh.error());
  // The whole stamp counts here, so even a credential replaced by a file with identical bytes is
  // no longer current.
  if (!loaded.stamp || *loaded.stamp != *fresh->stamp) return storage();
  if (loaded.bytes.has_value() != fresh->bytes.has_value()) return storage();
  if (loaded.bytes && !same_bytes(loaded.bytes->span(), fresh->bytes->span())) return storage();
  // Compared only if the caller had seen a result. One that has appeared since then does not fail
  // this check.
  if (loaded.result_bytes) {
    if (!fresh->result_bytes || !fresh->result_stamp || !loaded.result_stamp ||
        !same_bytes(loaded.result_bytes->span(), fresh->result_bytes->span()) ||
        *loaded.result_stamp != *fresh->result_stamp)
      return storage();
  }
  // The records are compared through their written form, which covers every field of the file, the
  // key text included.
  if (write_credential_file(loaded.record) != write_credential_file(fresh->record)) return storage();
  if (loaded.result_key && (!fresh->result_key || !loaded.result_key->same_terms(*fresh->result_key))) return storage();
  return {};
}

// --- listing -----------------------------------------------------------------------------------

StoreResult<std::vector<ListedKey>> KeyStore::list_keys() const {
  // Unlike the settling code, a listing does not skip names that are not valid UTF-8: one such
  // name makes it fail.
  auto names = entry_names(false);
  if (!names) return std::unexpected(names.error());
  // A folder holds each name once, so the ids of either kind come without repeats.
  std::vector<std::string> ids;
  std::vector<std::string> results;
  ids.reserve(names->size());
  for (auto& name : *names) {
    if (parse_publish_temp_name(name)) continue;
    const std::string_view n = name;
    // An id has 36 characters, so a credential name has 36 + 5 = 41 and a result name 36 + 17 =
    // 53.
    if (n.size() == 36 + CREDENTIAL_SUFFIX.size() && n.ends_with(CREDENTIAL_SUFFIX) &&
        is_lower_uuid(n.substr(0, 36))) {
      name.resize(36);
      ids.push_back(std::move(name));
    } else if (n.size() == 36 + RESULT_SUFFIX.size() && n.ends_with(RESULT_SUFFIX) && is_lower_uuid(n.substr(0, 36))) {
      name.resize(36);
      results.push_back(std::move(name));
    } else {
      // A name of no known form fails the whole listing and is not left out quietly.
      return storage();
    }
  }
  std::sort(ids.begin(), ids.end());
  std::sort(results.begin(), results.end());
  // A result is listed through its credential file, which must stand beside it (and is read with
  // it like every listed credential).
  std::vector<ListedKey> out;
  out.reserve(ids.size());
  auto result = results.begin();
  for (auto& id : ids) {
    // Both lists are sorted, so one step through them pairs them up. With ids a and c and results
    // b, the b is still waiting when c is reached and is smaller, so it has no credential and the
    // listing fails. With results c, a is listed without a result and c with one.
    if (result != results.end() && *result < id) return storage();
    const bool has_result = result != results.end() && *result == id;
    if (has_result) ++result;
    out.push_back(ListedKey{std::move(id), has_result});
  }
  // A result left over sorts after the last id and has no credential either.
  if (result != results.end()) return storage();
  if (auto v = verify_folder(); !v) return std::unexpected(v.error());
  return out;
}

StoreResult<std::vector<std::string>> KeyStore::list_key_ids() const {
  auto keys = list_keys();
  if (!keys) return std::unexpected(keys.error());
  std::vector<std::string> ids;
  ids.reserve(keys->size());
  for (auto& key : *keys) {
    if (key.has_result) {
      // Keys with a result are read in full and must pass, though only the id is returned. Keys
      // without one are listed unread.
      if (auto loaded = read_credential_file(*this, key.id); !loaded) return std::unexpected(loaded.error());
    }
    ids.push_back(std::move(key.id));
  }
  return ids;
}

StoreResult<LoadedCredential> KeyStore::read_listed(const ListedKey& key) const {
  if (!is_lower_uuid(key.id)) return storage();
  const std::string name = key.id + std::string(CREDENTIAL_SUFFIX);
  // Opens by name inside the held folder with the user id saved at opening, and leaves out the
  // folder checks, the reopening and the syncs of `read_credential_file`. A caller that needs the
  // folder verified has to do so around this call.
  auto opened = open_checked_at(folder_.get(), name.c_str(), euid_);
  if (!opened) return storage();
  nlink_t links = 0;
  auto credential = read_open_file(std::move(*opened), euid_, &links);
  if (!credential) return storage();
  // A second link is a publish stopped before it removed its temporary name: the full read
  // settles it.
  if (links != 1) return read_credential_file(*this, key.id);
  auto record = read_credential_file_bytes(credential->contents.span());
  if (!record || !record->is_valid(key.id)) return storage();
  LoadedCredential loaded{std::move(*record), std::move(credential->contents), credential->stamp, {}, {}, {}};
  // The listing decides: a result published after it is not looked for.
  if (!key.has_result) return loaded;

  const std::string result_name = key.id + std::string(RESULT_SUFFIX);
  int open_error = 0;
  auto result_opened = open_checked_at(folder_.get(), result_name.c_str(), euid_, &open_error);
  if (!result_opened) {
    // Gone since the folder was listed: no result, as for a result never written.
    if (open_error == ENOENT) return loaded;
    return storage();
  }
  auto result_file = read_open_file(std::move(*result_opened), euid_, &links);
  if (!result_file) return storage();
  // Here too a second link hands the key to the full read, which starts again from the credential,
  // and what was read so far is dropped.
  if (links != 1) return read_credential_file(*this, key.id);
  auto result = read_credential_result(result_file->contents.span(), loaded);
  if (!result) return std::unexpected(result.error());
  // The result was checked against the credential's bytes, which must not have changed since.
  auto now = stamp_of(credential->file.get());
  // The credential's descriptor was kept open for this. An equal stamp shows that the file did not
  // change while the result was read and matched.
  if (!now || *now != *loaded.stamp) return storage();
  keep_result(loaded, std::move(*result), std::move(result_file->contents), result_file->stamp);
  return loaded;
}

}  // namespace zelk::desktop::automation_keys
