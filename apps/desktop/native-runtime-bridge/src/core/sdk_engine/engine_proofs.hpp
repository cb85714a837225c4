// The pure checks of an engine's release proofs: the two version grammars that name an engine,
// the portable relative path rule, the SHA-256 digest text, the checksum list "SHA256SUMS.txt",
// the minisign check with the built-in release key (prehashed signatures only), and the lookup of
// one target in the release manifest. None of them touches the file system or says why it
// refused; the callers choose the one error a user sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/sdk_engine/engine_records.hpp"

namespace zelk::bridge::sdk_engine {

inline constexpr std::string_view kReleaseManifestSchema = "zelk-release-manifest/v1";
inline constexpr std::size_t kMaxEngineReleaseBytes = 64;
inline constexpr std::size_t kMaxPortablePathBytes = 240;
inline constexpr std::uint64_t kMaxArchiveSize = 5368709120ull;  // 5 GiB

// A Chromium version, "-zelk.", a build number: 1.2.3.4-zelk.5; at most 64 ASCII bytes.
bool valid_engine_release(std::string_view text) noexcept;
// Four dot-separated runs of ASCII digits (leading zeros allowed).
bool valid_chromium(std::string_view text) noexcept;
// A relative "/"-separated path every supported system can hold: 1 to 240 bytes, no empty, "."
// or ".." component, no space, no component ending in ".", no control character and none of
// " * : < > ? \ |.
bool portable_rel_path(std::string_view text) noexcept;
// SHA-256 of the bytes as 64 lowercase hex digits.
std::string hex_sha256(std::span<const std::uint8_t> bytes);

// File name to digest, the parsed checksum list.
using ChecksumMap = std::unordered_map<std::string, std::string>;
// "<64 lowercase hex>  <portable name>" lines ending in line feeds; empty lines skipped; a name
// listed twice, a carriage return or a missing final line feed refuses the whole list.
std::optional<ChecksumMap> parse_sums(std::span<const std::uint8_t> bytes);
std::optional<ChecksumMap> parse_sums(std::string_view bytes);

// The signature text checked against the data with the release key; when `trusted_comment` is
// given the signature's trusted comment must be exactly that.
bool verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                     std::optional<std::string_view> trusted_comment);

// The entry of `target` in a release manifest of this schema, engine version and Chromium
// version. Keys the lookup does not read are ignored.
std::optional<ReleaseTarget> release_target(const json::Value& manifest, std::string_view version,
                                            std::string_view chromium, std::string_view target);

}  // namespace zelk::bridge::sdk_engine
