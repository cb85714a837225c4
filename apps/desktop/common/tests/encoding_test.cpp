/*
 * Checks the Base64, Base32, hex, Z85, percent and form encoders against known texts, and checks
 * that the decoders accept only one spelling of each value, apart from hex when either case is
 * allowed. Tables of refused input pair a text with the exact error expected, so a change in which
 * error wins shows up as a failure. The secret overloads are then compared with the plain ones,
 * including what they leave behind after a failure.
 */
#include "zelk/common/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::common {
namespace {

using namespace std::string_view_literals;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Only the padded spellings are stored; the unpadded ones are derived from them by
// without_padding, so the two cannot drift apart.
struct Rfc4648Vector {
  std::string_view input;
  std::string_view base64;
  std::string_view base32;
  std::string_view hex;
};

// RFC 4648, section 10 (hex in lowercase, the form this program writes).
constexpr Rfc4648Vector kRfc4648[] = {
    {"", "", "", ""},
    {"f", "Zg==", "MY======", "66"},
    {"fo", "Zm8=", "MZXQ====", "666f"},
    {"foo", "Zm9v", "MZXW6===", "666f6f"},
    {"foob", "Zm9vYg==", "MZXW6YQ=", "666f6f62"},
    {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "666f6f626172"},
};

// When there is no '=', find returns npos and substr keeps the whole text: "Zg==" becomes "Zg",
// while "Zm9v" is unchanged.
std::string without_padding(std::string_view text) {
  return std::string(text.substr(0, text.find('=')));
}

TEST(Encoding, Rfc4648VectorsEncodeAndDecode) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(std::string(v.input));
    const auto input = byte_view(v.input);
    EXPECT_EQ(base64_encode(input), v.base64);
    EXPECT_EQ(base64_decode(v.base64), bytes_of(v.input));
    EXPECT_EQ(base64url_encode(input), without_padding(v.base64));
    EXPECT_EQ(base64url_decode(without_padding(v.base64)), bytes_of(v.input));
    EXPECT_EQ(base32_encode(input), v.base32);
    EXPECT_EQ(base32_decode(v.base32), bytes_of(v.input));
    EXPECT_EQ(base32_encode(input, Padding::omit), without_padding(v.base32));
    EXPECT_EQ(base32_decode(without_padding(v.base32), Padding::omit), bytes_of(v.input));
    EXPECT_EQ(hex_encode(input), v.hex);
    EXPECT_EQ(hex_decode(v.hex), bytes_of(v.input));
  }
}

TEST(Encoding, Base64AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // These 24 bits split into the 6-bit values 62, 63, 62, 63, the only two on which the alphabets
  // differ.
  const std::vector<std::uint8_t> bytes = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64_decode("+/+/"), bytes);
  EXPECT_EQ(base64url_decode("-_-_"), bytes);
  EXPECT_EQ(base64_decode("-_-_").error(), EncodingError::invalid_character);
  EXPECT_EQ(base64url_decode("+/+/").error(), EncodingError::invalid_character);
}

struct Refusal {
  std::string_view text;
  EncodingError error;
};

TEST(Encoding, Base64DecodeIsStrict) {
  // A full group plus one character, as in "Zm9vY", is a length error although its padding is
  // missing too. In "Zh==" the 'h' is 33, binary 100001; only its top two bits belong to the byte,
  // so the low four must be zero, as they are in 'g', 32.
  const Refusal cases[] = {
      {"Zg", EncodingError::invalid_padding},        // padding missing
      {"Zg=", EncodingError::invalid_padding},       // padding short
      {"Zg===", EncodingError::invalid_padding},     // padding extra
      {"Zm9v====", EncodingError::invalid_padding},  // padding on a full group
      {"Zg==Zg==", EncodingError::invalid_padding},  // padding inside
      {"Z===", EncodingError::invalid_length},       // a lone character holds no byte
      {"Zm9vY", EncodingError::invalid_length},
      {"Zh==", EncodingError::non_canonical},        // trailing bits set
      {"Zm9=", EncodingError::non_canonical},
      {"Zm9v\n", EncodingError::invalid_character},
      {" Zm9v", EncodingError::invalid_character},
      {"Zm 9v", EncodingError::invalid_character},
      {"Zm9v\r\nYmFy", EncodingError::invalid_character},
      {"Zm9*", EncodingError::invalid_character},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto decoded = base64_decode(c.text);
    // Stops the test before error() is read from a result that holds a value.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(Encoding, Base64UrlDecodeIsStrict) {
  // Padding that base64_decode requires is refused here. Since '=' is never expected, a text with
  // a remainder of 2 or 3 characters is complete, and only a remainder of 1 is a length error.
  const Refusal cases[] = {
      {"Zg==", EncodingError::invalid_padding},
      {"Zm8=", EncodingError::invalid_padding},
      {"Z", EncodingError::invalid_length},  // length mod 4 == 1
      {"Zm9vY", EncodingError::invalid_length},
      {"Zh", EncodingError::non_canonical},
      {"Zm9", EncodingError::non_canonical},
      {"Zm9v ", EncodingError::invalid_character},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto decoded = base64url_decode(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
  // A 32-byte key is 43 characters, the last one carrying 4 unused bits.
  const std::vector<std::uint8_t> key(32, 0xFF);
  const std::string text = base64url_encode(key);
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(base64url_decode(text), key);
  std::string altered = text;
  // The last character was '8', binary 111100. '_' is 111111, which has the same key bits but a
  // different tail, so accepting it would give one key two spellings.
  altered.back() = '_';  // sets the unused bits
  EXPECT_EQ(base64url_decode(altered).error(), EncodingError::non_canonical);
}

TEST(Encoding, Base32DecodeIsStrict) {
  // Carries the padding mode as well, because the same text can be right in one mode and wrong in
  // the other: "MY======" is valid only with Padding::include.
  struct Case {
    std::string_view text;
    Padding padding;
    EncodingError error;
  };
  // Leftovers of 1, 3 or 6 characters are length errors, since their last character completes no
  // byte. In "MZXW6YR" the 35 bits hold 4 bytes and 3 spare bits; 'R' is 17, binary 10001, so a
  // spare bit is set. Lowercase letters, 0 and 1 are outside the alphabet.
  const Case cases[] = {
      {"MY", Padding::include, EncodingError::invalid_padding},
      {"MY=====", Padding::include, EncodingError::invalid_padding},
      {"MY=======", Padding::include, EncodingError::invalid_padding},
      {"MY======", Padding::omit, EncodingError::invalid_padding},
      {"MZXW6===MY======", Padding::include, EncodingError::invalid_padding},
      {"MZX=====", Padding::include, EncodingError::invalid_length},  // 3 characters hold no whole byte
      {"MZX", Padding::omit, EncodingError::invalid_length},
      {"M", Padding::omit, EncodingError::invalid_length},
      {"MZXW6Y", Padding::omit, EncodingError::invalid_length},
      {"MZ======", Padding::include, EncodingError::non_canonical},
      {"MZXW6YR", Padding::omit, EncodingError::non_canonical},
      {"my======", Padding::include, EncodingError::invalid_character},
      {"MZXW0===", Padding::include, EncodingError::invalid_character},
      {"MZXW1===", Padding::include, EncodingError::invalid_character},
      {"MZXW 6===", Padding::include, EncodingError::invalid_character},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto decoded = base32_decode(c.text, c.padding);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(Encoding, Base32DeviceIdLength) {
  // 16 bytes give 26 unpadded characters, the last with 2 unused bits.
  const std::vector<std::uint8_t> bytes(16, 0xFF);
  const std::string text = base32_encode(bytes, Padding::omit);
  // 128 bits fill 25 characters and leave 3 bits, 111, which become 11100, or 28, written '4'. A
  // final '7' is 11111 and sets the 2 spare bits.
  EXPECT_EQ(text, "77777777777777777777777774");
  EXPECT_EQ(base32_decode(text, Padding::omit), bytes);
  EXPECT_EQ(base32_decode("77777777777777777777777777", Padding::omit).error(),
            EncodingError::non_canonical);
}

TEST(Encoding, HexDecodeCaseAndLength) {
  // The extra parentheses keep the commas between the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(hex_decode("00ff10"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  // Without an argument only lowercase is accepted; HexCase::either also allows both cases mixed
  // in one text.
  EXPECT_EQ(hex_decode("00FF10").error(), EncodingError::invalid_character);
  EXPECT_EQ(hex_decode("00FF10", HexCase::either), (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  EXPECT_EQ(hex_decode("00fF10", HexCase::either), (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  EXPECT_EQ(hex_decode("abc").error(), EncodingError::invalid_length);
  EXPECT_EQ(hex_decode("0g").error(), EncodingError::invalid_character);
  EXPECT_EQ(hex_decode("0 ").error(), EncodingError::invalid_character);

  // Digests and ids: exactly the length, odd lengths allowed, the case as asked.
  EXPECT_TRUE(is_hex_text("09af", 4, HexCase::lower));
  EXPECT_TRUE(is_hex_text("abc", 3, HexCase::lower));
  EXPECT_TRUE(is_hex_text("", 0, HexCase::lower));
  EXPECT_FALSE(is_hex_text("09AF", 4, HexCase::lower));
  EXPECT_TRUE(is_hex_text("09AF", 4, HexCase::either));
  EXPECT_FALSE(is_hex_text("09af", 3, HexCase::lower));
  EXPECT_FALSE(is_hex_text("09ag", 4, HexCase::either));
}

TEST(Encoding, Z85ReferenceVectorAndLimits) {
  // ZeroMQ RFC 32's test vector.
  const std::vector<std::uint8_t> hello = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  EXPECT_EQ(z85_decode("HelloWorld"), hello);

  // The lowest and highest 4-byte groups; each becomes 5 characters.
  const std::vector<std::uint8_t> extremes = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(z85_encode(extremes), "00000%nSc0");
  EXPECT_EQ(z85_decode("00000%nSc0"), extremes);

  // A 16-byte key becomes 20 characters.
  EXPECT_EQ(z85_encode(std::vector<std::uint8_t>(16, 0x5A))->size(), 20u);

  // Encoding needs a multiple of 4 bytes and decoding a multiple of 5 characters, as Z85 has no
  // padding. The two texts with a bad character below are 10 long, so their length is not what is
  // refused.
  EXPECT_EQ(z85_encode(std::vector<std::uint8_t>(3)).error(), EncodingError::invalid_length);
  EXPECT_EQ(z85_decode("Hello").value().size(), 4u);
  EXPECT_EQ(z85_decode("HelloWorl").error(), EncodingError::invalid_length);
  EXPECT_EQ(z85_decode("Hello Worl").error(), EncodingError::invalid_character);
  EXPECT_EQ(z85_decode("Hello\"orld").error(), EncodingError::invalid_character);
  // "%nSc0" is 2^32 - 1, so raising the last digit by one no longer fits in 4 bytes. "#####" is
  // the largest five-digit value, 85^5 - 1, or 4437053124.
  EXPECT_EQ(z85_decode("%nSc1").error(), EncodingError::non_canonical);  // 2^32
  EXPECT_EQ(z85_decode("#####").error(), EncodingError::non_canonical);
}

TEST(Encoding, SecretOverloadsMatchAndLeaveNothingOnFailure) {
  // 32 bytes is a multiple of 4, as Z85 requires, but not of 3 or 5, so the Base64 and Base32
  // texts end in a partial group.
  const auto key = byte_view("a secret key of thirty-two bytes");
  SecretString text;
  // The same text object is reused for each encoder, so content left over from the one before
  // would break the comparison.
  base64url_encode(key, text);
  EXPECT_EQ(text.view(), base64url_encode(key));
  base64_encode(key, text);  // replaces, does not append
  EXPECT_EQ(text.view(), base64_encode(key));
  base32_encode(key, text, Padding::omit);
  EXPECT_EQ(text.view(), base32_encode(key, Padding::omit));
  hex_encode(key, text);
  EXPECT_EQ(text.view(), hex_encode(key));
  ASSERT_TRUE(z85_encode(key, text).has_value());
  EXPECT_EQ(text.view(), *z85_encode(key));

  SecretBuffer out;
  ASSERT_TRUE(base64url_decode(base64url_encode(key), out).has_value());
  EXPECT_TRUE(constant_time_equal(out, key));
  ASSERT_TRUE(base32_decode(base32_encode(key), out).has_value());
  EXPECT_TRUE(constant_time_equal(out, key));
  ASSERT_TRUE(hex_decode(hex_encode(key), out).has_value());
  EXPECT_TRUE(constant_time_equal(out, key));
  ASSERT_TRUE(z85_decode(*z85_encode(key), out).has_value());
  EXPECT_TRUE(constant_time_equal(out, key));
  ASSERT_TRUE(base64_decode(base64_encode(key), out).has_value());
  EXPECT_TRUE(constant_time_equal(out, key));

  // out still holds the key from the decode above, so finding it empty shows that a failure also
  // clears what was there before.
  EXPECT_EQ(base64_decode("Zh==", out).error(), EncodingError::non_canonical);
  EXPECT_TRUE(out.empty());
}

TEST(Encoding, PercentEncodingOfAComponent) {
  EXPECT_EQ(percent_encode_component("AZaz09-._~"), "AZaz09-._~");
  // Everything but letters, digits and "-._~" is escaped, with capital hex digits; even '*'
  // becomes %2A.
  EXPECT_EQ(percent_encode_component("a b/c?d=e&f+g%h*"), "a%20b%2Fc%3Fd%3De%26f%2Bg%25h%2A");
  // The sv suffix keeps the literal's length; as a plain C string it would end at the zero byte
  // and lose the last two bytes.
  EXPECT_EQ(percent_encode_component("\xC3\xA9\x00\xFF"sv), "%C3%A9%00%FF");
}

TEST(Encoding, FormUrlencoding) {
  EXPECT_EQ(form_urlencode_component("AZaz09*-._"), "AZaz09*-._");
  // Form encoding differs from percent_encode_component in three characters: a space becomes '+',
  // '~' is escaped and '*' is kept. A real '+' must therefore become %2B.
  EXPECT_EQ(form_urlencode_component("a b~c+d/\xC3\xA9"), "a+b%7Ec%2Bd%2F%C3%A9");
  // Pairs keep their order and repeated names are not merged. The '&' and '=' inside a name or
  // value are escaped so they cannot act as separators, and an empty value keeps its '='.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"q", "a b"}, {"x&y", "1=2"}, {"empty", ""}, {"q", "again"}};
  EXPECT_EQ(form_urlencode(pairs), "q=a+b&x%26y=1%3D2&empty=&q=again");
  EXPECT_EQ(form_urlencode({}), "");
}

}  // namespace
}  // namespace zelk::common
