/*
 * Accepts a desktop release only if its three texts hang together: the signature covers the
 * checksum list, the list holds the release record's digest, and the record agrees with the
 * runtime's manifest. verify takes these links in that order, so the record's JSON is parsed only
 * after its bytes are tied to the signed list. The list becomes a map from file name to digest,
 * which serves first for the record itself and then for the package the record names. The first
 * failed check ends the work with its kind, and a result is filled in only after the last one.
 */
#include "core/desktop_release/signed_release.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/desktop_release/strict_json.hpp"
#include "core/installed_files/installed_payload.hpp"
#include "core/manifest/release_key.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/minisign.hpp"
#include "zelk/common/utf8.hpp"
#include "zelk/release_settings.hpp"

namespace zelk::bridge::desktop_release {

namespace {

namespace minisign = common::minisign;
using json::Value;

std::unexpected<DesktopReleaseFailure> fail(DesktopReleaseFailure f) { return std::unexpected(f); }

// The view borrows the bytes and is valid only as long as the caller's buffer.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Plain ASCII arithmetic, so the result does not depend on the process locale as toupper's would.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sums_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Windows treats these as device names in any letter case and with any extension, so only the part
// before the first dot is compared. "com1.tar.gz" gives the stem "COM1" and is refused, while
// "COM0" and "COM10" pass.
bool reserved_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(), ascii_upper);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // The length test comes first and keeps the read of the fourth character in range.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// One "<64 hex>  <name>" line into the map; false when the line breaks a rule.
bool read_sums_line(std::string_view line, std::map<std::string, std::string>& sums,
                    std::set<std::string>& lowered_names) {
  // The first double space must follow exactly 64 characters, which also proves that the line has
  // the 66 that the second substr needs. With a third space the name would begin with a space,
  // which the character check refuses.
  if (line.find("  ") != 64) return false;
  const std::string_view digest = line.substr(0, 64);
  const std::string_view name = line.substr(66);
  if (!common::is_hex_text(digest, 64, common::HexCase::lower)) return false;
  if (name.empty() || name.size() > kMaxSumsNameBytes) return false;
  if (!std::all_of(name.begin(), name.end(), sums_name_char)) return false;
  // Slashes are already excluded by the character check; with these dot rules the name can be
  // neither a hidden file nor a step to a parent directory.
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) {
    return false;
  }
  if (reserved_stem(name)) return false;
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  // Names that differ only in case, such as "A.deb" and "a.deb", count as duplicates, as they
  // would be one file on a case-insensitive file system. The emplace below therefore never meets
  // an existing key.
  if (!lowered_names.insert(std::move(lowered)).second) return false;
  sums.emplace(std::string(name), std::string(digest));
  return true;
}

std::optional<std::map<std::string, std::string>> read_sums(std::string_view text) {
  if (text.empty() || text.back() != '\n' || text.find('\r') != std::string_view::npos) {
    return std::nullopt;
  }
  std::map<std::string, std::string> sums;
  std::set<std::string> lowered_names;
  // Without its final line feed the text ends with its last line, so the loop does not see an
  // empty one after it. Any other empty line has no double space and makes the whole list fail.
  std::string_view rest = text.substr(0, text.size() - 1);
  for (;;) {
    const auto newline = rest.find('\n');
    if (!read_sums_line(rest.substr(0, newline), sums, lowered_names)) return std::nullopt;
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return sums;
}

// Answers null both for a missing key and for a value that is not an object, so callers need one
// check for either. The pointer leads into the given object and must not outlive it.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Takes the null that member may return, and looks at the type before it reads the string.
bool string_is(const Value* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Only lowercase is accepted, so digests can later be compared as plain text.
bool hex_digest(const Value* value) {
  return value != nullptr && value->is_string() &&
         common::is_hex_text(value->get_ref<const std::string&>(), 64, common::HexCase::lower);
}

// The record's members in the order of the release table; `shell_sha256` receives the digest the
// desktop executable must have.
bool record_matches(const Value& record, const manifest::RuntimeManifest& runtime,
                    const std::map<std::string, std::string>& sums, std::string& shell_sha256) {
  // The expected values come from the runtime's manifest and built-in constants, never from the
  // record. For version 1.2.3 the package must be "Zelk_1.2.3_amd64.deb".
  const TargetSpec target = TargetSpec::for_target(runtime.app_version);
  if (!string_is(member(record, "schema"), kReleaseSchema)) return false;
  if (!string_is(member(record, "product"), "Zelk")) return false;
  if (!string_is(member(record, "version"), runtime.app_version)) return false;
  const Value* git = member(record, "git");
  if (git == nullptr || !string_is(member(*git, "commit"), runtime.source.git_commit)) return false;
  if (!string_is(member(*git, "sdk_commit"), runtime.source.sdk_commit)) return false;
  const Value* signature = member(record, "signature");
  if (signature == nullptr || !string_is(member(*signature, "sums"), kSumsFileName)) return false;
  if (!string_is(member(*signature, "minisig"), kSumsSignatureFileName)) return false;
  if (!string_is(member(*signature, "public_key_file"), kPublicKeyFileName)) return false;

  // Only this platform's entry is read; entries for other targets have no influence on the
  // outcome.
  const Value* files = member(record, "files");
  const Value* file = files == nullptr ? nullptr : member(*files, target.target_key);
  if (file == nullptr || !exact_keys(*file, {"os", "arch", "installer", "file", "size", "sha256",
                                             "signature_file", "url"})) {
    return false;
  }
  if (!string_is(member(*file, "os"), target.os)) return false;
  if (!string_is(member(*file, "arch"), target.arch)) return false;
  if (!string_is(member(*file, "installer"), target.installer)) return false;
  if (!string_is(member(*file, "file"), target.package_file)) return false;
  if (!string_is(member(*file, "signature_file"), target.package_file + ".sig")) return false;
  const std::string_view base = release_download_base();
  // The whole address is rebuilt and compared, not just its beginning, so the record cannot point
  // to another path under the same base. Version 1.2.3 must give the base followed by
  // "/desktop/1.2.3/Zelk_1.2.3_amd64.deb".
  const std::string url = std::string(base) + "/desktop/" + runtime.app_version + "/" +
                          target.package_file;
  if (base.empty() || !string_is(member(*file, "url"), url)) return false;
  const Value* size = member(*file, "size");
  // A negative number, a fraction or a string stops here, so the conversion below has nothing to
  // round or wrap.
  if (size == nullptr || !size->is_number_unsigned()) return false;
  const auto size_value = size->get<std::uint64_t>();
  if (size_value < 1 || size_value > kMaxPackageSize) return false;
  const Value* sha256 = member(*file, "sha256");
  if (!hex_digest(sha256)) return false;
  // The record and the signed list must state the same digest for the package. The package itself
  // is not read here, so whoever holds the file still has to hash it.
  const auto package_sum = sums.find(target.package_file);
  if (package_sum == sums.end() || package_sum->second != sha256->get_ref<const std::string&>()) {
    return false;
  }
  // The entry only has to exist: the record carries no digest of the signature file to compare it
  // with.
  if (!sums.contains(target.package_file + ".sig")) return false;

  const Value* integrity = member(record, "integrity");
  const Value* digests = integrity == nullptr ? nullptr : member(*integrity, target.target_key);
  if (digests == nullptr ||
      !exact_keys(*digests, {"shell_sha256", "sidecar_sha256", "bundle_sha256"})) {
    return false;
  }
  // All three digests must be well formed, although only the shell's is handed on. The loop also
  // proves that the pointer dereferenced after it is not null.
  for (const auto key : {"shell_sha256", "sidecar_sha256", "bundle_sha256"}) {
    if (!hex_digest(member(*digests, key))) return false;
  }
  shell_sha256 = member(*digests, "shell_sha256")->get<std::string>();
  return true;
}

}  // namespace

TargetSpec TargetSpec::for_target(std::string_view version) {
  // Only the package name depends on the version; the other members keep their defaults.
  TargetSpec spec;
  spec.package_file = "Zelk_" + std::string(version) + "_amd64.deb";
  return spec;
}

std::string_view release_download_base() noexcept { return build_settings::kReleaseBaseUrl; }

std::expected<VerifiedDesktopRelease, DesktopReleaseFailure> verify(
    std::span<const std::uint8_t> release, std::span<const std::uint8_t> sums,
    std::span<const std::uint8_t> signature, const manifest::VerifiedManifest& runtime) {
  using F = DesktopReleaseFailure;
  // Bounds come before any parsing or hashing, so the work spent on unproven input stays limited.
  // A text of exactly the maximum size is accepted.
  if (release.empty() || release.size() > kMaxReleaseBytes || sums.empty() ||
      sums.size() > kMaxSumsBytes || signature.empty() || signature.size() > kMaxSignatureBytes) {
    return fail(F::Size);
  }
  const manifest::RuntimeManifest& m = runtime.record();
  if (m.target != manifest::Target::linux_x64) return fail(F::Record);

  const std::string_view sums_text = text_of(sums);
  if (!common::is_valid_utf8(sums_text)) return fail(F::Sums);

  auto parsed = minisign::parse_signature(text_of(signature));
  if (!parsed) return fail(F::Signature);
  // Without a usable release key every release is refused as a signature failure; the test for it
  // must stay ahead of the dereference.
  const auto& key = manifest::release_key();
  if (!key || !minisign::verify(*key, *parsed, sums, minisign::Legacy::refuse)) {
    return fail(F::Signature);
  }

  const auto sums_map = read_sums(sums_text);
  if (!sums_map || sums_map->empty()) return fail(F::Sums);
  // This digest is the only link between the signature and the record, because the signature is
  // checked over the list alone.
  const auto release_sum = sums_map->find(std::string(kReleaseFileName));
  if (release_sum == sums_map->end() || release_sum->second != common::sha256_hex(release)) {
    return fail(F::Sums);
  }

  const std::string_view release_text = text_of(release);
  if (!common::is_valid_utf8(release_text)) return fail(F::Record);
  auto record = parse_json_strict(release_text);
  if (!record || !record->is_object()) return fail(F::Record);
  std::string shell_sha256;
  if (!record_matches(*record, m, *sums_map, shell_sha256)) return fail(F::Record);

  // The whole comment must match, for example "zelk-desktop 1.2.3", so one with another version or
  // with added text is refused even when the record fits.
  if (parsed->trusted_comment != std::string(kTrustedCommentPrefix) + m.app_version) {
    return fail(F::Signature);
  }

  // The texts are copied, so the result outlives the caller's buffers. Version and commits are
  // taken from the manifest, which record_matches has found equal to the record's.
  VerifiedDesktopRelease out;
  out.release_ = std::string(release_text);
  out.sums_ = std::string(sums_text);
  out.signature_ = std::string(text_of(signature));
  out.version_ = m.app_version;
  out.git_commit_ = m.source.git_commit;
  out.sdk_commit_ = m.source.sdk_commit;
  out.shell_sha256_ = std::move(shell_sha256);
  return out;
}

std::expected<VerifiedDesktopRelease, DesktopReleaseFailure> verify(
    std::span<const std::uint8_t> release, std::span<const std::uint8_t> sums,
    std::span<const std::uint8_t> signature,
    const installed_files::VerifiedInstalledPayload& runtime) {
  // Only the other overload is a friend of the result type, so this one has to go through it.
  return verify(release, sums, signature, runtime.manifest());
}

}  // namespace zelk::bridge::desktop_release
