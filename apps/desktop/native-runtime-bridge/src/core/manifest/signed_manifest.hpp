// The signed runtime manifest: turns the bytes of "runtime-manifest.json" and its minisign
// signature into a `VerifiedManifest`, checked with the built-in release key (prehashed
// signatures only), field by field, against its trusted comment, and required to be exactly its
// own canonical JSON form, so that the SHA-256 of the file is the manifest digest. Pure functions
// over bounded buffers: nothing here reads files, logs or keeps state, and a failure is a small
// value without text that the caller turns into its refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/records/manifest.hpp"

namespace zelk::bridge::manifest {

inline constexpr std::string_view kManifestFileName = "runtime-manifest.json";
inline constexpr std::string_view kSignatureFileName = "runtime-manifest.json.minisig";
inline constexpr std::string_view kRuntimeProtocol = "zelk-runtime/v1";
inline constexpr std::string_view kAuthProtocol = "zelk-native-auth/v1";

inline constexpr std::size_t kMaxManifestBytes = 16384;
inline constexpr std::size_t kMaxSignatureBytes = 8192;
inline constexpr std::size_t kMaxAppVersionBytes = 64;
inline constexpr std::size_t kMaxPathBytes = 240;
inline constexpr std::uint64_t kMaxFileSize = 4294967296ull;  // 4 GiB, inclusive
inline constexpr std::size_t kMaxResources = 16;
inline constexpr std::uint16_t kModeLimit = 512;

enum class ManifestFailure : std::uint8_t {
  Size,       // a buffer's length is out of bounds
  Signature,  // the signature text, the signature itself or its trusted comment
  Content,    // unreadable, against a rule, or not in canonical form
};

// A manifest that passed every check. Only `verify` makes one.
class VerifiedManifest {
 public:
  const RuntimeManifest& record() const noexcept { return manifest_; }

 private:
  friend std::expected<VerifiedManifest, ManifestFailure> verify(std::span<const std::uint8_t>,
                                                                 std::span<const std::uint8_t>);
  explicit VerifiedManifest(RuntimeManifest manifest) : manifest_(std::move(manifest)) {}
  RuntimeManifest manifest_;
};

// Verifies the manifest file's bytes against its signature file's bytes with the release key.
std::expected<VerifiedManifest, ManifestFailure> verify(std::span<const std::uint8_t> manifest,
                                                        std::span<const std::uint8_t> signature);

// The field rules of a decoded manifest.
bool validate_manifest(const RuntimeManifest& manifest);
// The rules of one file reference for the manifest's target.
bool valid_ref(const FileRef& ref, bool linux_target);
// A path component (also applied to the version) that every supported file system can hold.
bool portable_component(std::string_view component);
// A version as manifests and registrations carry it: 1 to 64 bytes of printable ASCII without a
// space, no "/" or "\" (it becomes one component of paths and URLs), and a portable component.
bool valid_app_version(std::string_view version);
// The case-insensitive key of a path: the full Unicode upper-case mapping of every component.
// The text must be valid UTF-8 (every decoded JSON string is).
std::string portable_key(std::string_view path);

// The canonical text of the manifest: its serialised value without any white space, keys in
// byte order, followed by one line feed.
std::string canonical_bytes(const RuntimeManifest& manifest);
// Appends one JSON value in canonical form.
void canonical_value(const json::Value& value, std::string& out);

// The trusted comment a manifest's signature must carry.
std::string expected_trusted_comment(const RuntimeManifest& manifest);

}  // namespace zelk::bridge::manifest
