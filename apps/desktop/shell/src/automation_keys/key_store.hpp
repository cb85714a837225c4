// The local credential store: the private folder "automation/keys" of the data folder, which
// holds for every key created on this computer its credential file (the key text) and, once the
// daemon has provisioned the key, its result file.
//
// How it stays safe against the user's other processes and anything else on the path: the folder
// is reached from "/" through directory descriptors without following links, every directory on
// the way is checked for owner and permissions (before and after every file access), files are
// addressed through the open folder descriptor ("/proc/self/fd/N/name"), checked on their open
// descriptor and compared by identity stamps before and after use, and a file is published
// exactly once, by a hard link from a fully written and synced temporary. No operation rewrites or
// deletes a credential or result file. Every failure is "automation.storage" (a failing random
// source while publishing is "automation.random"); no system error, path or reader message leaves.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation_keys/credential_files.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::automation_keys {

inline constexpr std::string_view STORAGE = "automation.storage";
inline constexpr std::string_view RANDOM = "automation.random";
inline constexpr std::size_t FILE_MAX_BYTES = 65'536;
inline constexpr std::size_t FOLDER_MAX_ENTRIES = 16'384;
inline constexpr std::string_view TEMP_NAME_PREFIX = ".zelk-key-publish-v1.";

template <class T>
using StoreResult = std::expected<T, std::string_view>;

enum class StoredKind { credential, result };
std::string_view kind_text(StoredKind kind) noexcept;

// The identity of an open file.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t ctime_s = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t size = 0;
  std::int64_t mtime_s = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
StoreResult<FileStamp> stamp_of(int fd);

// What a checked read hands back: the contents (wiped when released), the still open file and
// its stamp.
struct StoredFile {
  common::SecretBuffer contents;
  common::UniqueFd file;
  FileStamp stamp;
};

// A published file as read back: contents and stamp, the file closed.
struct PublishedFile {
  common::SecretBuffer contents;
  FileStamp stamp;
};

// A credential file as read from the folder, with its result file when there is one.
struct LoadedCredential {
  CredentialFile record;
  std::optional<common::SecretBuffer> bytes;
  std::optional<FileStamp> stamp;
  // The result file's key record, kept only while the credential file is still pending (once it
  // is ready, its own record stands).
  std::optional<KeyMetadata> result_key;
  std::optional<common::SecretBuffer> result_bytes;
  std::optional<FileStamp> result_stamp;

  CredentialTerms terms() const noexcept { return record.terms(result_key ? &*result_key : nullptr); }
};

struct ResultFile {
  CredentialResult result;
  common::SecretBuffer bytes;
  FileStamp stamp;
};

// A key as a listing of the folder finds it: its credential file, and whether a result file
// stands beside it.
struct ListedKey {
  std::string id;
  bool has_result = false;
};

// One command's hold on the key folder: the descriptors of every directory from "/" down to the
// key folder, closed when the store goes.
class KeyStore {
 public:
  KeyStore(KeyStore&&) noexcept = default;
  KeyStore& operator=(KeyStore&&) noexcept = default;

  // data folder + "automation" + "keys".
  const std::string& path() const noexcept { return path_; }
  int folder_fd() const noexcept { return folder_.get(); }

  StoreResult<void> verify_folder() const;
  // A pass that only reads many files and acts on none (the local listing): the folder's path is
  // verified when it begins and again when it ends rather than around every file (the files are
  // reached through the held folder descriptor all the same), and a published file that needs no
  // settling is not synced again. `end_read_pass` ends it on every path.
  StoreResult<void> begin_read_pass() const;
  StoreResult<void> end_read_pass() const;
  StoreResult<std::string> credential_path(std::string_view key_id) const;
  StoreResult<std::string> result_path(std::string_view key_id) const;
  // A file of the folder by name, through the folder descriptor.
  std::string entry_path(std::string_view name) const;

  // Opens for reading and writing, non-blocking, no link followed, nothing created, and checks
  // the open file (`check_private_file`).
  static StoreResult<common::UniqueFd> open_checked(const std::string& path);
  StoreResult<StoredFile> read_private_file(const std::string& path) const;
  static StoreResult<void> check_content(StoredKind kind, std::string_view key_id, std::span<const std::uint8_t> bytes,
                                         const LoadedCredential* loaded);
  // Reads a published file and finishes a publish that linked it but left its temporary name.
  StoreResult<PublishedFile> read_published(const std::string& path, StoredKind kind, std::string_view key_id,
                                            const LoadedCredential* loaded) const;
  // True: published; false: the target already existed (left untouched). A temporary this call
  // created is removed again when the publish does not go through.
  StoreResult<bool> publish(std::string_view key_id, StoredKind kind, std::span<const std::uint8_t> bytes,
                            const LoadedCredential* loaded,
                            common::RandomSource& random = common::system_random()) const;
  StoreResult<std::optional<ResultFile>> read_result_file(const LoadedCredential& loaded) const;
  StoreResult<StoredFile> reread_settled(const std::string& path, std::span<const std::uint8_t> expected_contents,
                                         const FileStamp& expected_stamp) const;
  // The names of the folder's entries ("." and ".." left out), at most 16384 of them; names that
  // are not valid UTF-8 are skipped when `skip_invalid_utf8`, else they fail.
  StoreResult<std::vector<std::string>> entry_names(bool skip_invalid_utf8) const;
  // The ids of the keys the folder holds, sorted: temporaries are skipped, the credential of every
  // result file must read, and any other name fails.
  StoreResult<std::vector<std::string>> list_key_ids() const;
  // The same listing for reading every key: sorted by id, each with whether its result file was
  // listed. A result without its credential file fails.
  StoreResult<std::vector<ListedKey>> list_keys() const;
  // A listed key read the way a listing reads many: each file opened once through the folder
  // descriptor, checked on that descriptor, read once with stamps before and after, and parsed
  // once; a result is checked against the credential bytes and the credential's stamp taken
  // again after it. A file with a second link (a publish stopped before it removed its
  // temporary) is read the full way instead (`read_credential_file`), which settles it.
  StoreResult<LoadedCredential> read_listed(const ListedKey& key) const;

 private:
  friend StoreResult<KeyStore> open_key_store(const std::filesystem::path& data_folder);
  KeyStore() = default;
  void settle_published_temporaries() const;

  std::string path_;
  mutable bool read_pass_ = false;
  uid_t euid_ = 0;  // the effective user the store was opened for, owner of all it reads
  std::vector<common::UniqueFd> ancestors_;
  common::UniqueFd folder_;
};

StoreResult<KeyStore> open_key_store(const std::filesystem::path& data_folder);

// A regular file of at most 65536 bytes with one or two links, no group or other permission
// bits, owned by the effective user.
StoreResult<struct stat> check_private_file(int fd);
StoreResult<nlink_t> link_count(int fd);
StoreResult<void> sync_directory(const KeyStore& store);

struct TempName {
  StoredKind kind;
  std::string key_id;
};
std::optional<TempName> parse_publish_temp_name(std::string_view name);

StoreResult<LoadedCredential> read_credential_file(const KeyStore& store, std::string_view key_id);
StoreResult<CredentialResult> read_credential_result(std::span<const std::uint8_t> bytes,
                                                     const LoadedCredential& loaded);
// Whether the loaded credential is still exactly what is on disk.
StoreResult<void> check_credential_current(const KeyStore& store, const LoadedCredential& loaded);
// A version-4 UUID from 16 bytes of the secure random source.
StoreResult<std::string> random_uuid(common::RandomSource& random = common::system_random());

}  // namespace zelk::desktop::automation_keys
