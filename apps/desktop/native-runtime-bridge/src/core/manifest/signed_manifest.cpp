/*
 * Decides whether the bytes of a manifest may be used. `verify` bounds both buffers, checks the
 * signature over the raw bytes, then decodes the JSON, applies the field rules, writes the record
 * out again and compares that text with the input byte for byte. The trusted comment comes last
 * because its expected text is built from the decoded version and target. Path rules rest on ICU
 * upper-casing, which serves both the device-name check and the search for paths that collide when
 * case is ignored.
 */
#include "core/manifest/signed_manifest.hpp"

#include <algorithm>
#include <set>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include "core/manifest/release_key.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/minisign.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::manifest {

namespace {

namespace minisign = common::minisign;

std::unexpected<ManifestFailure> fail(ManifestFailure f) { return std::unexpected(f); }

// Full Unicode upper-case mapping of the root locale (so "ß" becomes "SS" and no language's
// special rules apply). Invalid UTF-8 cannot reach here; ICU would map it to U+FFFD.
std::string unicode_upper(std::string_view text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

// Empty pieces are kept: "a//b" gives "a", "", "b", and "a/" gives "a", "". `valid_ref` relies on
// this, because the empty piece then fails `portable_component`. The views point into `text`,
// which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                     : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Expects a stem that is already upper-cased. "COM1" to "COM9" are reserved, while "COM0", "COM10"
// and plain "COM" are not.
bool reserved_device_stem(std::string_view upper_stem) {
  if (upper_stem == "CON" || upper_stem == "PRN" || upper_stem == "AUX" || upper_stem == "NUL") {
    return true;
  }
  if (!upper_stem.starts_with("COM") && !upper_stem.starts_with("LPT")) return false;
  const std::string_view digit = upper_stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // The superscript digits one, two and three, which some systems also treat as device numbers.
  return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

// Takes a key made by `portable_key`, hence the upper-case constants. It matches a proof file's
// own path and anything below it as a directory: "RUNTIME-MANIFEST.JSON/X" matches,
// "RUNTIME-MANIFEST.JSON.BAK" does not, because the byte after the prefix is not "/".
bool is_proof_key(std::string_view key) {
  static constexpr std::string_view kManifestKey = "RUNTIME-MANIFEST.JSON";
  static constexpr std::string_view kSignatureKey = "RUNTIME-MANIFEST.JSON.MINISIG";
  for (const auto proof : {kManifestKey, kSignatureKey}) {
    if (key == proof) return true;
    if (key.size() > proof.size() && key.starts_with(proof) && key[proof.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool portable_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.find(' ') != std::string_view::npos || component.back() == '.') return false;
  for (const char c : component) {
    // Where `char` is signed, bytes of multi-byte UTF-8 are negative and would count as control
    // characters below; the cast lets them through.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) return false;
    if (std::string_view("\"*:<>?\\|").find(c) != std::string_view::npos) return false;
  }
  // The stem ends at the first dot, so "con.tar.gz" is tested as "CON" and refused, while
  // "console.js" passes. Without a dot the whole component is the stem.
  const std::string_view stem = component.substr(0, component.find('.'));
  return !reserved_device_stem(unicode_upper(stem));
}

bool valid_app_version(std::string_view version) {
  if (version.empty() || version.size() > kMaxAppVersionBytes) return false;
  for (const char c : version) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || c == '/' || c == '\\') return false;
  }
  return portable_component(version);
}

std::string portable_key(std::string_view path) {
  // Upper-casing never maps anything to or from "/", and root-locale upper-casing has no context
  // that reaches across it, so mapping the whole path equals mapping each component.
  return unicode_upper(path);
}

bool valid_ref(const FileRef& ref, bool linux_target) {
  if (ref.path.empty() || ref.path.size() > kMaxPathBytes) return false;
  if (ref.path.front() == '/' || ref.path.front() == '\\') return false;
  for (const auto component : split(ref.path, '/')) {
    if (!portable_component(component)) return false;
  }
  if (ref.size > kMaxFileSize) return false;
  if (!common::is_hex_text(ref.sha256, 64, common::HexCase::lower)) return false;
  // The mode must be present for Linux and absent for other targets. Octal 0755 is 493 and passes;
  // octal 1000 is 512, the limit itself, and fails.
  if (linux_target) return ref.mode.has_value() && *ref.mode < kModeLimit;
  return !ref.mode.has_value();
}

bool validate_manifest(const RuntimeManifest& m) {
  if (m.schema != kManifestSchema || m.protocol != kRuntimeProtocol ||
      m.auth_protocol != kAuthProtocol || m.engine_ticket != kEngineTicket) {
    return false;
  }
  if (!valid_app_version(m.app_version)) return false;
  if (!common::is_hex_text(m.source.git_commit, 40, common::HexCase::lower) ||
      !common::is_hex_text(m.source.sdk_commit, 40, common::HexCase::lower))
    return false;

  const bool linux_target = m.target == Target::linux_x64;
  if (m.resources.size() > kMaxResources) return false;
  if (!valid_ref(m.cli, linux_target) || !valid_ref(m.daemon, linux_target)) return false;
  for (const auto& r : m.resources) {
    if (!valid_ref(r, linux_target)) return false;
  }
  const std::string_view cli_name = linux_target ? "zelk" : "zelk.exe";
  const std::string_view daemon_name = linux_target ? "zelkd" : "zelkd.exe";
  if (m.cli.path != cli_name || m.daemon.path != daemon_name) return false;

  // std::string compares as unsigned bytes, a prefix before its extensions.
  for (std::size_t i = 1; i < m.resources.size(); ++i) {
    // Strictly rising order also rules out equal paths. Lists of zero or one entry skip the loop.
    if (!(m.resources[i - 1].path < m.resources[i].path)) return false;
  }

  const auto has_module = [&](std::string_view name) {
    // The whole path is compared, so both modules must sit at the top level, and an entry of size
    // zero does not count.
    return std::any_of(m.resources.begin(), m.resources.end(),
                       [&](const FileRef& r) { return r.path == name && r.size > 0; });
  };
  if (!has_module("better_sqlite3.node") || !has_module("zelk_runtime_bridge.node")) return false;

  std::set<std::string> keys;
  const auto add_key = [&](const FileRef& ref) {
    std::string key = portable_key(ref.path);
    if (is_proof_key(key)) return false;
    // Insertion fails on a key already present. "Lib/a.node" and "lib/a.node" pass the byte-order
    // check as different paths but share one key, and would overwrite each other where case is
    // ignored.
    return keys.insert(std::move(key)).second;
  };
  if (!add_key(m.cli) || !add_key(m.daemon)) return false;
  for (const auto& r : m.resources) {
    if (!add_key(r)) return false;
  }
  // No file may also be a directory of another. For "A/B/C" the loop looks up "A" and then "A/B",
  // so a file "a" next to "A/b/c" is refused.
  for (const auto& key : keys) {
    for (std::size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1)) {
      if (keys.contains(key.substr(0, at))) return false;
    }
  }
  return true;
}

void canonical_value(const json::Value& value, std::string& out) {
  // The shared compact writer is the canonical form: no white space, object keys in byte order,
  // only quotation mark, backslash and control characters escaped.
  out += common::json::dump_compact(value);
}

std::string canonical_bytes(const RuntimeManifest& manifest) {
  std::string out;
  canonical_value(manifest.serialize(), out);
  // The line feed belongs to the signed form; `verify` refuses a manifest that lacks it.
  out.push_back('\n');
  return out;
}

// Three fields joined by single spaces. A version that passed `valid_app_version` has no space, so
// the fields cannot run into each other.
std::string expected_trusted_comment(const RuntimeManifest& manifest) {
  std::string out(kManifestSchema);
  out += ' ';
  out += manifest.app_version;
  out += ' ';
  out += target_name(manifest.target);
  return out;
}

std::expected<VerifiedManifest, ManifestFailure> verify(std::span<const std::uint8_t> manifest,
                                                        std::span<const std::uint8_t> signature) {
  if (manifest.empty() || manifest.size() > kMaxManifestBytes || signature.empty() ||
      signature.size() > kMaxSignatureBytes) {
    return fail(ManifestFailure::Size);
  }
  const std::string_view signature_text(reinterpret_cast<const char*>(signature.data()),
                                        signature.size());
  auto parsed = minisign::parse_signature(signature_text);
  const auto& key = release_key();
  if (!parsed || !key) return fail(ManifestFailure::Signature);
  // The signature covers the bytes as received, so the JSON reader below sees nothing that the
  // release key has not signed.
  if (!minisign::verify(*key, *parsed, manifest, minisign::Legacy::refuse)) {
    return fail(ManifestFailure::Signature);
  }

  auto record = read_manifest(manifest);
  if (!record || !validate_manifest(*record)) return fail(ManifestFailure::Content);
  const std::string canonical = canonical_bytes(*record);
  // The form with two end iterators also compares lengths, so extra bytes after the canonical
  // text, reordered keys or added white space are refused.
  if (!std::equal(canonical.begin(), canonical.end(), manifest.begin(), manifest.end(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return fail(ManifestFailure::Content);
  }
  if (parsed->trusted_comment != expected_trusted_comment(*record)) {
    return fail(ManifestFailure::Signature);
  }
  return VerifiedManifest(std::move(*record));
}

}  // namespace zelk::bridge::manifest
