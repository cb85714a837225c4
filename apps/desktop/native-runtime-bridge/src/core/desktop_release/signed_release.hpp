// The signed desktop release record: proves that a desktop program's release record
// ("release.json"), its checksum list ("SHA256SUMS.txt") and the list's minisign signature belong
// to one release signed with the built-in release key, of exactly the installed runtime's version
// and source commits, and yields the digest the desktop program's executable must have. A pure
// function of its inputs: it reads no file, keeps nothing, and fails with a small value without
// text that the caller turns into its one refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/manifest/signed_manifest.hpp"

namespace zelk::bridge::installed_files {
class VerifiedInstalledPayload;
}

namespace zelk::bridge::desktop_release {

// 248 KiB: the record travels JSON-escaped inside the pairing Hello, where it may take up to twice
// its size, and the largest accepted release must still fit in the daemon's Hello frame.
inline constexpr std::size_t kMaxReleaseBytes = 253952;
inline constexpr std::size_t kMaxSumsBytes = 131072;
inline constexpr std::size_t kMaxSignatureBytes = 8192;
inline constexpr std::uint64_t kMaxPackageSize = 536870912;  // 512 MiB
inline constexpr std::size_t kMaxSumsNameBytes = 240;

inline constexpr std::string_view kReleaseSchema = "zelk-desktop-release/v1";
inline constexpr std::string_view kReleaseFileName = "release.json";
inline constexpr std::string_view kSumsFileName = "SHA256SUMS.txt";
inline constexpr std::string_view kSumsSignatureFileName = "SHA256SUMS.txt.minisig";
inline constexpr std::string_view kPublicKeyFileName = "minisign.pub";
inline constexpr std::string_view kTrustedCommentPrefix = "zelk-desktop ";

enum class DesktopReleaseFailure : std::uint8_t {
  Size,       // an input's length is out of bounds
  Signature,  // the signature text, the minisign check or the trusted comment
  Sums,       // the checksum list, or the release record's digest in it
  Record,     // the release record's text, JSON or fields; or a runtime that is not Linux
};

// What the release must hold for this platform.
struct TargetSpec {
  std::string package_file;  // "Zelk_" + version + "_amd64.deb"
  std::string_view target_key = "linux-x86_64-deb";
  std::string_view os = "linux";
  std::string_view arch = "x86_64";
  std::string_view installer = "deb";

  static TargetSpec for_target(std::string_view version);
};

// The release download base compiled into the module: https://<host>/zelk-releases, or empty when
// the build has none (then no release record is accepted).
std::string_view release_download_base() noexcept;

class VerifiedDesktopRelease {
 public:
  const std::string& release() const noexcept { return release_; }
  const std::string& sums() const noexcept { return sums_; }
  const std::string& signature() const noexcept { return signature_; }
  const std::string& version() const noexcept { return version_; }
  const std::string& git_commit() const noexcept { return git_commit_; }
  const std::string& sdk_commit() const noexcept { return sdk_commit_; }
  // The desktop executable's SHA-256, 64 lowercase hexadecimal digits.
  const std::string& shell_sha256() const noexcept { return shell_sha256_; }

 private:
  friend std::expected<VerifiedDesktopRelease, DesktopReleaseFailure> verify(
      std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::span<const std::uint8_t>,
      const manifest::VerifiedManifest&);
  VerifiedDesktopRelease() = default;

  std::string release_;
  std::string sums_;
  std::string signature_;
  std::string version_;
  std::string git_commit_;
  std::string sdk_commit_;
  std::string shell_sha256_;
};

// Verifies the three texts against the runtime's verified manifest (its target, version and
// commits).
std::expected<VerifiedDesktopRelease, DesktopReleaseFailure> verify(
    std::span<const std::uint8_t> release, std::span<const std::uint8_t> sums,
    std::span<const std::uint8_t> signature, const manifest::VerifiedManifest& runtime);

// The same against the leased runtime's verified payload.
std::expected<VerifiedDesktopRelease, DesktopReleaseFailure> verify(
    std::span<const std::uint8_t> release, std::span<const std::uint8_t> sums,
    std::span<const std::uint8_t> signature,
    const installed_files::VerifiedInstalledPayload& runtime);

}  // namespace zelk::bridge::desktop_release
