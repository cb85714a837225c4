/*
 * Wraps libcrypto to give hashing, signatures, key agreement, key derivation and authenticated
 * encryption behind spans, fixed-size arrays and secret buffers. Fixed-length keys, seeds and
 * nonces are measured before libcrypto reads them, so a wrong size becomes a returned refusal.
 * Most handles live in unique_ptr wrappers for a single call; the two hash classes instead keep a
 * context between calls, taking any number of updates and then a finish. Failures come back as a
 * CryptoError with the thread's error queue emptied, except that a digest failure aborts the
 * process and signature checking just answers false.
 */
#include "zelk/common/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "zelk/common/encoding.hpp"

namespace zelk::common {

namespace {

// libcrypto treats a null pointer with length 0 differently from an empty buffer in a few places
// (an HMAC key, one-shot signing); every empty input is handed over as a valid pointer instead.
const unsigned char kEmpty[1] = {0};

// The address is borrowed from the caller's span. Pass the span's own size with it, never the size
// of kEmpty, whose one byte is not input.
const unsigned char* ptr(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? kEmpty : bytes.data();
}

// These deleters let the early returns below drop half-built state without cleanup code.
// unique_ptr skips them for null, so a failed constructor call can be wrapped first and tested
// afterwards.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// A failed libcrypto call leaves entries in the thread's error queue, where later, unrelated
// callers (the TLS client) would find them; every refusal here empties it first.
std::unexpected<CryptoError> fail(CryptoError error) {
  ERR_clear_error();
  return std::unexpected(error);
}

// The hash interface has no error channel, so a failing digest ends the process rather than hand
// out a wrong hash.
[[noreturn]] void digest_failure(const char* what) {
  std::fputs("fatal: libcrypto digest failure: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Returns an owning raw pointer, never null; the hash class that stores it must free it.
EVP_MD_CTX* new_digest(const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    digest_failure("init");
  }
  return ctx;
}

void digest_update(EVP_MD_CTX* ctx, std::span<const std::uint8_t> bytes) {
  // An empty span may have a null data pointer, so it is skipped; hashing nothing leaves the state
  // as it was.
  if (!bytes.empty() && EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) {
    digest_failure("update");
  }
}

// N must be the digest's real size, 32 for SHA-256 and 64 for BLAKE2b-512. libcrypto writes the
// full digest whatever N is, so a smaller N would overrun the array before the length comparison
// could notice.
template <std::size_t N>
std::array<std::uint8_t, N> digest_finish(EVP_MD_CTX* ctx) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  // Re-initialising with a null type keeps the digest type and starts a fresh computation.
  if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != N ||
      EVP_DigestInit_ex2(ctx, nullptr, nullptr) != 1) {
    digest_failure("final");
  }
  return out;
}

// Yields null when libcrypto refuses the key, and leaves its error entries queued; the caller
// tests for null and clears them through fail.
Pkey raw_private(const char* type, std::span<const std::uint8_t> key) {
  return Pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, type, nullptr, key.data(), key.size()));
}

Pkey raw_public(const char* type, std::span<const std::uint8_t> key) {
  return Pkey(EVP_PKEY_new_raw_public_key_ex(nullptr, type, nullptr, key.data(), key.size()));
}

// Accepts a null key and reports it as a backend failure, so the result of raw_private can be
// passed straight in without a separate test.
std::expected<std::array<std::uint8_t, 32>, CryptoError> raw_public_of(const Pkey& key) {
  std::array<std::uint8_t, 32> out{};
  // In and out parameter: the room available before the call, the bytes written after it.
  std::size_t length = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 ||
      length != out.size()) {
    return fail(CryptoError::backend_failure);
  }
  return out;
}

// The EVP cipher interface takes int lengths; larger inputs go through in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

// Feeds one input through the cipher. A null `out` marks the bytes as associated data, which is
// authenticated but produces no output, so it must all be fed before the first byte of text. Empty
// input makes no libcrypto call at all.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> in,
                   bool encrypt) {
  std::size_t done = 0;
  while (done < in.size()) {
    // An input of 2.5 GiB goes through as slices of 1, 1 and 0.5 GiB, each of which fits an int;
    // `done` moves the input and output positions together.
    const std::size_t slice = std::min(kMaxSlice, in.size() - done);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out ? out + done : nullptr, &written,
                                               in.data() + done, static_cast<int>(slice))
                           : EVP_DecryptUpdate(ctx, out ? out + done : nullptr, &written,
                                               in.data() + done, static_cast<int>(slice));
    // ChaCha20-Poly1305 is a stream cipher: every input byte yields one output byte at once.
    if (ok != 1 || (out != nullptr && static_cast<std::size_t>(written) != slice)) {
      return false;
    }
    done += slice;
  }
  return true;
}

// Prepares a context with cipher, key and nonce set, for one message in one direction. When
// sealing, a nonce must never be used twice with the same key, and nothing here tracks that.
std::expected<CipherCtx, CryptoError> aead_context(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> nonce,
                                                   bool encrypt) {
  // The init calls take bare pointers without lengths, so a short key or nonce would be read past
  // its end. Plain std::unexpected is enough at this point, since libcrypto has queued no error
  // yet.
  if (key.size() != kAeadKeySize) {
    return std::unexpected(CryptoError::invalid_key_length);
  }
  if (nonce.size() != kAeadNonceSize) {
    return std::unexpected(CryptoError::invalid_nonce_length);
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    return fail(CryptoError::backend_failure);
  }
  const int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key.data(),
                                               nonce.data(), nullptr)
                         : EVP_DecryptInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key.data(),
                                               nonce.data(), nullptr);
  if (ok != 1) {
    return fail(CryptoError::backend_failure);
  }
  return ctx;
}

}  // namespace

// The final return serves values outside the enumeration. With no default label, a compiler can
// warn about an enumerator that lacks a text.
std::string_view to_string(CryptoError error) noexcept {
  switch (error) {
    case CryptoError::invalid_key_length:
      return "invalid key length";
    case CryptoError::invalid_nonce_length:
      return "invalid nonce length";
    case CryptoError::invalid_length:
      return "invalid length";
    case CryptoError::invalid_public_key:
      return "invalid public key";
    case CryptoError::authentication_failed:
      return "authentication failed";
    case CryptoError::backend_failure:
      return "cryptography backend failure";
  }
  return "cryptography error";
}

Sha256::Sha256() : ctx_(new_digest(EVP_sha256())) {}
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
// The source is left with a null context: it may be destroyed or assigned to, but not updated or
// finished. Freeing null does nothing, so its destructor is harmless.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-move would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}
void Sha256::update(std::span<const std::uint8_t> bytes) { digest_update(ctx_, bytes); }
// Finishing also restarts the computation, so the same object can hash another message straight
// away.
Sha256Digest Sha256::finish() { return digest_finish<32>(ctx_); }

// Follows the same ownership, move and reuse rules as Sha256.
Blake2b512::Blake2b512() : ctx_(new_digest(EVP_blake2b512())) {}
Blake2b512::~Blake2b512() { EVP_MD_CTX_free(ctx_); }
Blake2b512::Blake2b512(Blake2b512&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Blake2b512& Blake2b512::operator=(Blake2b512&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}
void Blake2b512::update(std::span<const std::uint8_t> bytes) { digest_update(ctx_, bytes); }
Blake2b512Digest Blake2b512::finish() { return digest_finish<64>(ctx_); }

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }

Blake2b512Digest blake2b512(std::span<const std::uint8_t> bytes) {
  Blake2b512 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

// The seed is the raw private key form that libcrypto takes; the public key is computed from it
// while the key object is built.
std::expected<Ed25519PublicKey, CryptoError> ed25519_public_from_seed(
    std::span<const std::uint8_t> seed) {
  if (seed.size() != kEd25519SeedSize) {
    return std::unexpected(CryptoError::invalid_key_length);
  }
  return raw_public_of(raw_private("ED25519", seed));
}

// Ed25519 signing is deterministic: the same seed and message give the same signature, and no
// random source is needed.
std::expected<Ed25519Signature, CryptoError> ed25519_sign(std::span<const std::uint8_t> seed,
                                                          std::span<const std::uint8_t> message) {
  if (seed.size() != kEd25519SeedSize) {
    return std::unexpected(CryptoError::invalid_key_length);
  }
  Pkey key = raw_private("ED25519", seed);
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest arguments stay null because Ed25519 hashes internally and libcrypto refuses a
  // separately chosen digest.
  if (!key || !ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
          1) {
    return fail(CryptoError::backend_failure);
  }
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  // The whole message goes in one call, as plain Ed25519 has no incremental form here.
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, ptr(message), message.size()) != 1 ||
      length != signature.size()) {
    return fail(CryptoError::backend_failure);
  }
  return signature;
}

// A wrong size, an unusable key and a signature that does not match all give false, so callers
// cannot tell them apart.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) noexcept {
  if (public_key.size() != 32 || signature.size() != 64) {
    return false;
  }
  Pkey key = raw_public("ED25519", public_key);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx ||
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                              nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  // Compare with 1 exactly: libcrypto returns 0 for a mismatch but may return a negative number
  // for other errors, which would count as true in a plain test.
  const bool valid = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                      ptr(message), message.size()) == 1;
  if (!valid) {
    ERR_clear_error();
  }
  return valid;
}

std::expected<X25519PublicKey, CryptoError> x25519_public_from_private(
    std::span<const std::uint8_t> private_key) {
  if (private_key.size() != kX25519KeySize) {
    return std::unexpected(CryptoError::invalid_key_length);
  }
  return raw_public_of(raw_private("X25519", private_key));
}

// Gives the raw X25519 output, which is not evenly distributed key material; run it through
// hkdf_sha256 before using it as a key.
std::expected<SecretBuffer, CryptoError> x25519_shared(std::span<const std::uint8_t> private_key,
                                                       std::span<const std::uint8_t> peer_public) {
  if (private_key.size() != kX25519KeySize || peer_public.size() != kX25519KeySize) {
    return std::unexpected(CryptoError::invalid_key_length);
  }
  Pkey own = raw_private("X25519", private_key);
  Pkey peer = raw_public("X25519", peer_public);
  if (!own || !peer) {
    return fail(CryptoError::backend_failure);
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return fail(CryptoError::backend_failure);
  }
  SecretBuffer shared(kX25519KeySize);
  std::size_t length = shared.size();
  const bool derived = EVP_PKEY_derive(ctx.get(), shared.data(), &length) == 1;
  // libcrypto already refuses an all-zero result; the check here keeps that guarantee explicit.
  std::uint8_t any = 0;
  // ORs all 32 bytes without stopping early, so `any` stays 0 only when the entire result is zero
  // and the time does not depend on where a nonzero byte sits.
  for (std::uint8_t b : shared.span()) {
    any |= b;
  }
  if (!derived || length != kX25519KeySize || any == 0) {
    // With well-sized keys derivation fails only for a low-order peer point.
    return fail(CryptoError::invalid_public_key);
  }
  return shared;
}

// The key may have any length, including zero; ptr keeps an empty key from reaching libcrypto as
// null, which it would take as no key.
std::expected<HmacSha256Tag, CryptoError> hmac_sha256(std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> message) {
  HmacSha256Tag tag{};
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, ptr(key), key.size(), ptr(message),
                message.size(), tag.data(), tag.size(), &length) == nullptr ||
      length != tag.size()) {
    return fail(CryptoError::backend_failure);
  }
  return tag;
}

std::expected<SecretBuffer, CryptoError> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                                     std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> info,
                                                     std::size_t length) {
  // HKDF numbers its output blocks with one byte, so SHA-256 can give at most 255 blocks of 32
  // bytes, 8160 in all.
  if (length == 0 || length > 255 * 32) {
    return std::unexpected(CryptoError::invalid_length);
  }
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  // A failed fetch leaves `kdf` null and therefore `ctx` null too, so one test covers both.
  KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) {
    return fail(CryptoError::backend_failure);
  }
  // A writable array because the parameter constructor takes a char pointer. The length 0 passed
  // with it below makes libcrypto measure the string itself.
  char digest[] = "SHA256";
  // The parameter array takes non-const pointers but libcrypto only reads through them.
  auto octets = [](const char* name, std::span<const std::uint8_t> bytes) {
    return OSSL_PARAM_construct_octet_string(
        name, const_cast<unsigned char*>(ptr(bytes)), bytes.size());
  };
  // The entries point at `digest` and the callers' bytes without copying, so these must live until
  // the derive call. The end marker is required, as libcrypto finds the end of the list by it.
  // With no mode given, both extract and expand are run.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  SecretBuffer out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return fail(CryptoError::backend_failure);
  }
  return out;
}

// The result is the ciphertext followed by the tag: 100 bytes of plaintext give 116 with the
// 16-byte Poly1305 tag. The nonce is not included, so the caller must keep or send it separately.
std::expected<std::vector<std::uint8_t>, CryptoError> chacha20_poly1305_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  auto ctx = aead_context(key, nonce, true);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  std::vector<std::uint8_t> sealed(plaintext.size() + kAeadTagSize);
  int final_length = 0;
  // The order is fixed: associated data, plaintext, final, then the tag, which exists only after
  // final. Final writes no bytes for this cipher, so pointing it at the tag's place overwrites
  // nothing.
  if (!cipher_update(ctx->get(), nullptr, aad, true) ||
      !cipher_update(ctx->get(), sealed.data(), plaintext, true) ||
      EVP_EncryptFinal_ex(ctx->get(), sealed.data() + plaintext.size(), &final_length) != 1 ||
      final_length != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          sealed.data() + plaintext.size()) != 1) {
    return fail(CryptoError::backend_failure);
  }
  return sealed;
}

// Reverses chacha20_poly1305_seal, and needs the same key, nonce and associated data.
std::expected<SecretBuffer, CryptoError> chacha20_poly1305_open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  auto ctx = aead_context(key, nonce, false);
  if (!ctx) {
    return std::unexpected(ctx.error());
  }
  // Must come before the subtraction below, which would wrap for a shorter input. An input of
  // exactly the tag's size is valid and opens to an empty plaintext if the tag matches.
  if (sealed.size() < kAeadTagSize) {
    return std::unexpected(CryptoError::invalid_length);
  }
  const auto ciphertext = sealed.first(sealed.size() - kAeadTagSize);
  // Copied because the control call takes a non-const pointer, while `sealed` is read-only.
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::copy(sealed.end() - kAeadTagSize, sealed.end(), tag.begin());
  SecretBuffer plaintext(ciphertext.size());
  // The expected tag has to be set before final, which is where the comparison happens.
  if (!cipher_update(ctx->get(), nullptr, aad, false) ||
      !cipher_update(ctx->get(), plaintext.data(), ciphertext, false) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1) {
    return fail(CryptoError::backend_failure);
  }
  // Final yields no bytes for a stream cipher but still needs somewhere valid to point.
  std::uint8_t scratch[16];
  int final_length = 0;
  // A wrong key, nonce or associated data and a changed ciphertext or tag all end here with the
  // same error.
  if (EVP_DecryptFinal_ex(ctx->get(), scratch, &final_length) != 1) {
    // The plaintext is unauthenticated and must not survive; SecretBuffer wipes it on the way out.
    return fail(CryptoError::authentication_failed);
  }
  return plaintext;
}

}  // namespace zelk::common
