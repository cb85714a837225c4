// The protected per-user runtime home: a home whose every path component was opened from "/"
// without following symbolic links and checked for owner and mode on the open descriptor, and
// the operations on it: bounded, checked reads of its fixed records, atomic replacement of a
// record, removal of the running-instance record only while it is this run's, the lock file, and
// where the default home lies. It also owns `RecordBytes` and `HeldLock`.
//
// It must not resolve a path twice between a check and a use (everything after the walk works
// relative to the held descriptors), must not create anything but the home, its creatable
// parents and "local" during set-up, and must not delete any record except the running-instance
// record. What the records contain is the business of their readers; this module sees bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/io_error.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/random.hpp"

namespace zelk::bridge::protected_files {

using common::UniqueFd;

// The fixed records of a home; the value is the record's stable index.
enum class RecordKind : std::uint8_t {
  Runtime = 0,          // "runtime.json", in "local"
  RuntimeInstance = 1,  // "runtime-instance.json", in "local"
  AuthPending = 2,      // "auth-pending.json", in "cloud"
  Session = 3,          // "session.json", in "cloud"
  DeviceKeys = 4,       // "keys.json", in "device"
  DaemonToken = 5,      // "zelkd.token", in the home itself
  DaemonPid = 6,        // "zelkd.pid", in the home itself
};

inline constexpr std::size_t kRecordBound = 16384;         // 16 KiB
inline constexpr std::size_t kLargeRecordBound = 1048576;  // 1 MiB: the sign-in journal and the session

std::string_view record_file_name(RecordKind kind) noexcept;
// 1 MiB for the sign-in journal and the session, 16 KiB for every other record.
std::size_t record_bound(RecordKind kind) noexcept;

// The common refusal of everything that is not private enough.
IoError unprotected();

// Owned bytes of one record, overwritten with zeros when released. The size bound is that of the
// record kind they are made for.
class RecordBytes {
 public:
  // 1 to record_bound(kind) bytes, else InvalidInput "runtime record must contain at most 16 KiB"
  // (or "... at most 1 MiB" for the large kinds; an empty buffer gets the same message).
  static IoResult<RecordBytes> make(RecordKind kind, std::span<const std::uint8_t> bytes);
  static IoResult<RecordBytes> make(RecordKind kind, std::string_view bytes);

  RecordBytes(RecordBytes&& other) noexcept;
  RecordBytes& operator=(RecordBytes&& other) noexcept;
  RecordBytes(const RecordBytes&) = delete;
  RecordBytes& operator=(const RecordBytes&) = delete;
  ~RecordBytes();

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  friend class ProtectedHome;
  explicit RecordBytes(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
  void wipe() noexcept;

  std::vector<std::uint8_t> bytes_;
};

// Path functions.

// The parts of a path between "/" separators, the way a path is taken apart into components:
// empty parts vanish (so "//" and a trailing "/" only show when the path is rebuilt) and so does
// ".", while ".." stays (and is flagged).
struct Components {
  bool absolute = false;
  std::vector<std::string_view> names;
  bool has_parent_ref = false;
};
Components components(std::string_view path);

// The path rebuilt from "/" and its normal names; InvalidInput "runtime path must be absolute",
// "runtime path is not clean" (a "." or ".." component) or "runtime path is not canonical"
// (rebuilding changes it: a doubled or trailing "/", an inner ".").
IoResult<std::string> clean_absolute(std::string_view path);
// The component as a C string; InvalidInput "NUL in path" when it holds a NUL byte.
IoResult<std::string> c_name(std::string_view component);
// A directory below `parent`, read-only, close-on-exec, never through a symbolic link.
IoResult<UniqueFd> open_dir(int parent, std::string_view name);
// "/" itself, the start of every walk.
IoResult<UniqueFd> open_root();
// Relaxed: a directory owned by root or the effective user, writable by neither group nor others.
// Strict: a directory owned by the effective user with permission bits exactly 0700.
IoResult<void> validate_dir(int fd, bool strict);
// The effective user's home directory from the password database, cleaned.
IoResult<std::string> account_home();
// $XDG_DATA_HOME/zelk (an empty value is refused), else <account home>/.local/share/zelk.
IoResult<std::string> default_registry_home();

// The loose check of a running-instance record: only "schema" and "generation" are read (every
// other member is skipped but must be well formed). InvalidData carrying the reader's error for
// malformed JSON, InvalidData "unexpected runtime-instance schema" for another schema.
IoResult<bool> instance_generation_matches(std::span<const std::uint8_t> record, std::string_view generation);

// The file steps of a record replacement after its temporary was created. The base class does the
// real thing; tests override a step to make it fail.
class RecordFileOps {
 public:
  virtual ~RecordFileOps() = default;
  virtual IoResult<void> write(int fd, std::span<const std::uint8_t> bytes);
  virtual IoResult<void> sync(int fd);
  // renameat within one directory.
  virtual IoResult<void> rename(int dirfd, const std::string& from, const std::string& to);
  virtual IoResult<void> sync_dir(int dirfd);
};
RecordFileOps& real_record_file_ops();

// The subfolder a home is opened with; records are looked up there.
enum class HomeFolder : std::uint8_t { Home, Local, Cloud, Device };
std::string_view folder_name(HomeFolder folder) noexcept;  // "", "local", "cloud", "device"

class ProtectedHome {
 public:
  // Opens an existing home and the existing subfolder; creates nothing. InvalidInput "unclean
  // home path" for "/" itself; ancestors must pass the relaxed check, the home and the folder the
  // strict one; a symbolic link or a missing component is the operating system's error.
  static IoResult<ProtectedHome> open_named(std::string_view path, HomeFolder folder);
  // Set-up: creates the home and "local" (and the creatable parents ".local" and ".local/share"
  // of the account home) with mode 0700 where missing, makes the home and "local" private, and
  // returns the home opened at "local". Refusals on the way down are runtime.home_unprotected with
  // the reason home_not_private or parent_not_private.
  static IoResult<ProtectedHome> open_or_create_setup(std::string_view path);
  // The same with the account home given (absent: no parents may be created).
  static IoResult<ProtectedHome> open_or_create_setup(std::string_view path, const std::optional<std::string>& account_home);

  ProtectedHome(ProtectedHome&&) noexcept = default;
  ProtectedHome& operator=(ProtectedHome&&) noexcept = default;

  const std::string& path() const noexcept { return path_; }
  int home_fd() const noexcept { return home_.get(); }
  int directory_fd() const noexcept { return directory_.get(); }

  // Nothing when the record does not exist. The file must be a regular file of mode 0600 owned
  // by the effective user with one link; InvalidData "runtime record exceeds 16 KiB" (or "1 MiB")
  // above the kind's bound, InvalidData "runtime record is empty" for an empty one.
  IoResult<std::optional<RecordBytes>> read_record(RecordKind kind) const;

  // Atomic replacement: a fresh temporary beside the record, written, synced, checked and renamed
  // over it, then the folder synced. A failure before the rename leaves the old record and no
  // temporary; a failure of the final folder sync is reported with the new record in place.
  IoResult<void> replace_record(RecordKind kind, const RecordBytes& bytes) const;
  IoResult<void> replace_record(RecordKind kind, std::span<const std::uint8_t> bytes) const;
  IoResult<void> replace_record(RecordKind kind, std::span<const std::uint8_t> bytes, RecordFileOps& ops,
                                common::RandomSource& random) const;

  // Removes "runtime-instance.json" only when it carries `generation`; true when it did.
  IoResult<bool> remove_owned_instance(std::string_view generation) const;

  // "runtime.lock", created when missing; not locked.
  IoResult<UniqueFd> open_lock() const;
  // The existing "runtime.lock" (NotFound when missing).
  IoResult<UniqueFd> open_existing_lock() const;

  // The home walked again from "/" by its path is still the directory held open.
  IoResult<void> assert_legacy_root() const;

 private:
  // From the walked chain "/" … home: its last descriptor is the home, the others its ancestors.
  ProtectedHome(std::string_view path, std::vector<UniqueFd> chain);

  std::string path_;
  std::vector<UniqueFd> ancestors_;
  UniqueFd home_;
  UniqueFd directory_;
};

// An exclusive advisory lock held on an open file until this value is dropped.
class HeldLock {
 public:
  // flock(LOCK_EX | LOCK_NB): fails at once (WouldBlock) when another open file description holds
  // the lock, and then closes the file.
  static IoResult<HeldLock> acquire(UniqueFd file);
  int fd() const noexcept { return file_.get(); }

 private:
  explicit HeldLock(UniqueFd file) noexcept : file_(std::move(file)) {}
  UniqueFd file_;
};

}  // namespace zelk::bridge::protected_files
