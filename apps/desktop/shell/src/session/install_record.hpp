// The install record `auth-install.bin` (which installation this is and the authority epoch that
// fences stored browser sessions) and the small sign-out markers beside it: the owed daemon
// sign-out (`daemon-logout-owed.bin`), the daemon's logout baseline (`daemon-logout-seq.bin`), the
// command-line logout still owing the app's sign-out (`cli-logout-signout.bin`) and the pin repair
// time (`pin-repaired.bin`). This module owns their exact payloads, their readers and writers, the
// create-only write of the install record by a hard link, and the lowercase UUIDv4 maker.
//
// It keeps no state and takes no lock; the session store decides when each runs and keeps the
// in-memory flags that the markers mirror.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/native.hpp"
#include "cloud/native_records.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/secret_store.hpp"

namespace zelk::desktop::session {

inline constexpr std::string_view kInstallFile = "auth-install.bin";
inline constexpr std::string_view kDaemonLogoutOwedFile = "daemon-logout-owed.bin";
inline constexpr std::string_view kDaemonLogoutSeqFile = "daemon-logout-seq.bin";
inline constexpr std::string_view kCliLogoutFile = "cli-logout-signout.bin";
inline constexpr std::string_view kPinRepairedFile = "pin-repaired.bin";
// The most the install record may take (a version, an install id and an authority epoch).
inline constexpr std::size_t kInstallFileMaxBytes = 4096;
// The most a marker of this store may take (a "1", a sequence number or a time): its presence is
// what counts, and a larger file still counts as present, only unreadable.
inline constexpr std::size_t kMarkerMaxBytes = 4096;

struct NativeInstallFile {
  std::uint8_t v = 1;
  cloud::WireUuid install_id;
  std::optional<cloud::WireUuid> authority_epoch;

  static constexpr std::string_view json_name = "NativeInstallFile";
  static constexpr auto json_fields() {
    namespace json = common::json;
    return std::tuple{json::field("v", &NativeInstallFile::v),
                      json::field("install_id", &NativeInstallFile::install_id),
                      json::field("authority_epoch", &NativeInstallFile::authority_epoch,
                                  json::Defaulted | json::Nullable | json::SkipIfNone)};
  }
};

struct InstallAbsent {};
struct InstallUnreadable {};
using InstallRead = std::variant<InstallAbsent, InstallUnreadable, NativeInstallFile>;

// Absent, unreadable (any read failure, a foreign file, bad JSON, a broken rule, `v` other than
// 1) or the record. Logs nothing.
InstallRead read_install_file(const std::filesystem::path& store_folder);

using common::secret_store::CreateOutcome;

// The record as compact JSON in member order, `authority_epoch` left out when none; wiped.
common::SecretString encode_install_file(const NativeInstallFile& record);

// Replaces `auth-install.bin` through the secret store writer.
common::secret_store::FileResult replace_install_file(const common::secret_store::SecretStore& store,
                                                      const NativeInstallFile& record,
                                                      common::RandomSource& random = common::system_random());
// Creates `auth-install.bin` only when there is none: a new temporary hard-linked to the name
// (a link never replaces a file), the temporary removed in every outcome. "already exists" leaves
// the existing file as it was. Failure: "cannot create {path}: {os error}" or a step's text.
std::expected<CreateOutcome, std::string> create_install_file(const common::secret_store::SecretStore& store,
                                                              const NativeInstallFile& record,
                                                              common::RandomSource& random = common::system_random());

// A lowercase UUIDv4 from the random source; none when the source fails.
std::optional<std::string> new_uuid_v4(common::RandomSource& random = common::system_random());

// The daemon logout baseline: none when absent, unreadable ("cannot read the daemon logout
// baseline: {}; treating it as unset") or damaged ("the daemon logout baseline is damaged;
// treating it as unset"); the two warnings are logged.
std::optional<std::uint64_t> read_daemon_logout_baseline(const std::filesystem::path& store_folder);
// "1" as a marker's payload.
common::secret_store::FileResult write_marker(const common::secret_store::SecretStore& store, std::string_view name);
// Deletes `daemon-logout-owed.bin`, ignoring every failure (a new session owes nothing).
void clear_daemon_logout_marker(const std::filesystem::path& store_folder);
// Deletes a store file, ignoring every failure; true when a file was removed.
bool remove_store_file(const std::filesystem::path& store_folder, std::string_view name);

}  // namespace zelk::desktop::session
