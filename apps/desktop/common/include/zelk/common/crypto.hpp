// The one cryptography facade of the programs, over OpenSSL 3 libcrypto (EVP interfaces only):
// SHA-256 and BLAKE2b-512 digests, Ed25519 signatures, X25519 key agreement, HMAC-SHA-256,
// HKDF-SHA-256 and the ChaCha20-Poly1305 AEAD. Private keys, shared secrets, derived keys and
// opened plaintexts come back in SecretBuffer. Nothing else in the programs includes OpenSSL
// headers for these operations. This module draws no randomness: keys, seeds and nonces are
// the caller's (from the random source interface), and it never logs key material.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/common/secret.hpp"

// OpenSSL's digest context, declared here so that this header does not pull in OpenSSL.
struct evp_md_ctx_st;

namespace zelk::common {

enum class CryptoError {
  invalid_key_length,    // a key or seed is not the size its algorithm takes
  invalid_nonce_length,  // an AEAD nonce is not 12 bytes
  invalid_length,        // an output length out of range, or a sealed text shorter than its tag
  invalid_public_key,    // a peer key that gives no usable shared secret (a low-order point)
  authentication_failed, // an AEAD text, its nonce or its associated data was altered
  backend_failure,       // libcrypto refused the operation (allocation, missing algorithm)
};

std::string_view to_string(CryptoError error) noexcept;

using Sha256Digest = std::array<std::uint8_t, 32>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;
using HmacSha256Tag = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using X25519PublicKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

// Streaming digests. finish() returns the digest and starts over, so one object can hash several
// inputs in turn. A moved-from hasher may only be destroyed or assigned to. These operations
// cannot fail short of libcrypto itself being unusable, in which case the program is aborted
// rather than handed a wrong digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text) { update(byte_view(text)); }
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(Blake2b512&& other) noexcept;
  Blake2b512& operator=(Blake2b512&& other) noexcept;
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text) { update(byte_view(text)); }
  Blake2b512Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
// 64 lowercase hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
Blake2b512Digest blake2b512(std::span<const std::uint8_t> bytes);

// Ed25519 (RFC 8032, pure form). The private key is the 32-byte seed.
std::expected<Ed25519PublicKey, CryptoError> ed25519_public_from_seed(
    std::span<const std::uint8_t> seed);
std::expected<Ed25519Signature, CryptoError> ed25519_sign(std::span<const std::uint8_t> seed,
                                                          std::span<const std::uint8_t> message);
// True only for a 32-byte public key and a 64-byte signature that verify over the message.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) noexcept;

// X25519 (RFC 7748) over 32-byte keys. A shared secret of all zeros (a low-order peer key) is
// refused with invalid_public_key, as every protocol built on X25519 requires.
std::expected<X25519PublicKey, CryptoError> x25519_public_from_private(
    std::span<const std::uint8_t> private_key);
std::expected<SecretBuffer, CryptoError> x25519_shared(std::span<const std::uint8_t> private_key,
                                                       std::span<const std::uint8_t> peer_public);

std::expected<HmacSha256Tag, CryptoError> hmac_sha256(std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> message);
// RFC 5869 extract-and-expand; `length` from 1 to 8160 (255 blocks of 32 bytes).
std::expected<SecretBuffer, CryptoError> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                                     std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> info,
                                                     std::size_t length);

// ChaCha20-Poly1305 (RFC 8439). seal returns the ciphertext followed by the 16-byte tag; open
// takes that form back and returns the plaintext only when the tag verifies.
std::expected<std::vector<std::uint8_t>, CryptoError> chacha20_poly1305_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
std::expected<SecretBuffer, CryptoError> chacha20_poly1305_open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

}  // namespace zelk::common
