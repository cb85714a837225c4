/*
 * Checks the hashes, signatures, key agreement, HMAC, HKDF and authenticated encryption against
 * published vectors, then checks that altered or wrongly sized input is refused, mostly by naming
 * the exact error. Vectors are kept as hex text: hex() turns inputs into bytes, and results are
 * encoded back to hex, so a mismatch shows readable digests. The tests share only constants and
 * two helpers, so they can run in any order.
 */
#include "zelk/common/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelk/common/encoding.hpp"

namespace zelk::common {
namespace {

// For the constants in this file, which must be lowercase: hex_decode refuses capitals unless told
// HexCase::either.
std::vector<std::uint8_t> hex(std::string_view text) { return hex_decode(text).value(); }

// Both ends are included, so 0xf0 to 0xf9 gives 10 bytes.
std::vector<std::uint8_t> range_bytes(std::uint8_t first, std::uint8_t last) {
  std::vector<std::uint8_t> out;
  // The counter is wider than a byte on purpose: a std::uint8_t would wrap from 255 to 0 and never
  // pass a last value of 0xFF.
  for (unsigned b = first; b <= last; ++b) {
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

TEST(Crypto, Sha256NistVectors) {
  EXPECT_EQ(sha256_hex(byte_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(byte_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // One million 'a', fed in uneven chunks through the streaming hasher.
  const std::string chunk(999, 'a');
  Sha256 hasher;
  std::size_t fed = 0;
  // 1001 chunks of 999 bytes make 999,999, leaving a single byte for the update after the loop. As
  // 999 is not a multiple of SHA-256's 64-byte block, the chunks straddle block boundaries and
  // exercise the hasher's buffering.
  while (fed + chunk.size() <= 1'000'000) {
    hasher.update(chunk);
    fed += chunk.size();
  }
  hasher.update(std::string(1'000'000 - fed, 'a'));
  EXPECT_EQ(hex_encode(hasher.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // finish() starts over: the same object hashes the next input from scratch.
  hasher.update("abc");
  EXPECT_EQ(hasher.finish(), sha256(byte_view("abc")));
  // The source was finished just above, so the moved hasher must start from an empty state and
  // still be usable. The source is not touched again.
  Sha256 moved = std::move(hasher);
  moved.update("abc");
  EXPECT_EQ(moved.finish(), sha256(byte_view("abc")));
}

TEST(Crypto, Blake2b512Vectors) {
  EXPECT_EQ(hex_encode(blake2b512(byte_view(""))),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  const std::string abc =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
      "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
  EXPECT_EQ(hex_encode(blake2b512(byte_view("abc"))), abc);
  // The split input must give the one-shot digest, and the empty update in the middle must change
  // nothing.
  Blake2b512 hasher;
  hasher.update("a");
  hasher.update("");
  hasher.update("bc");
  EXPECT_EQ(hex_encode(hasher.finish()), abc);
}

// The fields are lowercase hex: 64 characters for the 32-byte seed and public key, 128 for the
// 64-byte signature. An empty message is a real case, not an absent value.
struct Ed25519Vector {
  std::string_view seed;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};

// RFC 8032, section 7.1, tests 1 and 2.
constexpr Ed25519Vector kEd25519[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Crypto, Ed25519Rfc8032Vectors) {
  for (const auto& v : kEd25519) {
    SCOPED_TRACE(std::string(v.public_key));
    SecretBuffer seed;
    ASSERT_TRUE(hex_decode(v.seed, seed).has_value());
    const auto message = hex(v.message);

    auto public_key = ed25519_public_from_seed(seed);
    // ASSERT rather than EXPECT, because the next line dereferences the result and a failure has
    // nothing to read.
    ASSERT_TRUE(public_key.has_value());
    EXPECT_EQ(hex_encode(*public_key), v.public_key);

    auto signature = ed25519_sign(seed, message);
    ASSERT_TRUE(signature.has_value());
    // Ed25519 signing is deterministic, so the exact signature can be compared. A randomized
    // scheme could only be tested by verifying.
    EXPECT_EQ(hex_encode(*signature), v.signature);
    EXPECT_TRUE(ed25519_verify(hex(v.public_key), message, hex(v.signature)));
  }
}

TEST(Crypto, Ed25519RefusesAlteredOrMalformedInput) {
  // The second vector is used because its message has a byte to alter; the first one's message is
  // empty.
  const auto& v = kEd25519[1];
  const auto public_key = hex(v.public_key);
  const auto message = hex(v.message);
  const auto signature = hex(v.signature);

  auto bad_signature = signature;
  bad_signature[10] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(public_key, message, bad_signature));
  auto bad_message = message;
  bad_message[0] ^= 0x80;
  EXPECT_FALSE(ed25519_verify(public_key, bad_message, signature));
  // A well-formed key that did not make this signature must fail as well. The lines after it pass
  // a key and a signature one byte short, then no message or signature at all.
  EXPECT_FALSE(ed25519_verify(hex(kEd25519[0].public_key), message, signature));
  EXPECT_FALSE(ed25519_verify(std::span(public_key).first(31), message, signature));
  EXPECT_FALSE(ed25519_verify(public_key, message, std::span(signature).first(63)));
  EXPECT_FALSE(ed25519_verify(public_key, {}, {}));

  // Seeds one byte short and one byte long: the length must be exactly 32, with neither padding
  // nor cutting.
  EXPECT_EQ(ed25519_sign(std::vector<std::uint8_t>(31), message).error(),
            CryptoError::invalid_key_length);
  EXPECT_EQ(ed25519_public_from_seed(std::vector<std::uint8_t>(33)).error(),
            CryptoError::invalid_key_length);
}

TEST(Crypto, X25519Rfc7748Vectors) {
  // RFC 7748, section 6.1.
  const auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_public = x25519_public_from_private(alice);
  auto bob_public = x25519_public_from_private(bob);
  ASSERT_TRUE(alice_public && bob_public);
  EXPECT_EQ(hex_encode(*alice_public),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(*bob_public),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's computed public key, and both must
  // arrive at the same secret.
  auto alice_shared = x25519_shared(alice, *bob_public);
  auto bob_shared = x25519_shared(bob, *alice_public);
  ASSERT_TRUE(alice_shared && bob_shared);
  EXPECT_EQ(hex_encode(*alice_shared), shared);
  EXPECT_EQ(hex_encode(*bob_shared), shared);
}

TEST(Crypto, X25519RefusesLowOrderPeersAndBadLengths) {
  const auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // The zero point and the point of order 8 below both give an all-zero shared secret.
  const auto zero = std::vector<std::uint8_t>(32);
  const auto order8 = hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  EXPECT_EQ(x25519_shared(alice, zero).error(), CryptoError::invalid_public_key);
  EXPECT_EQ(x25519_shared(alice, order8).error(), CryptoError::invalid_public_key);
  // Two arguments are wrong here, a 16-byte private key and the zero peer. Expecting the length
  // error fixes which of the two is reported.
  EXPECT_EQ(x25519_shared(std::span(alice).first(16), zero).error(),
            CryptoError::invalid_key_length);
  EXPECT_EQ(x25519_public_from_private(std::vector<std::uint8_t>(31)).error(),
            CryptoError::invalid_key_length);
}

TEST(Crypto, HmacSha256Rfc4231Cases) {
  // This key, 20 bytes of 0x0b, and the 4-byte one below are both shorter than SHA-256's 64-byte
  // block, so HMAC pads them with zeros.
  auto case1 = hmac_sha256(std::vector<std::uint8_t>(20, 0x0b), byte_view("Hi There"));
  ASSERT_TRUE(case1.has_value());
  EXPECT_EQ(hex_encode(*case1),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  auto case2 = hmac_sha256(byte_view("Jefe"), byte_view("what do ya want for nothing?"));
  ASSERT_TRUE(case2.has_value());
  EXPECT_EQ(hex_encode(*case2),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a valid HMAC key (padded with zeros), not a missing one.
  auto empty = hmac_sha256({}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(hex_encode(*empty),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, HkdfSha256Rfc5869Case1AndLengthLimits) {
  const auto ikm = std::vector<std::uint8_t>(22, 0x0b);
  const auto salt = range_bytes(0x00, 0x0c);
  const auto info = range_bytes(0xf0, 0xf9);
  // 42 bytes need two 32-byte HMAC blocks, with the second cut to 10, so this covers both the
  // chaining of blocks and the final cut.
  auto okm = hkdf_sha256(ikm, salt, info, 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(hex_encode(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  EXPECT_EQ(hkdf_sha256(ikm, salt, info, 0).error(), CryptoError::invalid_length);
  // HKDF numbers its blocks with one byte starting at 1, which limits the output to 255 blocks of
  // 32 bytes, 8160 in all. One byte more is refused, the limit itself must work, and a length of
  // zero is refused too.
  EXPECT_EQ(hkdf_sha256(ikm, salt, info, 255 * 32 + 1).error(), CryptoError::invalid_length);
  EXPECT_EQ(hkdf_sha256(ikm, salt, info, 255 * 32)->size(), 255u * 32u);
  // RFC 5869 case 3: empty salt and info.
  auto case3 = hkdf_sha256(ikm, {}, {}, 42);
  ASSERT_TRUE(case3.has_value());
  EXPECT_EQ(hex_encode(*case3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Crypto, ChaCha20Poly1305Rfc8439Vector) {
  // RFC 8439, section 2.8.2.
  const auto key = range_bytes(0x80, 0x9f);
  const auto nonce = hex("070000004041424344454647");
  const auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The ciphertext is as long as the plaintext, 114 bytes, and the last literal is the 16-byte tag
  // that seal appends to it.
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
      "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
      "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";

  auto sealed = chacha20_poly1305_seal(key, nonce, aad, byte_view(plaintext));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(hex_encode(*sealed), expected);

  // Opening takes the sealed bytes whole, tag included, with the same key, nonce and associated
  // data.
  auto opened = chacha20_poly1305_open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(constant_time_equal(*opened, byte_view(plaintext)));
}

TEST(Crypto, ChaCha20Poly1305RefusesAnyAlteration) {
  const auto key = range_bytes(0x00, 0x1f);
  const auto nonce = range_bytes(0x00, 0x0b);
  const auto aad = byte_view("header");
  const auto sealed = chacha20_poly1305_seal(key, nonce, aad, byte_view("vault key")).value();

  // Takes its vector by value, so the originals stay intact and each call below has exactly one
  // flipped bit.
  auto flipped = [](std::vector<std::uint8_t> v, std::size_t i) {
    v[i] ^= 0x01;
    return v;
  };
  // The first byte belongs to the ciphertext and the last to the tag. Both give the same error, as
  // do a changed header, nonce or key, so the error does not tell which part was wrong.
  EXPECT_EQ(chacha20_poly1305_open(key, nonce, aad, flipped(sealed, 0)).error(),
            CryptoError::authentication_failed);
  EXPECT_EQ(chacha20_poly1305_open(key, nonce, aad, flipped(sealed, sealed.size() - 1)).error(),
            CryptoError::authentication_failed);
  EXPECT_EQ(chacha20_poly1305_open(key, nonce, byte_view("headeR"), sealed).error(),
            CryptoError::authentication_failed);
  EXPECT_EQ(chacha20_poly1305_open(key, flipped(nonce, 3), aad, sealed).error(),
            CryptoError::authentication_failed);
  EXPECT_EQ(chacha20_poly1305_open(flipped(key, 31), nonce, aad, sealed).error(),
            CryptoError::authentication_failed);

  // 15 bytes cannot hold the 16-byte tag, so this is a length error rather than a failed
  // authentication.
  EXPECT_EQ(chacha20_poly1305_open(key, nonce, aad, std::span(sealed).first(15)).error(),
            CryptoError::invalid_length);
  EXPECT_EQ(chacha20_poly1305_seal(std::span(key).first(16), nonce, aad, {}).error(),
            CryptoError::invalid_key_length);
  // The nonce must be exactly 12 bytes. The key is correct here, so the nonce is the only thing to
  // refuse.
  EXPECT_EQ(chacha20_poly1305_seal(key, std::span(nonce).first(8), aad, {}).error(),
            CryptoError::invalid_nonce_length);

  // An empty plaintext still carries a tag that authenticates the associated data.
  auto empty = chacha20_poly1305_seal(key, nonce, aad, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), kAeadTagSize);
  auto opened = chacha20_poly1305_open(key, nonce, aad, *empty);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  // The same sealed bytes without the header must fail, although there is no plaintext to protect.
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, {}, *empty).has_value());
}

}  // namespace
}  // namespace zelk::common
