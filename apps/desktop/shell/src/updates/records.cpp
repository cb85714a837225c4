/*
 * Reads the signed release data and holds its parts against each other. The channel document is
 * the anchor: its release digest must match both the release record and that record's line in the
 * checksum list, and its platform entry must agree with the release record, the checksum list and
 * the updater signature file. The functions keep no state and do not know whether an earlier check
 * has run, so the caller has to verify the signature first and pass on only values that were
 * accepted. A refusal comes back as an error text, not as an exception.
 */
#include "updates/records.hpp"

#include "zelk/common/crypto.hpp"
#include "zelk/common/time_format.hpp"
#include "zelk/common/utf8.hpp"



namespace zelk::desktop::update_security {
namespace {

namespace minisign = common::minisign;

// Only a view of the bytes: they must outlive it, and nothing is said about valid UTF-8, which
// callers test where they need it.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One row ties together the names of a platform: `id` is its key in the signed channel,
// `files_key` its key in the release record. They are equal for Linux but differ for Windows, so
// one cannot stand in for the other.
struct PlatformKind {
  std::string_view id;
  std::string_view installer;
  std::string_view files_key;
};
constexpr PlatformKind PLATFORMS[] = {
    {LINUX_PLATFORM, "deb", "linux-x86_64-deb"},
    {WINDOWS_PLATFORM, "nsis", "windows-x86_64"},
};

const PlatformKind* platform_kind(std::string_view id) {
  for (const auto& kind : PLATFORMS)
    if (kind.id == id) return &kind;
  return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Slash and space are left out, so a listed name cannot contain a folder separator.
bool checksum_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '_' || c == '-';
}

constexpr std::string_view DIFFERS = "installer or updater signature differs from signed checksums";
constexpr std::string_view DISAGREES = "signed release metadata disagrees with channel";

}  // namespace

// Capital letters are refused because digests are compared as text, where A and a would differ.
bool is_lower_hex_digest(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

Checked<void> verify_release_signature(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
                                       const std::optional<minisign::PublicKey>& key) {
  const std::string_view text = text_of(signature);
  // The signature text is judged before the key, so a malformed signature is reported as such even
  // when the build has no usable key.
  if (!common::is_valid_utf8(text)) return std::unexpected("invalid signed metadata");
  auto parsed = minisign::parse_signature(text);
  if (!parsed) return std::unexpected("invalid signed metadata");
  if (!key) return std::unexpected("invalid embedded release key");
  // Only prehashed signatures count here, unlike in the installer check.
  if (!minisign::verify(*key, *parsed, data, minisign::Legacy::refuse)) return std::unexpected("update signature is not valid");
  return {};
}

Checked<SignedChannel> read_signed_channel(std::span<const std::uint8_t> document) {
  // This settles only the shape of the document; its identity, times and platform entries are left
  // to the checks below.
  auto read = json::read_document<SignedChannel>(text_of(document));
  if (!read) return std::unexpected("invalid signed channel");
  return std::move(*read);
}

Checked<void> check_channel_identity(const SignedChannel& channel, std::string_view name) {
  // Two entries that include both known ids means exactly these two, so an extra platform is
  // refused as well as a missing one. Comparing the name keeps a validly signed document of one
  // channel from being taken for another. A sequence of 0, the value of an unset field, is
  // refused.
  const bool ok = channel.schema == CHANNEL_SCHEMA && channel.channel == name && channel.sequence != 0 &&
                  is_lower_hex_digest(channel.release_sha256) && channel.platforms.size() == 2 &&
                  channel.platforms.contains(std::string(WINDOWS_PLATFORM)) &&
                  channel.platforms.contains(std::string(LINUX_PLATFORM));
  if (!ok) return std::unexpected("signed channel has an invalid identity");
  return {};
}

Checked<std::int64_t> parse_timestamp(std::string_view text) {
  // Any one character may separate the date from the time; the common reader takes "T" or "t".
  if (text.size() < 11) return std::unexpected("invalid update timestamp");
  std::string normalised(text);
  // A date of the form YYYY-MM-DD fills indexes 0 to 9, so index 10 is the separator. The length
  // test above guarantees that it exists.
  normalised[10] = 'T';
  auto instant = common::parse_rfc3339(normalised);
  if (!instant) return std::unexpected("invalid update timestamp");
  // Nanoseconds since the epoch, divided toward zero (so an instant before 1970 with a fraction
  // rounds up to the millisecond).
  const __int128 nanos = static_cast<__int128>(instant->unix_seconds) * 1'000'000'000 + instant->nanoseconds;
  // The nanoseconds need 128 bits: the year 9999 lies about 253 billion seconds after the epoch,
  // or 2.5e20 nanoseconds, while a 64-bit integer ends near 9.2e18. The milliseconds fit again.
  return static_cast<std::int64_t>(nanos / 1'000'000);
}

Checked<void> check_channel_current(std::int64_t issued_at_ms, std::int64_t expires_at_ms, std::int64_t now_ms) {
  std::int64_t latest_issue = 0;
  // A sum past the largest value is capped there, so an extreme clock value does not wrap to a
  // negative limit.
  if (__builtin_add_overflow(now_ms, CLOCK_SKEW_MS, &latest_issue)) latest_issue = INT64_MAX;
  // The allowance for clock differences applies to the issue time only. At a clock of 1,000,000
  // ms, an issue time up to 1,600,000 passes, but the expiry must be at least 1,000,001 and also
  // later than the issue time.
  if (issued_at_ms <= latest_issue && expires_at_ms > now_ms && expires_at_ms > issued_at_ms) return {};
  return std::unexpected("signed channel is not current");
}

// An id other than the Windows one gets the Debian name, so an unknown id is not noticed here;
// `check_signed_platform` refuses it by its own lookup.
std::string installer_file_name(std::string_view platform_id, std::string_view version) {
  if (platform_id == WINDOWS_PLATFORM) return "Zelk_" + std::string(version) + "_x64-setup.exe";
  return "Zelk_" + std::string(version) + "_amd64.deb";
}

Checked<void> check_signed_platform(std::string_view platform_id, const SignedPlatform& platform,
                                    std::string_view version, std::string_view release_base) {
  const PlatformKind* kind = platform_kind(platform_id);
  const std::string file = installer_file_name(platform_id, version);
  // `kind` is tested first because it is null for an unknown id and is dereferenced next. File
  // name and URL are rebuilt from the version and the release base and must match exactly, so an
  // entry cannot name another host, folder or version.
  const bool ok = kind && platform.installer == kind->installer && platform.file == file &&
                  platform.url == std::string(release_base) + "/" + std::string(version) + "/" + file &&
                  is_lower_hex_digest(platform.sha256) && platform.size >= 1 && platform.size <= MAX_INSTALLER_SIZE &&
                  !platform.updater_signature.empty() && platform.updater_signature.size() <= MAX_UPDATER_SIGNATURE;
  if (!ok) return std::unexpected("signed channel artifact identity is invalid");
  return {};
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return common::sha256_hex(bytes); }

Checked<ReleaseChecksums> parse_release_checksums(std::span<const std::uint8_t> bytes) {
  const std::string_view text = text_of(bytes);
  if (!common::is_valid_utf8(text)) return std::unexpected("invalid release checksums");
  if (text.size() > CHECKSUMS_LIMIT) return std::unexpected("release checksums exceed limit");
  ReleaseChecksums sums;
  std::string_view rest = text;
  while (!rest.empty()) {
    // The last line may end without a newline: `end` is then npos, the line takes all that is left
    // and the loop stops. A final newline adds no empty line, but a blank line between others has
    // no gap and is refused.
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first double space must be at index 64, right after the digest, so the name starts at
    // 66. A shorter digest moves the gap and fails; with a third space the name would begin with a
    // space, which its character test refuses.
    const auto gap = line.find("  ");
    if (gap != 64) return std::unexpected("invalid release checksum line");
    const std::string_view digest = line.substr(0, 64);
    const std::string_view name = line.substr(66);
    bool ok = is_lower_hex_digest(digest) && !name.empty() && name.size() <= 160;
    for (char c : name) ok = ok && checksum_name_char(c);
    // A repeated name is refused even with the same digest, so a lookup never depends on which
    // line came first.
    if (!ok || sums.contains(name)) return std::unexpected("invalid release checksum line");
    sums.emplace(std::string(name), std::string(digest));
  }
  if (sums.empty()) return std::unexpected("empty release checksums");
  return sums;
}

Checked<void> check_release_identity(std::span<const std::uint8_t> release, const ReleaseChecksums& sums,
                                     std::string_view release_sha256) {
  const auto listed = sums.find("release.json");
  // Three digests have to agree: the one computed from the bytes, the one in the signed channel
  // and the one in the checksum list. The size limit stands first, so an oversized record is not
  // hashed.
  if (release.size() > RELEASE_LIMIT || sha256_hex(release) != release_sha256 || listed == sums.end() ||
      listed->second != release_sha256)
    return std::unexpected("immutable release identity differs from signed channel");
  return {};
}

Checked<void> check_updater_signature_file(std::span<const std::uint8_t> signature_file,
                                           const ReleaseChecksums& sums, const SignedPlatform& platform) {
  const auto installer = sums.find(platform.file);
  const auto signature = sums.find(platform.file + ".sig");
  // The digest covers the signature file as it was received, including trailing white space; the
  // trimming below serves only the text comparison.
  if (installer == sums.end() || installer->second != platform.sha256 || signature == sums.end() ||
      signature->second != sha256_hex(signature_file))
    return std::unexpected(std::string(DIFFERS));
  std::string_view text = text_of(signature_file);
  if (!common::is_valid_utf8(text)) return std::unexpected("invalid updater signature");
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\f' || text.back() == '\v'))
    text.remove_suffix(1);
  // With the end trimmed, a file holding abc and a newline equals a signed value of abc. White
  // space at the start is kept and makes the two differ.
  if (text != platform.updater_signature) return std::unexpected(std::string(DIFFERS));
  return {};
}

Checked<std::string> check_release_metadata(std::span<const std::uint8_t> release, std::string_view version,
                                            std::string_view platform_id, const SignedPlatform& platform) {
  // General JSON: a repeated key counts with its last value.
  auto value = json::read_value(text_of(release), {}, false);
  if (!value) return std::unexpected("invalid release metadata");
  const PlatformKind* kind = platform_kind(platform_id);
  if (!kind) return std::unexpected(std::string(DISAGREES));
  // The part before the first hyphen: linux-x86_64-deb gives linux, and windows-x86_64-nsis gives
  // windows.
  const std::string_view os = platform_id.substr(0, platform_id.find('-'));

  // A value that is no object, a missing key and a member that is no string all count as a
  // mismatch. Passing this test therefore also proves that `doc`, and later `entry`, is an object
  // before `find` is called on it directly.
  auto text_is = [](const json::Value& object, std::string_view key, std::string_view expected) {
    if (!object.is_object()) return false;
    const auto found = object.find(std::string(key));
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
  };
  const json::Value& doc = *value;
  if (!text_is(doc, "schema", RELEASE_SCHEMA) || !text_is(doc, "product", "Zelk") || !text_is(doc, "version", version))
    return std::unexpected(std::string(DISAGREES));
  const auto files = doc.find("files");
  if (files == doc.end() || !files->is_object()) return std::unexpected(std::string(DISAGREES));
  const auto entry_it = files->find(std::string(kind->files_key));
  if (entry_it == files->end()) return std::unexpected(std::string(DISAGREES));
  const json::Value& entry = *entry_it;
  if (!text_is(entry, "os", os) || !text_is(entry, "arch", "x86_64") || !text_is(entry, "installer", platform.installer) ||
      !text_is(entry, "file", platform.file))
    return std::unexpected(std::string(DISAGREES));
  const auto size = entry.find("size");
  // Only an exact non-negative integer matches: 12.0 or -1 never does.
  if (size == entry.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() != platform.size)
    return std::unexpected(std::string(DISAGREES));
  if (!text_is(entry, "sha256", platform.sha256) || !text_is(entry, "url", platform.url) ||
      !text_is(entry, "signature_file", platform.file + ".sig"))
    return std::unexpected(std::string(DISAGREES));
  // Read last, so notes are returned only for a record that agrees with the channel. They must be
  // present as a string, but an empty one is accepted.
  const auto notes = doc.find("notes");
  if (notes == doc.end() || !notes->is_string()) return std::unexpected("invalid signed release notes");
  return notes->get<std::string>();
}

}  // namespace zelk::desktop::update_security
