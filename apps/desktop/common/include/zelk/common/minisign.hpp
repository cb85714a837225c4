// The one minisign verifier of the programs: public keys (the base64 of "Ed", an 8-byte key id
// and the 32-byte Ed25519 key, alone or in the two-line key file), the four-line signature file,
// and verification of the prehashed form ("ED": Ed25519 over the BLAKE2b-512 digest of the data)
// and, only where a caller allows it, the legacy form ("Ed": Ed25519 over the data itself), with
// the key id check and the global signature over the signature and the trusted comment.
//
// Every release key check (runtime manifests, desktop releases, engine proofs, updates) goes
// through here. The module is pure: it reads no file, holds no key of its own and decides nothing
// about what a trusted comment must say; callers compare the comment after a successful check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zelk/common/crypto.hpp"

namespace zelk::common::minisign {

inline constexpr std::size_t kKeyIdSize = 8;
// Base64 length of a public key line: 2 + 8 + 32 bytes.
inline constexpr std::size_t kPublicKeyTextSize = 56;
inline constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedPrefix = "trusted comment: ";

using KeyId = std::array<std::uint8_t, kKeyIdSize>;

enum class Algorithm : std::uint8_t {
  legacy,     // "Ed": the data itself is signed
  prehashed,  // "ED": the BLAKE2b-512 digest of the data is signed
};

struct PublicKey {
  KeyId key_id{};
  Ed25519PublicKey key{};
  bool operator==(const PublicKey&) const = default;
};

struct Signature {
  Algorithm algorithm = Algorithm::prehashed;
  KeyId key_id{};
  Ed25519Signature signature{};
  std::string untrusted_comment;  // line 1 after "untrusted comment: "
  std::string trusted_comment;    // line 3 after "trusted comment: "
  Ed25519Signature global_signature{};
};

enum class Error : std::uint8_t {
  malformed_key,             // not the base64 of "Ed", a key id and a key, or not a key file
  malformed_signature,       // breaks the four-line grammar, or a line does not decode
  legacy_refused,            // a legacy signature where the caller takes prehashed ones only
  key_id_mismatch,           // signed with another key
  invalid_signature,         // the data (or its digest) does not verify
  invalid_global_signature,  // the trusted comment or the signature line was altered
};

std::string_view to_string(Error error) noexcept;

// Whether a check takes legacy signatures. Only installer signatures of the updater do.
enum class Legacy : std::uint8_t { refuse, accept };

// The 56-character key line, strict padded base64, algorithm "Ed".
std::expected<PublicKey, Error> parse_public_key(std::string_view base64);
// A key file: "untrusted comment: …", a line feed, the key line, and an optional final line feed.
std::expected<PublicKey, Error> parse_public_key_file(std::string_view text);
// The key line of a key (the inverse of parse_public_key).
std::string public_key_text(const PublicKey& key);

// A signature file, exactly: valid UTF-8 ending in a line feed, no carriage return, four lines;
// line 1 begins with "untrusted comment: ", line 3 with "trusted comment: "; line 2 is the
// base64 of the algorithm tag, the key id and the 64-byte signature, line 4 the base64 of the
// 64-byte global signature. Either comment may be empty.
std::expected<Signature, Error> parse_signature(std::string_view text);

// Checks a parsed signature of `data` with `key`: the algorithm against the policy (a refused
// legacy signature is not checked at all), the key id, the data signature, then the global
// signature over the signature bytes followed by the trusted comment.
std::expected<void, Error> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> data,
                                  Legacy legacy = Legacy::refuse);

// The same for data the caller hashed itself while streaming it (prehashed signatures only; a
// legacy signature cannot be checked against a digest and is refused).
std::expected<void, Error> verify_digest(const PublicKey& key, const Signature& signature,
                                         const Blake2b512Digest& digest);

// parse_signature, then verify; gives the parsed signature so the caller can read its trusted
// comment.
std::expected<Signature, Error> verify_text(const PublicKey& key, std::string_view signature_text,
                                            std::span<const std::uint8_t> data,
                                            Legacy legacy = Legacy::refuse);

}  // namespace zelk::common::minisign
