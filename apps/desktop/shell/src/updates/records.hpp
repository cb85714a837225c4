// The signed release data an update is offered on: the signed channel document
// (`SignedChannel` with its `SignedPlatform` entries), the checksum list SHA256SUMS.txt, the
// release record release.json and the updater signature file of an installer, with the release
// key check and the RFC 3339 reader they need.
//
// Everything here is pure: bytes or records in, a value or one of the fixed error texts out. No
// input or output, no lock, no state; the check, the download and the reveal decide what to do
// with a refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "zelk/common/json.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/common/minisign.hpp"

namespace zelk::desktop::update_security {

namespace json = common::json;

template <class T>
using Checked = std::expected<T, std::string>;

inline constexpr std::string_view LINUX_PLATFORM = "linux-x86_64-deb";
inline constexpr std::string_view WINDOWS_PLATFORM = "windows-x86_64-nsis";
inline constexpr std::string_view CHANNEL_SCHEMA = "zelk-desktop-signed-channel/v1";
inline constexpr std::string_view RELEASE_SCHEMA = "zelk-desktop-release/v1";
inline constexpr std::uint64_t MAX_INSTALLER_SIZE = 536'870'912;  // 512 MiB
inline constexpr std::size_t MAX_UPDATER_SIGNATURE = 4096;
inline constexpr std::size_t CHECKSUMS_LIMIT = 131'072;
inline constexpr std::size_t RELEASE_LIMIT = 524'288;
inline constexpr std::int64_t CLOCK_SKEW_MS = 600'000;

struct SignedPlatform {
  std::string installer;
  std::string file;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::string updater_signature;

  static constexpr std::string_view json_name = "SignedPlatform";
  static constexpr auto json_fields() {
    return std::tuple{json::field("installer", &SignedPlatform::installer),
                      json::field("file", &SignedPlatform::file), json::field("url", &SignedPlatform::url),
                      json::field("size", &SignedPlatform::size), json::field("sha256", &SignedPlatform::sha256),
                      json::field("updater_signature", &SignedPlatform::updater_signature)};
  }
  bool operator==(const SignedPlatform&) const = default;
};

// Platform id to entry; a platform id given twice keeps the later entry.
using SignedPlatforms = std::map<std::string, SignedPlatform>;

struct SignedChannel {
  std::string schema;
  std::string channel;
  std::uint64_t sequence = 0;
  std::string issued_at;
  std::string expires_at;
  std::string version;
  std::string release_sha256;
  SignedPlatforms platforms;

  static constexpr std::string_view json_name = "SignedChannel";
  static constexpr auto json_fields() {
    return std::tuple{json::field("schema", &SignedChannel::schema), json::field("channel", &SignedChannel::channel),
                      json::field("sequence", &SignedChannel::sequence),
                      json::field("issued_at", &SignedChannel::issued_at),
                      json::field("expires_at", &SignedChannel::expires_at),
                      json::field("version", &SignedChannel::version),
                      json::field("release_sha256", &SignedChannel::release_sha256),
                      json::field("platforms", &SignedChannel::platforms)};
  }
  bool operator==(const SignedChannel&) const = default;
};

// SHA256SUMS.txt: file name to lowercase hex digest.
using ReleaseChecksums = std::map<std::string, std::string, std::less<>>;

// Checks `signature` (a .minisig text) of `data` with `key`, the built-in release key (none when
// the build's key does not decode). Prehashed signatures only.
Checked<void> verify_release_signature(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
                                       const std::optional<common::minisign::PublicKey>& key);

Checked<SignedChannel> read_signed_channel(std::span<const std::uint8_t> document);
Checked<void> check_channel_identity(const SignedChannel& channel, std::string_view name);
Checked<std::int64_t> parse_timestamp(std::string_view text);
Checked<void> check_channel_current(std::int64_t issued_at_ms, std::int64_t expires_at_ms, std::int64_t now_ms);
Checked<void> check_signed_platform(std::string_view platform_id, const SignedPlatform& platform,
                                    std::string_view version, std::string_view release_base);
// The file name of one of the two platform ids for `version`.
std::string installer_file_name(std::string_view platform_id, std::string_view version);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
Checked<ReleaseChecksums> parse_release_checksums(std::span<const std::uint8_t> text);
Checked<void> check_release_identity(std::span<const std::uint8_t> release, const ReleaseChecksums& sums,
                                     std::string_view release_sha256);
Checked<void> check_updater_signature_file(std::span<const std::uint8_t> signature_file,
                                           const ReleaseChecksums& sums, const SignedPlatform& platform);
// The release notes, or the refusal.
Checked<std::string> check_release_metadata(std::span<const std::uint8_t> release, std::string_view version,
                                            std::string_view platform_id, const SignedPlatform& platform);

// 64 characters of 0-9 or a-f.
bool is_lower_hex_digest(std::string_view text) noexcept;

}  // namespace zelk::desktop::update_security
