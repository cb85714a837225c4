// The protected install tree: an install root walked from "/" without following symbolic links,
// with the directories and files (members) opened below it kept open and stamped, so that what a
// verifier hashed is what it later uses. It owns the stamps of directories and files, the
// re-proofs of a directory path and of the running image's path, and the namespace walk that
// proves the tree holds exactly the opened names. It must not hash, repair or retry anything, and
// never resolves a member by path once it is open: later checks compare fresh stamps of held
// descriptors with freshly opened ones.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/io_error.hpp"
#include "zelk/common/files.hpp"

namespace zelk::bridge::protected_files {

using common::UniqueFd;

// A directory's identity and state; equal only when every field is.
struct PayloadDirStamp {
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;  // the whole mode word, file type included
  bool operator==(const PayloadDirStamp&) const = default;
};

// A regular file's identity and state; equal only when every field is.
struct PayloadFileStamp {
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::optional<std::uint16_t> permissions;  // mode & 0755
  bool operator==(const PayloadFileStamp&) const = default;
};

struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// A directory owned by root or the effective user, not writable by group or others, without
// set-user-id, set-group-id or sticky bit; else "unprotected runtime path".
IoResult<PayloadDirStamp> payload_dir_stamp(int fd);
// A regular file with one link, owned by root or the effective user, mode & 07022 == 0.
IoResult<PayloadFileStamp> payload_file_stamp(int fd);
// Read-only, no link following, non-blocking (a FIFO in a member's place cannot hang the open).
IoResult<UniqueFd> open_payload_file(int dir, std::string_view name);
// (parent, name) of a relative payload path: not empty, no empty, "." or ".." part.
IoResult<std::pair<std::string, std::string>> split_payload_path(std::string_view path);

// The first difference between the names of one directory and the names expected there.
struct NamespaceDifference {
  enum class Kind { Missing, Unexpected };
  Kind kind = Kind::Missing;
  std::string name;  // the entry's own bytes

  // The smallest expected name that is absent, else the smallest present name not expected.
  static std::optional<NamespaceDifference> between(const std::set<std::string>& actual,
                                                    const std::set<std::string>& expected);
  bool operator==(const NamespaceDifference&) const = default;
};

// A failed namespace walk, with the difference when the failure was a listing that differs.
struct NamespaceFailure {
  IoError error;
  std::optional<NamespaceDifference> difference;
};

// A member file opened and stamped but not yet recorded in its payload (see
// `ProtectedPayload::open_loose_member`).
struct LooseMember {
  UniqueFd fd;
  PayloadFileStamp stamp;
};

class ProtectedPayload {
 public:
  // The root must be absolute, clean, and below "/"; every level a stamped directory.
  static IoResult<ProtectedPayload> open(std::string_view root);

  ProtectedPayload(ProtectedPayload&&) noexcept = default;
  ProtectedPayload& operator=(ProtectedPayload&&) noexcept = default;

  const std::string& root_path() const noexcept { return root_path_; }

  // Opens and stamps each level of a relative directory path not open yet.
  IoResult<void> open_directory(std::string_view path);
  // Opens the file and the directories above it; a member already open is left as it is.
  IoResult<void> open_member(std::string_view path);

  // Opens and stamps the file as `open_member` does, without recording it, for a caller that
  // opens many members on several threads at once: it only reads the payload, so any number of
  // threads may call it while nothing modifies the payload. The file's directory must already be
  // open (`open_directory`). Record the result with `adopt_member`.
  IoResult<LooseMember> open_loose_member(std::string_view path) const;
  // Records a member opened by `open_loose_member`; a member already open under the path is kept.
  void adopt_member(std::string_view path, LooseMember member);

  // The open file of a member (still owned by the payload).
  IoResult<int> member(std::string_view path) const;
  // The stamp recorded when the member was opened.
  IoResult<PayloadFileStamp> recorded_stamp(std::string_view path) const;
  // A fresh stamp of the open member.
  IoResult<PayloadFileStamp> file_stamp(std::string_view path) const;
  // Device and inode of the open member after re-checking it.
  IoResult<FileId> file_id(std::string_view path) const;

  // Walks the directory again from a fresh "/", requiring every level's recorded stamp.
  IoResult<void> assert_directory_locator(std::string_view path) const;
  // Walks to the root again and requires the file of that name directly below it to be the
  // recorded member, unchanged.
  IoResult<void> assert_image_locator(std::string_view name) const;
  // The chain, every opened directory and member are unchanged and reachable under their names,
  // and the root and every opened directory hold exactly the opened names. On several threads
  // (this one among them) the directories and members are checked side by side, with the outcome
  // of checking them one by one.
  IoResult<void> namespace_walk(std::optional<NamespaceDifference>* difference, unsigned threads = 1) const;
  IoResult<void> assert_namespace() const { return namespace_walk(nullptr); }
  std::expected<void, NamespaceFailure> assert_namespace_naming(unsigned threads = 1) const;

 private:
  struct OpenDir {
    UniqueFd fd;
    PayloadDirStamp stamp;
  };
  struct OpenFile {
    UniqueFd fd;
    PayloadFileStamp stamp;
  };

  ProtectedPayload() = default;
  // The open directory of a relative path: the root for "", else one this payload opened.
  IoResult<int> directory(std::string_view path) const;
  // A fresh walk from "/" to the root, each level matching the held chain in device, inode,
  // owner and mode (and, with check_held, a fresh stamp of the held level too; with root_exact,
  // the root equal to its recorded stamp in full); gives the fresh root.
  IoResult<UniqueFd> rewalk_chain(bool check_held, bool root_exact) const;

  std::string root_path_;
  std::vector<std::string> root_names_;
  std::vector<OpenDir> chain_;  // "/" … root
  std::map<std::string, OpenDir> directories_;
  std::map<std::string, OpenFile> members_;
};

}  // namespace zelk::bridge::protected_files
