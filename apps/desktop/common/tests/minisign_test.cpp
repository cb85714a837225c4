/*
 * Checks signature and key parsing and verification against two sources: signatures made by the
 * minisign tool, and signatures the fixtures craft with chosen fields. Each test gets a new key
 * pair in a scratch directory, and the verify calls use its parsed public key. Signature text goes
 * through parse_signature and then verify or verify_digest, while verify_text covers both steps in
 * one call. Refusals are compared by exact error, so the tests also fix which check reports a
 * problem.
 */
#include "zelk/common/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/minisign_keys.hpp"
#include "support/scratch_dir.hpp"
#include "zelk/common/encoding.hpp"

namespace zelk::common::minisign {
namespace {

namespace fx = zelk::test::fixtures;
using zelk::test::bytes_of;

constexpr std::string_view kData = "the signed bytes\n";

class MinisignTest : public ::testing::Test {
 protected:
  // public_key_ comes from the secret key and parsed_ from the public key text, so comparing a
  // parsed key with public_key_ checks the parser against a separate source.
  void SetUp() override {
    key_ = fx::generate_key(dir_.path(), "release");
    public_key_ = fx::read_secret_key(key_).public_key;
    parsed_ = key_.parsed_public_key();
  }

  std::string tool_signature(std::string_view data, std::string_view comment,
                             fx::SignOptions options = {}) {
    return fx::sign_bytes(key_, data, comment, dir_.path(), options);
  }

  zelk::test::ScratchDir dir_;
  fx::KeyPair key_;
  Ed25519PublicKey public_key_{};
  PublicKey parsed_;
};

TEST_F(MinisignTest, PublicKeyFileOfTheToolParses) {
  const std::string file = zelk::test::read_text(key_.public_key);
  auto from_file = parse_public_key_file(file);
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(from_file->key, public_key_);
  EXPECT_EQ(from_file->key_id, fx::read_secret_key(key_).key_id);
  EXPECT_EQ(public_key_text(*from_file), key_.public_key_line());
  // The key file without its final line feed is the same key.
  EXPECT_EQ(parse_public_key_file(file.substr(0, file.size() - 1)), from_file);
}

TEST_F(MinisignTest, PrehashedSignatureOfTheToolVerifies) {
  const std::string text = tool_signature(kData, "zelk-desktop 1.2.3");
  auto signature = verify_text(parsed_, text, bytes_of(kData));
  ASSERT_TRUE(signature.has_value()) << to_string(signature.error());
  EXPECT_EQ(signature->algorithm, Algorithm::prehashed);
  EXPECT_EQ(signature->trusted_comment, "zelk-desktop 1.2.3");
  EXPECT_EQ(signature->untrusted_comment, "signature from minisign secret key");

  // The same check for a caller that streamed the data through BLAKE2b-512 itself.
  Blake2b512 streamed;
  // Cut after 5 of the 17 bytes. BLAKE2b gives the same digest however its input is divided, so
  // this equals hashing kData at once.
  streamed.update(kData.substr(0, 5));
  streamed.update(kData.substr(5));
  EXPECT_TRUE(verify_digest(parsed_, *signature, streamed.finish()).has_value());
}

TEST_F(MinisignTest, AlteredDataOrCommentIsRefused) {
  const std::string text = tool_signature(kData, "zelk-desktop 1.2.3");
  std::string changed(kData);
  changed[0] ^= 1;
  EXPECT_EQ(verify_text(parsed_, text, bytes_of(changed)).error(), Error::invalid_signature);
  EXPECT_EQ(verify_text(parsed_, text, bytes_of(kData.substr(1))).error(),
            Error::invalid_signature);

  // Rewriting the trusted comment leaves line 2 valid but breaks the global signature.
  std::string relabelled = text;
  // The first match is in the trusted comment: base64 lines cannot contain a dot, and the tool's
  // untrusted comment has no version in it.
  relabelled.replace(relabelled.find("1.2.3"), 5, "1.2.4");
  EXPECT_EQ(verify_text(parsed_, relabelled, bytes_of(kData)).error(),
            Error::invalid_global_signature);
}

TEST_F(MinisignTest, LegacySignatureOnlyWhereAllowed) {
  fx::SignOptions legacy_form;
  legacy_form.legacy = true;
  const std::string text = tool_signature(kData, "legacy", legacy_form);
  auto signature = parse_signature(text);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->algorithm, Algorithm::legacy);
  // Parsing accepts the legacy form; verification refuses it unless the caller passes
  // Legacy::accept. A legacy signature covers the data itself instead of its BLAKE2b-512 digest,
  // so a digest is not enough to check it.
  EXPECT_EQ(verify(parsed_, *signature, bytes_of(kData)).error(), Error::legacy_refused);
  EXPECT_EQ(verify_digest(parsed_, *signature, blake2b512(bytes_of(kData))).error(),
            Error::legacy_refused);
  EXPECT_TRUE(verify(parsed_, *signature, bytes_of(kData), Legacy::accept).has_value());
  EXPECT_EQ(verify(parsed_, *signature, bytes_of("other"), Legacy::accept).error(),
            Error::invalid_signature);
  // A caller that accepts legacy signatures still takes prehashed ones.
  EXPECT_TRUE(
      verify_text(parsed_, tool_signature(kData, "x"), bytes_of(kData), Legacy::accept));
}

TEST_F(MinisignTest, SignatureOfAnotherKeyIsRefused) {
  const auto other = fx::generate_key(dir_.path(), "other");
  const std::string text = fx::sign_bytes(other, kData, "zelk-desktop 1.2.3", dir_.path());
  // The signature would fail under this key as well, so the expected error shows that the key id
  // is compared first.
  EXPECT_EQ(verify_text(parsed_, text, bytes_of(kData)).error(), Error::key_id_mismatch);

  // Another key that claims our key id is caught by the signature itself.
  fx::CraftOptions claim;
  // The key id is plain data that a signer can fill in freely, so a match proves nothing. Here the
  // id check passes and the Ed25519 check against parsed_ must fail.
  claim.claimed_key_id = parsed_.key_id;
  const std::string forged =
      fx::craft_signature(fx::read_secret_key(other), bytes_of(kData), "zelk-desktop 1.2.3", claim);
  EXPECT_EQ(verify_text(parsed_, forged, bytes_of(kData)).error(), Error::invalid_signature);
}

TEST_F(MinisignTest, CraftedSignaturesAgreeWithTheTool) {
  const auto secret = fx::read_secret_key(key_);
  // Our signer's plain output verifies, so the refusals below come from what was changed.
  EXPECT_TRUE(verify_text(parsed_, fx::craft_signature(secret, bytes_of(kData), "c"),
                          bytes_of(kData)));
  fx::CraftOptions legacy;
  legacy.algorithm = {'E', 'd'};
  EXPECT_TRUE(verify_text(parsed_, fx::craft_signature(secret, bytes_of(kData), "c", legacy),
                          bytes_of(kData), Legacy::accept));

  fx::CraftOptions other_comment;
  // The comment line says 1.2.3 while the global signature covers 9.9.9. The data signature stays
  // valid, so only the global check can fail.
  other_comment.globally_signed_comment = "zelk-desktop 9.9.9";
  EXPECT_EQ(verify_text(parsed_,
                        fx::craft_signature(secret, bytes_of(kData), "zelk-desktop 1.2.3",
                                            other_comment),
                        bytes_of(kData))
                .error(),
            Error::invalid_global_signature);

  fx::CraftOptions unknown_tag;
  unknown_tag.algorithm = {'E', 'X'};
  EXPECT_EQ(parse_signature(fx::craft_signature(secret, bytes_of(kData), "c", unknown_tag)).error(),
            Error::malformed_signature);
}

TEST_F(MinisignTest, SignatureGrammarIsExact) {
  const std::string good = tool_signature(kData, "tc");
  ASSERT_TRUE(parse_signature(good).has_value());
  // The loop needs text that ends in a line feed: find would otherwise return npos, and npos + 1
  // wraps to 0 and starts over.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < good.size()) {
      const auto end = good.find('\n', start);
      out.push_back(good.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  // Adds the ending after the last part too, so join(lines) rebuilds good and a refused text
  // differs only in what its case changes.
  const auto join = [](std::vector<std::string> parts, std::string_view end = "\n") {
    std::string out;
    for (const auto& p : parts) out += p + std::string(end);
    return out;
  };

  // Empty comments are allowed on both comment lines.
  EXPECT_TRUE(parse_signature(join({"untrusted comment: ", lines[1], lines[2], lines[3]})));
  const auto empty_trusted =
      fx::craft_signature(fx::read_secret_key(key_), bytes_of(kData), "");
  auto parsed_empty = verify_text(parsed_, empty_trusted, bytes_of(kData));
  ASSERT_TRUE(parsed_empty.has_value());
  EXPECT_EQ(parsed_empty->trusted_comment, "");

  // An asterisk is outside the base64 alphabet. Cutting 4 characters removes one whole base64
  // group, so the rest still decodes, to 72 instead of 74 bytes, and the length check has to
  // refuse it. Byte 0xff never occurs in UTF-8.
  std::string bad_base64 = lines[1];
  bad_base64[5] = '*';
  std::string short_signature = lines[1].substr(0, lines[1].size() - 4);
  std::string bad_utf8 = lines[2] + "\xff";

  // The wrong-length global signature is the 74-byte signature line put where 64 bytes belong.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"carriage-return line ends", join(lines, "\r\n")},
      {"no final line feed", good.substr(0, good.size() - 1)},
      {"empty fifth line", good + "\n"},
      {"three lines", join({lines[0], lines[1], lines[2]})},
      {"five lines", join({lines[0], lines[1], lines[2], lines[3], "x"})},
      {"untrusted prefix missing", join({"comment: x", lines[1], lines[2], lines[3]})},
      {"trusted prefix without its space", join({lines[0], lines[1], "trusted comment:tc", lines[3]})},
      {"comment lines swapped", join({lines[2], lines[1], lines[0], lines[3]})},
      {"empty signature line", join({lines[0], "", lines[2], lines[3]})},
      {"empty global signature line", join({lines[0], lines[1], lines[2], ""})},
      {"signature not base64", join({lines[0], bad_base64, lines[2], lines[3]})},
      {"signature too short", join({lines[0], short_signature, lines[2], lines[3]})},
      {"global signature of a wrong length", join({lines[0], lines[1], lines[2], lines[1]})},
      {"comment not UTF-8", join({lines[0], lines[1], bad_utf8, lines[3]})},
      {"empty text", ""},
  };
  for (const auto& [name, text] : refused) {
    EXPECT_EQ(parse_signature(text).error(), Error::malformed_signature) << name;
  }
}

TEST_F(MinisignTest, PublicKeyFormsAreStrict) {
  const std::string line = key_.public_key_line();
  // The text has 56 characters for 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the
  // key.
  ASSERT_EQ(line.size(), kPublicKeyTextSize);
  EXPECT_TRUE(parse_public_key(line).has_value());

  auto bytes = base64_decode(line).value();
  bytes[1] = 'D';  // "ED" names a signature form, never a key
  std::vector<std::uint8_t> longer = base64_decode(line).value();
  longer.push_back(0);
  // Valid base64 of the wrong size fails too: one added byte gives 60 characters, and 52
  // characters hold only 39 bytes. The 56 exclamation marks have the right length, so the alphabet
  // check must catch them.
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"wrong algorithm", base64_encode(bytes)},
      {"too long", base64_encode(longer)},
      {"truncated", line.substr(0, 52)},
      {"trailing white space", line + " "},
      {"not base64", std::string(56, '!')},
  };
  for (const auto& [name, text] : keys) {
    EXPECT_EQ(parse_public_key(text).error(), Error::malformed_key) << name;
  }

  // A key file needs a prefixed comment line and then the key line. Its final line feed may be
  // missing, as the first test shows, but an extra empty line is refused.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"key line only", line + "\n"},
      {"comment without prefix", "minisign public key\n" + line + "\n"},
      {"extra line", "untrusted comment: k\n" + line + "\n\n"},
      {"carriage returns", "untrusted comment: k\r\n" + line + "\r\n"},
  };
  for (const auto& [name, text] : files) {
    EXPECT_EQ(parse_public_key_file(text).error(), Error::malformed_key) << name;
  }
}

}  // namespace
}  // namespace zelk::common::minisign
