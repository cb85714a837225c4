/*
 * Turns minisign key and signature texts into PublicKey and Signature values and checks Ed25519
 * signatures over data or its BLAKE2b-512 digest. Parsing comes first; verify or verify_digest
 * then compares the key ids, checks the data signature, and last checks the global signature that
 * covers the trusted comment. verify_text runs both stages and returns the parsed signature once
 * it has verified. Failures come back as an Error in std::expected, and no state is kept between
 * calls.
 */
#include "zelk/common/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "zelk/common/encoding.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::common::minisign {

namespace {

constexpr std::size_t kSignatureLineBytes = 2 + kKeyIdSize + 64;
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdSize + 32;

std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

// N comes from the destination array. Bounds are not checked here: callers compare the decoded
// length with the expected total first, or the copy could read past the vector.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes,
               std::size_t offset) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

// The global signature signs the 64 signature bytes followed by the trusted comment's bytes.
bool global_signature_valid(const PublicKey& key, const Signature& signature) {
  std::vector<std::uint8_t> message(signature.signature.begin(), signature.signature.end());
  message.insert(message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return ed25519_verify(key.key, message, signature.global_signature);
}

}  // namespace

std::string_view to_string(Error error) noexcept {
  // Without a default case, compilers can warn when a new Error has no text; the return after the
  // switch covers values outside the enumeration.
  switch (error) {
    case Error::malformed_key: return "malformed minisign public key";
    case Error::malformed_signature: return "malformed minisign signature";
    case Error::legacy_refused: return "legacy minisign signature refused";
    case Error::key_id_mismatch: return "minisign key id mismatch";
    case Error::invalid_signature: return "minisign signature does not verify";
    case Error::invalid_global_signature: return "minisign global signature does not verify";
  }
  return "minisign error";
}

std::expected<PublicKey, Error> parse_public_key(std::string_view base64) {
  // The exact length is required before decoding, so even a trailing newline is refused;
  // parse_public_key_file must cut it off first.
  if (base64.size() != kPublicKeyTextSize) return fail(Error::malformed_key);
  auto bytes = base64_decode(base64);
  if (!bytes || bytes->size() != kPublicKeyBytes) return fail(Error::malformed_key);
  // Keys carry 'Ed' even when their signatures are prehashed and carry 'ED'.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail(Error::malformed_key);
  PublicKey key;
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 2 + kKeyIdSize);
  return key;
}

std::expected<PublicKey, Error> parse_public_key_file(std::string_view text) {
  if (!is_valid_utf8(text) || text.find('\r') != std::string_view::npos) {
    return fail(Error::malformed_key);
  }
  // The final newline is optional here, unlike in parse_signature. One is removed, so a second
  // stays in key_line and is refused below.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return fail(Error::malformed_key);
  const std::string_view comment = text.substr(0, newline);
  const std::string_view key_line = text.substr(newline + 1);
  if (!comment.starts_with(kUntrustedPrefix) || key_line.find('\n') != std::string_view::npos) {
    return fail(Error::malformed_key);
  }
  return parse_public_key(key_line);
}

std::string public_key_text(const PublicKey& key) {
  std::vector<std::uint8_t> bytes{'E', 'd'};
  bytes.insert(bytes.end(), key.key_id.begin(), key.key_id.end());
  bytes.insert(bytes.end(), key.key.begin(), key.key.end());
  return base64_encode(bytes);
}

std::expected<Signature, Error> parse_signature(std::string_view text) {
  // The grammar is checked before anything is decoded, so a text with other line ends or an extra
  // line is refused whatever its lines hold.
  if (!is_valid_utf8(text) || text.empty() || text.back() != '\n' ||
      text.find('\r') != std::string_view::npos) {
    return fail(Error::malformed_signature);
  }
  std::string_view body = text.substr(0, text.size() - 1);
  std::array<std::string_view, 4> lines;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto newline = body.find('\n');
    // The first three lines need a newline after them and the fourth must hold none: a three-line
    // text fails at i = 2, a five-line text at i = 3.
    if (i + 1 < lines.size()) {
      if (newline == std::string_view::npos) return fail(Error::malformed_signature);
      lines[i] = body.substr(0, newline);
      body.remove_prefix(newline + 1);
    } else {
      if (newline != std::string_view::npos) return fail(Error::malformed_signature);
      lines[i] = body;
    }
  }
  if (!lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix) ||
      lines[1].empty() || lines[3].empty()) {
    return fail(Error::malformed_signature);
  }

  auto signature_bytes = base64_decode(lines[1]);
  if (!signature_bytes || signature_bytes->size() != kSignatureLineBytes) {
    return fail(Error::malformed_signature);
  }
  auto global_bytes = base64_decode(lines[3]);
  if (!global_bytes || global_bytes->size() != 64) return fail(Error::malformed_signature);

  Signature out;
  const auto& s = *signature_bytes;
  // The second letter's case decides what was signed: 'ED' means the digest of the data, 'Ed' the
  // data itself.
  if (s[0] == 'E' && s[1] == 'D') {
    out.algorithm = Algorithm::prehashed;
  } else if (s[0] == 'E' && s[1] == 'd') {
    out.algorithm = Algorithm::legacy;
  } else {
    return fail(Error::malformed_signature);
  }
  copy_into(out.key_id, s, 2);
  copy_into(out.signature, s, 2 + kKeyIdSize);
  copy_into(out.global_signature, *global_bytes, 0);
  // Copied into strings, so the result does not depend on the input text's lifetime. Neither
  // signature covers the untrusted comment; the trusted one counts as authentic only after the
  // global signature verifies.
  out.untrusted_comment = std::string(lines[0].substr(kUntrustedPrefix.size()));
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  return out;
}

std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> data, Legacy legacy) {
  if (signature.algorithm == Algorithm::prehashed) {
    return verify_digest(key, signature, blake2b512(data));
  }
  // Tested before the key id, so a refused legacy signature from another key reports
  // legacy_refused, not key_id_mismatch.
  if (legacy == Legacy::refuse) return fail(Error::legacy_refused);
  // Neither signature covers the key id, so a match proves nothing alone; it lets a wrong key be
  // told apart from changed data.
  if (signature.key_id != key.key_id) return fail(Error::key_id_mismatch);
  if (!ed25519_verify(key.key, data, signature.signature)) return fail(Error::invalid_signature);
  if (!global_signature_valid(key, signature)) return fail(Error::invalid_global_signature);
  return {};
}

std::expected<void, Error> verify_digest(const PublicKey& key, const Signature& signature,
                                         const Blake2b512Digest& digest) {
  // A legacy signature covers the data itself, so a digest cannot verify it, whatever the caller's
  // legacy policy.
  if (signature.algorithm != Algorithm::prehashed) return fail(Error::legacy_refused);
  if (signature.key_id != key.key_id) return fail(Error::key_id_mismatch);
  if (!ed25519_verify(key.key, digest, signature.signature)) return fail(Error::invalid_signature);
  if (!global_signature_valid(key, signature)) return fail(Error::invalid_global_signature);
  return {};
}

std::expected<Signature, Error> verify_text(const PublicKey& key, std::string_view signature_text,
                                            std::span<const std::uint8_t> data, Legacy legacy) {
  auto signature = parse_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  if (auto ok = verify(key, *signature, data, legacy); !ok) return std::unexpected(ok.error());
  return signature;
}

}  // namespace zelk::common::minisign
