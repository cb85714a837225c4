/*
 * Builds the proof checks in layers: character and component tests feed the version and path
 * grammars, which in turn feed the checksum list and the manifest lookup. `verify_engine` uses
 * them in a chain: `verify_minisign` accepts the checksum bytes, `parse_sums` turns them into a
 * map, the manifest's digest is compared with its entry there, and only then does `release_target`
 * read the manifest. A refusal is a bare false or nullopt. Apart from the release key, which
 * `verify_minisign` fetches itself, results depend on the arguments alone.
 */
#include "core/sdk_engine/engine_proofs.hpp"

#include <algorithm>

#include "core/manifest/release_key.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/minisign.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge::sdk_engine {

namespace {

bool ascii_digits(std::string_view text) noexcept {
  // `all_of` holds for an empty range, so the empty test is what refuses a missing number such as
  // the one in "1..3.4".
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool lower_hex_digest(std::string_view text) noexcept { return common::is_hex_text(text, 64, common::HexCase::lower); }

bool forbidden_in_component(char32_t c) noexcept {
  switch (c) {
    case U'"':
    case U'*':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
    case U' ':
      return true;
    default:
      return c < 0x20;
  }
}

bool portable_component(std::string_view part) noexcept {
  // The empty test must stay first, because `back()` on an empty view is undefined.
  if (part.empty() || part == "." || part == ".." || part.back() == '.') return false;
  while (!part.empty()) {
    // Decodes one code point at a time, so malformed UTF-8 is refused here as well as forbidden
    // characters.
    const auto step = common::decode_utf8_step(part);
    if (!step.valid || forbidden_in_component(step.value)) return false;
    part.remove_prefix(step.length);
  }
  return true;
}

const json::Value* member(const json::Value& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  // The pointer leads into `object` and is usable only while that value lives unchanged.
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  // A missing key and a value of another type both come back as null; callers that must tell them
  // apart need `member`.
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool string_is(const json::Value& object, std::string_view key, std::string_view expected) {
  const std::string* s = string_member(object, key);
  return s != nullptr && *s == expected;
}

}  // namespace

bool valid_chromium(std::string_view text) noexcept {
  int pieces = 0;
  while (true) {
    const auto dot = text.find('.');
    // Without a dot, `substr` takes the whole rest, so the last piece is checked too. "1.2.3."
    // fails here on its empty last piece, and "1.2.3" passes here but ends with three pieces.
    if (!ascii_digits(text.substr(0, dot))) return false;
    ++pieces;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return pieces == 4;
}

bool valid_engine_release(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxEngineReleaseBytes) return false;
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return false;
  }
  constexpr std::string_view infix = "-zelk.";
  const auto at = text.find(infix);
  if (at == std::string_view::npos) return false;
  return valid_chromium(text.substr(0, at)) && ascii_digits(text.substr(at + infix.size()));
}

bool portable_rel_path(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxPortablePathBytes) return false;
  if (text.front() == '/' || text.front() == '\\' || text.back() == '/') return false;
  if (text.find("//") != std::string_view::npos) return false;
  while (true) {
    const auto slash = text.find('/');
    // "a/b.txt" is checked as "a", then "b.txt"; the last component has no slash after it and ends
    // the loop.
    if (!portable_component(text.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    text.remove_prefix(slash + 1);
  }
}

std::string hex_sha256(std::span<const std::uint8_t> bytes) { return common::sha256_hex(bytes); }

std::optional<ChecksumMap> parse_sums(std::string_view text) {
  // The required final line feed also keeps the loop below sound: each `find` for a newline
  // succeeds, so `newline + 1` never starts from `npos`.
  if (text.empty() || text.back() != '\n' || text.find('\r') != std::string_view::npos) return std::nullopt;
  if (!common::is_valid_utf8(text)) return std::nullopt;
  ChecksumMap sums;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline + 1);
    if (line.empty()) continue;
    // Splits at the first pair of spaces. A third space would open the name, which the path rule
    // then refuses.
    const auto gap = line.find("  ");
    if (gap == std::string_view::npos) return std::nullopt;
    const std::string_view digest = line.substr(0, gap);
    const std::string_view name = line.substr(gap + 2);
    if (!lower_hex_digest(digest) || !portable_rel_path(name)) return std::nullopt;
    // `emplace` keeps the first digest and reports false for a repeated name, so two digests for
    // one file never compete.
    if (!sums.emplace(std::string(name), std::string(digest)).second) return std::nullopt;
  }
  // Text of line feeds alone gives an empty map, not a failure; the caller's lookup of a name then
  // fails.
  return sums;
}

std::optional<ChecksumMap> parse_sums(std::span<const std::uint8_t> bytes) {
  return parse_sums(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                     std::optional<std::string_view> trusted_comment) {
  const auto& key = manifest::release_key();
  // With no release key available, no signature passes.
  if (!key) return false;
  auto verified = common::minisign::verify_text(*key, signature, data, common::minisign::Legacy::refuse);
  if (!verified) return false;
  // The comment is taken from the verification result, not from the raw signature text. Passing
  // nullopt accepts whatever comment was signed.
  return !trusted_comment || verified->trusted_comment == *trusted_comment;
}

std::optional<ReleaseTarget> release_target(const json::Value& manifest, std::string_view version,
                                            std::string_view chromium, std::string_view target) {
  if (!manifest.is_object()) return std::nullopt;
  // Ties the manifest to the engine being checked, so a manifest for another release is refused
  // before its targets are looked at.
  if (!string_is(manifest, "schema", kReleaseManifestSchema) || !string_is(manifest, "version", version) ||
      !string_is(manifest, "chromium", chromium)) {
    return std::nullopt;
  }
  const json::Value* targets = member(manifest, "targets");
  if (targets == nullptr || !targets->is_object()) return std::nullopt;
  const json::Value* entry = member(*targets, target);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;

  const std::string* file = string_member(*entry, "file");
  const std::string* sha256 = string_member(*entry, "sha256");
  const std::string* binary = string_member(*entry, "binary");
  const json::Value* size = member(*entry, "size");
  if (file == nullptr || sha256 == nullptr || binary == nullptr || size == nullptr) return std::nullopt;
  // Integers only: a negative or fractional number is no size.
  if (!size->is_number_integer() || (!size->is_number_unsigned() && size->get<std::int64_t>() < 0)) return std::nullopt;
  // Negatives must be gone by now: -1 converted to this type would become 18446744073709551615.
  const auto size_value = size->get<std::uint64_t>();
  if (!portable_rel_path(*file) || !portable_rel_path(*binary)) return std::nullopt;
  if (size_value < 1 || size_value > kMaxArchiveSize || !lower_hex_digest(*sha256)) return std::nullopt;

  // Filled by position in the order `ReleaseTarget` declares its members. The first three are all
  // strings, so a swap would still compile.
  ReleaseTarget out{*file, *sha256, *binary, std::nullopt, size_value};
  // Anything but a string counts as no binary digest at all.
  if (const std::string* digest = string_member(*entry, "binary_sha256")) {
    // A string that is not a digest refuses the whole entry, so a damaged digest cannot pass as an
    // absent one and skip the later comparison with the binary's file.
    if (!lower_hex_digest(*digest)) return std::nullopt;
    out.binary_sha256 = *digest;
  }
  return out;
}

}  // namespace zelk::bridge::sdk_engine
