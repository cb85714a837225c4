/*
 * Opens an install tree name by name and keeps a descriptor and a stamp for each directory and
 * file it opened, so that later checks can tell whether the names still lead to the same things.
 * The chain from "/" down to the install root comes first, and directories and members are added
 * below it. The locator and namespace checks look names up again and compare fresh stamps with the
 * recorded ones, which they never update. The namespace check takes what has been opened as the
 * full expected contents, so the whole tree must be opened before it runs.
 */
#include "core/payload/protected_payload.hpp"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home/protected_home.hpp"
#include "core/payload/side_by_side.hpp"

namespace zelk::bridge::protected_files {

namespace {

IoResult<struct stat> fstat_fd(int fd) {
  auto st = common::stat_fd(fd);
  if (!st) return fail(IoError::from_code(st.error()));
  return *st;
}

bool owner_ok(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Times and link count are part of the stamp, so an entry added to or removed from the directory
// makes a full comparison fail; same_place leaves these fields out.
PayloadDirStamp dir_stamp_of(const struct stat& st) {
  return PayloadDirStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                         static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::uint64_t>(st.st_nlink), st.st_uid, st.st_mode};
}

bool file_ok(const struct stat& st) {
  // The mask 07022 joins setuid, setgid and sticky (07000) with write for group and others (022).
  // 0755 passes, while 0775 leaves 020 and 04755 leaves 04000, so both fail.
  return S_ISREG(st.st_mode) && owner_ok(st) && st.st_nlink == 1 && (st.st_mode & 07022) == 0;
}

PayloadFileStamp file_stamp_of(const struct stat& st) {
  // Callers pass a stat that file_ok has accepted, so masking with 0755 loses nothing: the other
  // permission bits are known to be zero.
  return PayloadFileStamp{st.st_mtim.tv_sec,
                          st.st_mtim.tv_nsec,
                          st.st_ctim.tv_sec,
                          st.st_ctim.tv_nsec,
                          static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size),
                          st.st_uid,
                          static_cast<std::uint16_t>(st.st_mode & 0755)};
}

// Device, inode, owner and mode: what a re-walk of the chain compares (times and link counts of
// the levels above the root change with unrelated activity).
bool same_place(const PayloadDirStamp& a, const PayloadDirStamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.uid == b.uid && a.mode == b.mode;
}

// The names of a directory reached through the process's own descriptor link (the entries "."
// and ".." left out), after checking that the link leads to the directory whose stamp was taken.
IoResult<std::set<std::string>> list_held(int fd, const PayloadDirStamp& stamp) {
  // Opening the link gives a new directory stream with its own position, so a listing starts at
  // the first entry and does not move the held descriptor.
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  struct stat st {};
  if (::stat(link.c_str(), &st) != 0) return fail(IoError::last_os());
  if (static_cast<std::uint64_t>(st.st_dev) != stamp.dev || static_cast<std::uint64_t>(st.st_ino) != stamp.ino)
    return fail(unprotected());
  DIR* dir = ::opendir(link.c_str());
  if (dir == nullptr) return fail(IoError::last_os());
  std::set<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared before each call and saved before closedir can overwrite it.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return fail(IoError::os(err));
      return names;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace(name);
  }
}

// The stamp of the entry `name` of a directory, the entry itself and not what a link names: only
// a regular file passes, as for an opened member.
IoResult<PayloadFileStamp> named_file_stamp(int dir, std::string_view name) {
  auto c = c_name(name);
  if (!c) return fail(c.error());
  struct stat st {};
  if (::fstatat(dir, c->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(IoError::last_os());
  if (!file_ok(st)) return fail(unprotected());
  return file_stamp_of(st);
}

}  // namespace

IoResult<PayloadDirStamp> payload_dir_stamp(int fd) {
  auto first = fstat_fd(fd);
  if (!first) return fail(first.error());
  if (!S_ISDIR(first->st_mode) || !owner_ok(*first) || (first->st_mode & 022) != 0) return fail(unprotected());
  auto second = fstat_fd(fd);
  if (!second) return fail(second.error());
  // Special bits are refused for directories as well: 02755 passes the write mask above but leaves
  // 02000 here.
  if ((second->st_mode & 07000) != 0) return fail(unprotected());
  return dir_stamp_of(*second);
}

IoResult<PayloadFileStamp> payload_file_stamp(int fd) {
  auto st = fstat_fd(fd);
  if (!st) return fail(st.error());
  if (!file_ok(*st)) return fail(unprotected());
  return file_stamp_of(*st);
}

IoResult<UniqueFd> open_payload_file(int dir, std::string_view name) {
  auto c = c_name(name);
  if (!c) return fail(c.error());
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer. The file type is not
  // judged here; callers take payload_file_stamp of the descriptor, which accepts regular files
  // only.
  auto fd = common::open_at(dir, *c, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(IoError::from_code(fd.error()));
  return std::move(*fd);
}

// Splits a relative path into parent and name: "lib/a/x" gives "lib/a" and "x", and "x" gives an
// empty parent, which stands for the install root. Each part is checked, so "/x", "x/" and "a//b"
// fail on an empty part and "a/../b" fails on "..", and no accepted path can climb out of the
// root.
IoResult<std::pair<std::string, std::string>> split_payload_path(std::string_view path) {
  if (path.empty()) return fail(unprotected());
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return fail(unprotected());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto last = path.rfind('/');
  if (last == std::string_view::npos) return std::pair{std::string(), std::string(path)};
  return std::pair{std::string(path.substr(0, last)), std::string(path.substr(last + 1))};
}

// Reports one name, missing ones first. With actual {a, c} and expected {a, b} the result is
// Missing b, and c is not mentioned; equal sets give nullopt.
std::optional<NamespaceDifference> NamespaceDifference::between(const std::set<std::string>& actual,
                                                                const std::set<std::string>& expected) {
  for (const auto& name : expected)
    if (!actual.contains(name)) return NamespaceDifference{Kind::Missing, name};
  for (const auto& name : actual)
    if (!expected.contains(name)) return NamespaceDifference{Kind::Unexpected, name};
  return std::nullopt;
}

IoResult<ProtectedPayload> ProtectedPayload::open(std::string_view root) {
  // Only the exact, rebuilt form of an absolute path below "/" names an install root.
  auto cleaned = clean_absolute(root);
  if (!cleaned || *cleaned == "/") return fail(unprotected());

  ProtectedPayload payload;
  payload.root_path_ = std::string(root);
  auto top = open_root();
  if (!top) return fail(top.error());
  auto top_stamp = payload_dir_stamp(top->get());
  if (!top_stamp) return fail(top_stamp.error());
  payload.chain_.push_back(OpenDir{std::move(*top), *top_stamp});

  // Starts after the leading slash. "/opt/app" gives the names opt and app, so the chain ends with
  // three entries and root_names_ with two: chain_[i + 1] belongs to root_names_[i], which
  // rewalk_chain relies on. The last name sets start to 9, past the size of 8, and ends the loop.
  std::size_t start = 1;
  while (start <= root.size()) {
    auto slash = root.find('/', start);
    if (slash == std::string_view::npos) slash = root.size();
    std::string_view name = root.substr(start, slash - start);
    start = slash + 1;
    // Each name is opened relative to the level just stamped, so a rename higher up cannot
    // redirect the walk halfway.
    auto fd = open_dir(payload.chain_.back().fd.get(), name);
    if (!fd) return fail(fd.error());
    auto stamp = payload_dir_stamp(fd->get());
    if (!stamp) return fail(stamp.error());
    payload.chain_.push_back(OpenDir{std::move(*fd), *stamp});
    payload.root_names_.emplace_back(name);
  }
  return payload;
}

// Looks up a directory that is already open and opens nothing itself. The returned descriptor is
// borrowed: the payload keeps it, and the caller must not close it.
IoResult<int> ProtectedPayload::directory(std::string_view path) const {
  if (path.empty()) return chain_.back().fd.get();
  auto it = directories_.find(std::string(path));
  if (it == directories_.end()) return fail(unprotected());
  return it->second.fd.get();
}

// Opens the levels of a path that are not held yet: "a/b/c" goes through "a", "a/b" and "a/b/c". A
// level already held keeps its first descriptor and stamp. If a level fails, the ones opened
// before it stay recorded, and the namespace check will expect them.
IoResult<void> ProtectedPayload::open_directory(std::string_view path) {
  if (auto s = split_payload_path(path); !s) return fail(s.error());
  std::size_t start = 0;
  int parent = chain_.back().fd.get();
  while (true) {
    auto slash = path.find('/', start);
    // At the last level slash is npos, so the prefix becomes the whole path.
    std::string prefix(path.substr(0, slash));
    std::string_view name = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto it = directories_.find(prefix);
    if (it == directories_.end()) {
      auto fd = open_dir(parent, name);
      if (!fd) return fail(fd.error());
      auto stamp = payload_dir_stamp(fd->get());
      if (!stamp) return fail(stamp.error());
      it = directories_.emplace(prefix, OpenDir{std::move(*fd), *stamp}).first;
    }
    parent = it->second.fd.get();
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

IoResult<void> ProtectedPayload::open_member(std::string_view path) {
  auto split = split_payload_path(path);
  if (!split) return fail(split.error());
  // A path already held succeeds without a new look at the file, so its first stamp stays in
  // force.
  if (members_.contains(std::string(path))) return {};
  // The parents are opened first because open_loose_member only looks its directory up and fails
  // when it is not held.
  if (const auto& parent = split->first; !parent.empty()) {
    if (auto d = open_directory(parent); !d) return fail(d.error());
  }
  auto member = open_loose_member(path);
  if (!member) return fail(member.error());
  adopt_member(path, std::move(*member));
  return {};
}

// Opens and stamps a file without recording it, so the payload is unchanged until adopt_member is
// called. The stamp is taken from the opened descriptor and therefore describes the returned file
// even if the name is replaced in the meantime.
IoResult<LooseMember> ProtectedPayload::open_loose_member(std::string_view path) const {
  auto split = split_payload_path(path);
  if (!split) return fail(split.error());
  const auto& [parent, name] = *split;
  auto dir = directory(parent);
  if (!dir) return fail(dir.error());
  auto fd = open_payload_file(*dir, name);
  if (!fd) return fail(fd.error());
  auto stamp = payload_file_stamp(fd->get());
  if (!stamp) return fail(stamp.error());
  return LooseMember{std::move(*fd), *stamp};
}

void ProtectedPayload::adopt_member(std::string_view path, LooseMember member) {
  // try_emplace keeps an existing entry: for a duplicate path the first descriptor and stamp stay,
  // and the new member is dropped.
  members_.try_emplace(std::string(path), OpenFile{std::move(member.fd), member.stamp});
}

IoResult<int> ProtectedPayload::member(std::string_view path) const {
  auto it = members_.find(std::string(path));
  if (it == members_.end()) return fail(unprotected());
  return it->second.fd.get();
}

// Gives the stamp from the time the member was opened, while file_stamp below asks the held
// descriptor again and so shows changes made since.
IoResult<PayloadFileStamp> ProtectedPayload::recorded_stamp(std::string_view path) const {
  auto it = members_.find(std::string(path));
  if (it == members_.end()) return fail(unprotected());
  return it->second.stamp;
}

IoResult<PayloadFileStamp> ProtectedPayload::file_stamp(std::string_view path) const {
  auto fd = member(path);
  if (!fd) return fail(fd.error());
  auto stamp = payload_file_stamp(*fd);
  // The cause is not passed on: a failed stat and a file that no longer meets the rules both come
  // out as the same refusal.
  if (!stamp) return fail(unprotected());
  return *stamp;
}

IoResult<FileId> ProtectedPayload::file_id(std::string_view path) const {
  auto fd = member(path);
  if (!fd) return fail(fd.error());
  auto st = common::stat_fd(*fd);
  // An inode number of 0 is not accepted as an identity, and a file whose owner, mode or link
  // count no longer passes gets no id either.
  if (!st || !file_ok(*st) || st->st_ino == 0) return fail(unprotected());
  return FileId{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
}

// Walks from "/" to the install root again by the recorded names and returns the fresh root
// descriptor, which the caller then owns. Each fresh level is compared with the chain. check_held
// also stamps the held descriptor of each level, and root_exact demands a full match, times and
// link count included, at the last level only.
IoResult<UniqueFd> ProtectedPayload::rewalk_chain(bool check_held, bool root_exact) const {
  auto level_ok = [&](std::size_t i, int fresh_fd) -> IoResult<void> {
    auto fresh = payload_dir_stamp(fresh_fd);
    if (!fresh) return fail(fresh.error());
    const auto& held = chain_[i].stamp;
    // For "/opt/app" the chain has three entries, so level 2 is the root.
    bool is_root = i + 1 == chain_.size();
    if (root_exact && is_root ? !(*fresh == held) : !same_place(*fresh, held)) return fail(unprotected());
    if (check_held) {
      auto again = payload_dir_stamp(chain_[i].fd.get());
      if (!again) return fail(again.error());
      if (!same_place(*again, held)) return fail(unprotected());
    }
    return {};
  };

  auto current = open_root();
  if (!current) return fail(current.error());
  if (auto ok = level_ok(0, current->get()); !ok) return fail(ok.error());
  for (std::size_t i = 0; i < root_names_.size(); ++i) {
    auto next = open_dir(current->get(), root_names_[i]);
    if (!next) return fail(next.error());
    if (auto ok = level_ok(i + 1, next->get()); !ok) return fail(ok.error());
    current = std::move(next);
  }
  return std::move(*current);
}

// Checks that a directory's path still leads to the directory held for it. The chain is opened
// anew and compared by place, then the path is walked below the fresh root, where each level must
// match its recorded stamp in full, both as found by name and through the held descriptor. A
// prefix that was never opened is refused.
IoResult<void> ProtectedPayload::assert_directory_locator(std::string_view path) const {
  if (auto s = split_payload_path(path); !s) return fail(s.error());
  auto fresh = open(root_path_);
  if (!fresh) return fail(fresh.error());
  // The loop below uses one index for both chains, so their lengths must agree first.
  if (fresh->chain_.size() != chain_.size()) return fail(unprotected());
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    auto again = payload_dir_stamp(chain_[i].fd.get());
    if (!again) return fail(again.error());
    if (!same_place(*again, chain_[i].stamp) || !same_place(fresh->chain_[i].stamp, chain_[i].stamp))
      return fail(unprotected());
  }

  // The walk replaces current at each level, so it starts from a duplicate and leaves the fresh
  // chain's own root descriptor in place.
  int copy = ::fcntl(fresh->chain_.back().fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(IoError::last_os());
  UniqueFd current(copy);
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    std::string prefix(path.substr(0, slash));
    std::string_view name = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto it = directories_.find(prefix);
    if (it == directories_.end()) return fail(unprotected());
    auto next = open_dir(current.get(), name);
    if (!next) return fail(next.error());
    auto now = payload_dir_stamp(next->get());
    if (!now) return fail(now.error());
    auto held = payload_dir_stamp(it->second.fd.get());
    if (!held) return fail(held.error());
    // The fresh stamp shows a name that now leads elsewhere; the held one shows a change to the
    // directory that was opened first.
    if (!(*now == it->second.stamp) || !(*held == it->second.stamp)) return fail(unprotected());
    current = std::move(*next);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

// Checks a member that lies directly in the install root, so a name with a slash is refused. The
// chain is compared by place only, which lets unrelated entries in the root come and go, but the
// file must match its recorded stamp in full, both as opened by name and through the held
// descriptor.
IoResult<void> ProtectedPayload::assert_image_locator(std::string_view name) const {
  if (name.find('/') != std::string_view::npos) return fail(unprotected());
  auto root = rewalk_chain(true, false);
  if (!root) return fail(root.error());
  auto fresh = open_payload_file(root->get(), name);
  if (!fresh) return fail(fresh.error());
  auto it = members_.find(std::string(name));
  if (it == members_.end()) return fail(unprotected());
  auto now = payload_file_stamp(fresh->get());
  if (!now) return fail(unprotected());
  auto held = payload_file_stamp(it->second.fd.get());
  if (!held) return fail(unprotected());
  if (!(*now == it->second.stamp) || !(*held == it->second.stamp)) return fail(unprotected());
  return {};
}

IoResult<void> ProtectedPayload::namespace_walk(std::optional<NamespaceDifference>* difference,
                                               unsigned threads) const {
  // The root must match in full here, because adding or removing an entry changes its times. The
  // held root descriptor is not compared at this point; its listing below does that.
  if (auto root = rewalk_chain(false, true); !root) return fail(root.error());

  std::map<std::string, std::set<std::string>> expected;
  // The root and each opened directory get an entry before names are added, so an empty directory
  // is listed too and a stray name in it is found. Directory "lib" with member "lib/a" gives ""
  // the set {lib} and "lib" the set {a}.
  expected[""];
  for (const auto& [path, _] : directories_) expected[path];
  auto add = [&](const std::string& path) -> IoResult<void> {
    auto split = split_payload_path(path);
    if (!split) return fail(split.error());
    expected[split->first].insert(split->second);
    return {};
  };
  for (const auto& [path, _] : directories_)
    if (auto a = add(path); !a) return a;
  for (const auto& [path, _] : members_)
    if (auto a = add(path); !a) return a;

  // The checks, in the order they are judged: every listing, every directory opened again by
  // name, every member stamped by name. None changes anything, so on several threads they all run
  // side by side and the first failure in this order is the one reported, as one by one.
  std::vector<std::pair<const OpenDir*, const std::set<std::string>*>> listings;
  listings.reserve(expected.size());
  for (const auto& [path, names] : expected) {
    const OpenDir* held = path.empty() ? &chain_.back() : nullptr;
    if (!held) {
      auto it = directories_.find(path);
      if (it == directories_.end()) return fail(unprotected());
      held = &it->second;
    }
    // These pointers lead into expected and into the held maps, so none of them may be changed
    // until the checks have ended.
    listings.emplace_back(held, &names);
  }
  std::vector<std::pair<const std::string*, const OpenDir*>> dirs;
  dirs.reserve(directories_.size());
  for (const auto& [path, held] : directories_) dirs.emplace_back(&path, &held);
  std::vector<std::pair<const std::string*, const OpenFile*>> files;
  files.reserve(members_.size());
  for (const auto& [path, held] : members_) files.emplace_back(&path, &held);

  // There is one slot for each listing, so checks on different threads write to different elements
  // and need no lock.
  std::vector<std::optional<NamespaceDifference>> differences(listings.size());
  auto list = [&](std::size_t i) -> IoResult<void> {
    const auto& [held, names] = listings[i];
    // Stamped before and after the names are read, so that an entry added or removed during the
    // listing shows as a changed directory.
    auto before = payload_dir_stamp(held->fd.get());
    if (!before) return fail(before.error());
    if (!(*before == held->stamp)) return fail(unprotected());
    auto listed = list_held(held->fd.get(), *before);
    if (!listed) return fail(listed.error());
    if (*listed != *names) {
      differences[i] = NamespaceDifference::between(*listed, *names);
      return fail(unprotected());
    }
    auto after = payload_dir_stamp(held->fd.get());
    if (!after) return fail(after.error());
    if (!(*after == held->stamp)) return fail(unprotected());
    return {};
  };
  auto reopen = [&](std::size_t i) -> IoResult<void> {
    const auto& [path, held] = dirs[i];
    auto split = split_payload_path(*path);
    if (!split) return fail(split.error());
    auto parent = directory(split->first);
    if (!parent) return fail(parent.error());
    // The name is looked up again in the held parent. If the directory was moved away and another
    // put in its place, the fresh stamp has another inode while the held descriptor still shows
    // the old one.
    auto fresh = open_dir(*parent, split->second);
    if (!fresh) return fail(fresh.error());
    auto now = payload_dir_stamp(fresh->get());
    if (!now) return fail(now.error());
    auto again = payload_dir_stamp(held->fd.get());
    if (!again) return fail(again.error());
    if (!(*now == held->stamp) || !(*again == held->stamp)) return fail(unprotected());
    return {};
  };
  auto restamp = [&](std::size_t i) -> IoResult<void> {
    const auto& [path, held] = files[i];
    auto split = split_payload_path(*path);
    if (!split) return fail(split.error());
    auto parent = directory(split->first);
    if (!parent) return fail(parent.error());
    // The name is looked up afresh without following a link; its stamp is taken by name rather
    // than through a second descriptor, which a tree of thousands of files would open and close
    // one by one for nothing. A stamp equal to the recorded one names the recorded device and
    // inode, which is the file the held descriptor keeps open (an inode in use is never reused),
    // so it is that descriptor's stamp as well.
    auto now = named_file_stamp(*parent, split->second);
    if (!now) return fail(now.error());
    if (!(*now == held->stamp)) return fail(unprotected());
    return {};
  };
  const std::size_t total = listings.size() + dirs.size() + files.size();
  // One index runs over the three groups in turn. With 3 listings, 2 directories and 4 files,
  // index 4 becomes 1 and reopens dirs[1], while index 7 becomes 4 and then 2 and stamps files[2].
  const auto check = [&](std::size_t i) {
    if (i < listings.size()) return list(i);
    i -= listings.size();
    if (i < dirs.size()) return reopen(i);
    return restamp(i - dirs.size());
  };
  // Entries start as successes. The serial loop leaves those after its first failure untouched,
  // which does no harm because the scan below stops at that failure.
  std::vector<IoResult<void>> results(total);
  // A thread count of 0 or 1 takes the serial path, which stops at the first failure; otherwise
  // each check stores its result under its own index, so the order in which the checks finish does
  // not matter.
  if (threads > 1) {
    run_side_by_side(total, threads, 16, [&](std::size_t i) { results[i] = check(i); });
  } else {
    for (std::size_t i = 0; i < total; ++i) {
      if (!(results[i] = check(i))) break;
    }
  }
  for (std::size_t i = 0; i < total; ++i) {
    if (results[i]) continue;
    // Only a listing that differed names a difference.
    if (difference && i < listings.size()) *difference = std::move(differences[i]);
    return std::move(results[i]);
  }
  return {};
}

// Runs the walk and passes on the differing name along with the error. The name is absent when
// something other than a listing's names failed, such as a changed stamp or a system error.
std::expected<void, NamespaceFailure> ProtectedPayload::assert_namespace_naming(unsigned threads) const {
  std::optional<NamespaceDifference> difference;
  if (auto r = namespace_walk(&difference, threads); !r)
    return std::unexpected(NamespaceFailure{std::move(r.error()), std::move(difference)});
  return {};
}

}  // namespace zelk::bridge::protected_files
