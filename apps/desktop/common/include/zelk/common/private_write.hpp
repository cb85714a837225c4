// Atomic writes of private files. This module owns the three file operations through which every
// private state file reaches the disk (`FileOps`: create a new file durably, move it over the
// target, make the folder's entries durable), their one real implementation, the making of a
// private (0700) folder, and the whole atomic write built from them: a temporary beside the
// target, written, synced, renamed over the target, folder synced. It must not know any record
// format: callers hand in finished bytes (the secret store file format lives in secret_store.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "zelk/common/random.hpp"

namespace zelk::common::secret_store {

// Success, or a failure text ready for the log or a wrapping message.
using FileResult = std::expected<void, std::string>;

// The file operations of a private write, so that tests can fail any one step. Implementations
// must be safe to call from several threads.
class FileOps {
public:
    virtual ~FileOps() = default;
    // Create a new file (nothing may exist at the path) with mode 0600 and write the bytes durably.
    virtual FileResult write_new(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> bytes) = 0;
    // Move `from` over `to`, atomically replacing an existing target.
    virtual FileResult replace(const std::filesystem::path& from,
                               const std::filesystem::path& to) = 0;
    // Make the folder's entries durable.
    virtual FileResult sync_dir(const std::filesystem::path& dir) = 0;
};

// The real file system, through the free functions below. Stateless.
class RealFileOps final : public FileOps {
public:
    FileResult write_new(const std::filesystem::path& path,
                         std::span<const std::uint8_t> bytes) override;
    FileResult replace(const std::filesystem::path& from,
                       const std::filesystem::path& to) override;
    FileResult sync_dir(const std::filesystem::path& dir) override;
};

// One shared instance of RealFileOps.
std::shared_ptr<FileOps> real_file_ops();

// open(O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0600), write everything, fsync. Failures:
// "cannot create {path}: {os error}" for the open, "cannot write {path}: {os error}" for the
// write or fsync. A file it created is left in place on failure; the caller removes it.
FileResult write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// rename(2). Failure: "cannot replace {to}: {os error}".
FileResult replace(const std::filesystem::path& from, const std::filesystem::path& to);

// lstat, refuse anything but a real directory (a link to one included), open it O_DIRECTORY |
// O_NOFOLLOW, fsync. Failures: "cannot inspect {dir}: {os error}", "cannot synchronize unsafe
// private directory {dir}", "cannot synchronize {dir}: {os error}".
FileResult sync_dir(const std::filesystem::path& dir);

// Creates the folder and its missing parents, refuses a folder that is a symbolic link, opens it
// without following one, sets its mode to 0700 through that descriptor and checks on it that the
// folder belongs to this user and that no group or other permission bit is left; so nothing is
// ever written in a folder that fails. Existing contents are left alone. Failures: "cannot create
// {folder}: {os error}", "cannot open|inspect {folder}: {os error}", "refusing the private folder
// {folder}: it is a symbolic link", "refusing the private folder {folder}: it belongs to another
// user (uid N)", "refusing the private folder {folder}: other users can reach it (mode 0755)".
FileResult ensure_private_dir(const std::filesystem::path& folder);

// ".{name}.tmp-{pid}-{random as 16 lowercase hex digits}": unique per process and write, and
// hidden beside the target.
std::string temporary_name(std::string_view name, pid_t pid, std::uint64_t random);

// The writer's process id in a name made by temporary_name (any file name, canonical decimal
// pid, 16 lowercase hex digits); none for every other name.
std::optional<pid_t> temporary_writer(std::string_view file_name);
// A decimal process id as written by the writers: digits only, no leading zero, above 0.
std::optional<pid_t> canonical_pid(std::string_view digits);

// Removes the regular files of `dir` that `writer` names as temporaries of a process that no
// longer exists, left by a writer killed between creating and renaming them (a store's leftover
// is a stray copy of secret bytes). Temporaries of live processes, this one included, stay, as
// does anything that is not a regular file. Errors are ignored: a leftover harms no write.
void remove_abandoned_temporaries(const std::filesystem::path& dir,
                                  const std::function<std::optional<pid_t>(std::string_view)>& writer);

// The atomic write of one private file `name` in `dir`:
//  1. ensure_private_dir(dir), then remove_abandoned_temporaries(dir, temporary_writer);
//  2. 8 bytes from `random`, read little-endian, name the temporary (temporary_name, this pid);
//  3. ops.write_new(temporary, bytes) - on failure the temporary is removed;
//  4. ops.replace(temporary, dir/name) - on failure the temporary is removed;
//  5. ops.sync_dir(dir) - its failure is the result although the new content is in place.
// The previous target is untouched by every failure before step 5. When the random source fails
// the write does not start: "cannot create {target}: no secure random bytes for a temporary
// name: {error}".
FileResult write_private_atomically(const std::filesystem::path& dir, std::string_view name,
                                    std::span<const std::uint8_t> bytes, FileOps& ops,
                                    RandomSource& random);

enum class CreateOutcome { created, already_exists };

// The create-only write of one private file `name` in `dir`, for files that two processes may
// make at the same moment and that must never be replaced once made:
//  1. ensure_private_dir(dir);
//  2. the temporary named as write_private_atomically names it, written with ops.write_new;
//  3. hard-linked to dir/name, which fails rather than replace an existing file: "already
//     exists", nothing changed; any other failure "cannot create {target}: {os error}";
//  4. the temporary removed in every outcome;
//  5. after a link, ops.sync_dir(dir), whose failure is the result.
std::expected<CreateOutcome, std::string> create_private_exclusively(const std::filesystem::path& dir,
                                                                     std::string_view name,
                                                                     std::span<const std::uint8_t> bytes,
                                                                     FileOps& ops, RandomSource& random);

}  // namespace zelk::common::secret_store
