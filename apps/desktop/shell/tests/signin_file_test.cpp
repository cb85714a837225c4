// The sign-in record `signin.bin`: what the strict reader takes and refuses, the exact bytes the
// writer puts out, and the ids the sign-in makes.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "signin/signin_file.hpp"
#include "support/scratch.hpp"
#include "zelk/common/secret_store.hpp"
#include "zelk/common/text.hpp"

namespace zelk::desktop::signin {
namespace {

namespace ss = common::secret_store;

// Puts variants of one valid record through a real secret store in a scratch folder and reads them
// back. Most cases change a single piece of this text, so a refusal can be traced to that change.
// A read ends in one of three ways, the record, absent or unreadable, and the tests keep the last
// two apart. The text is also compared byte for byte with what encode() gives, so its key order
// and lack of spaces matter. The last test covers the id maker and the id checks, which need no
// file.
constexpr std::string_view kRecord =
    R"({"v":1,"request_id":"3f2a6c1e-9b4d-4e8a-a1c3-5d7e9f0b2c4d","redemption_id":"7b1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f",)"
    R"("install_id":"8c2e3f4a-5b6c-4d7e-9f80-1b2c3d4e5f60","step":"wait","started_ms":1800000000000,)"
    R"("deadline_ms":1800000900000,"transaction":{"transaction_id":"11111111-2222-4333-8444-555555555555",)"
    R"("transaction_code":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","user_code":"ABCDE-FGH23",)"
    R"("expires_at":"2030-01-01T00:00:00.000Z"},"approved_ms":null,"redeem_attempts":0})";

class SigninFileTest : public ::testing::Test {
 protected:
  // Must stay above the store, which is opened on this folder's path: members are built in the
  // order they are declared.
  test_support::ScratchDir dir{"signin-file"};
  ss::SecretStore store = ss::SecretStore::on_disk(dir.path());

  // Writes through the secret store, so the reader gets past the file's outer form and judges the
  // payload itself. An ASSERT in here leaves only this helper, not the test that called it.
  void put(std::string_view payload) {
    ASSERT_TRUE(ss::write(store, kSigninFile, common::byte_view(payload)).has_value());
  }
  SigninFile::ReadResult read() { return SigninFile::read(dir.path()); }
};

// Replaces each occurrence. A piece that does not occur in the record leaves it unchanged, and the
// case would then test the valid record.
std::string with(std::string_view from, std::string_view to) { return common::replace_all(kRecord, from, to); }

TEST_F(SigninFileTest, ReaderTakesOnlyRecordsThatKeepEveryRule) {
  struct Case {
    std::string payload;
    bool readable;
  };
  // The version shows where the limits lie: 2 is read, while 256 and -1 do not fit its eight
  // unsigned bits. The row with a null transaction moves the old object under the key "x", so the
  // JSON stays well formed and is refused for its content. Blank space may follow the record, a
  // second value may not.
  const std::vector<Case> cases = {
      {std::string(kRecord), true},
      {with(R"("approved_ms":null,)", ""), true},  // missing means absent, like null
      {with(R"("transaction":{)", R"("transaction":null,"x":{)"), false},
      {with(R"("v":1)", R"("v":2)"), true},
      {with(R"("v":1)", R"("v":256)"), false},
      {with(R"("v":1)", R"("v":-1)"), false},
      {with("3f2a6c1e-9b4d", "3F2A6C1E-9B4D"), false},          // upper-case request id
      {with("3f2a6c1e-9b4d-4e8a", "3f2a6c1e-9b4d-3e8a"), false},  // not version 4
      {with(R"("redeem_attempts":0})", R"("redeem_attempts":0,"extra":1})"), false},
      {with(R"("redeem_attempts":0})", R"("redeem_attempts":0,"step":"wait"})"), false},  // repeated key
      {with(R"("step":"wait")", R"("step":"done")"), false},
      {with(R"("step":"wait")", R"("step":{"wait":null})"), false},
      {with("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), false},
      {with("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), false},
      {with("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB"), false},  // trailing bits
      {with("ABCDE-FGH23", "ABCDE-FGH2I"), false},  // I is not in the alphabet
      {with("ABCDE-FGH23", "ABCDEFGH23"), false},
      {with("2030-01-01T00:00:00.000Z", ""), true},  // expires_at is kept as sent, any text
      {with(R"("started_ms":1800000000000)", R"("started_ms":"1800000000000")"), false},
      {with(R"(,"redeem_attempts":0)", ""), false},
      {with(R"(,"user_code":"ABCDE-FGH23")", ""), false},
      {std::string(kRecord) + " \n", true},
      {std::string(kRecord) + "{}", false},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    put(c.payload);
    auto r = read();
    EXPECT_EQ(std::holds_alternative<SigninFile>(r), c.readable) << c.payload;
    // A damaged file must not pass for a missing one.
    if (!c.readable) { EXPECT_TRUE(std::holds_alternative<SigninFile::Unreadable>(r)) << c.payload; }
  }
}

// The record holds the transaction code: whatever value a damaged file holds where, the refusal
// names its kind only.
TEST_F(SigninFileTest, RefusalsNeverQuoteAValueOfTheFile) {
  // The same code as in the record, now placed where a number belongs, which is how a damaged file
  // could carry it into an error text.
  const std::string code = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string quoted = "\"" + code + "\"";
  // The number row asks the same of integers: 12345678901 is too large for the field, and the text
  // calls it just "integer".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with(R"("started_ms":1800000000000)", R"("started_ms":)" + quoted), "invalid type: string, expected i64"},
      {with(R"("redeem_attempts":0)", R"("redeem_attempts":)" + quoted), "invalid type: string, expected u32"},
      {with(R"("v":1)", R"("v":)" + quoted), "invalid type: string, expected u8"},
      {with(R"("v":1)", R"("v":12345678901)"), "invalid value: integer, expected u8"},
      {with(R"("approved_ms":null)", R"("approved_ms":)" + quoted), "invalid type: string, expected i64"},
  };
  for (const auto& [payload, text] : cases) {
    put(payload);
    auto r = read();
    ASSERT_TRUE(std::holds_alternative<SigninFile::Unreadable>(r)) << payload;
    const std::string& got = std::get<SigninFile::Unreadable>(r).text;
    EXPECT_TRUE(got.starts_with(text)) << got;
    // The line above fixes only the start of the text, so the whole of it is searched for the
    // code.
    EXPECT_EQ(got.find(code), std::string::npos) << got;
  }
}

TEST_F(SigninFileTest, RecordRoundTripsWithItsKeyOrderAndAbsentIsNotUnreadable) {
  EXPECT_TRUE(std::holds_alternative<SigninFile::Absent>(read()));
  put(kRecord);
  auto first = read();
  ASSERT_TRUE(std::holds_alternative<SigninFile>(first));
  // Refers into the variant above, so it is valid only as long as that result is.
  auto& record = std::get<SigninFile>(first);
  EXPECT_EQ(record.current_step(), SigninStep::wait);
  // Reading and encoding without a change must give back the very same bytes.
  EXPECT_EQ(record.encode().view(), kRecord);
  record.approved_ms = 1800000100000;
  record.set_step(SigninStep::redeem);
  record.redeem_attempts = 2;
  ASSERT_TRUE(record.write(store));
  auto again = read();
  ASSERT_TRUE(std::holds_alternative<SigninFile>(again));
  // Built from the original text with just the three changed fields replaced, so a moved key or
  // any other altered field would show.
  const std::string expected = common::replace_all(
      common::replace_all(with(R"("step":"wait")", R"("step":"redeem")"), R"("approved_ms":null)",
                          R"("approved_ms":1800000100000)"),
      R"("redeem_attempts":0)", R"("redeem_attempts":2)");
  EXPECT_EQ(std::get<SigninFile>(again).encode().view(), expected);
  // The record without a transaction writes it as null.
  SigninFile bare = std::get<SigninFile>(again).copy();
  bare.transaction.reset();
  // Searching for the null together with the key after it checks its place as well as its value.
  EXPECT_NE(bare.encode().view().find(R"("transaction":null,"approved_ms")"), std::string_view::npos);
  EXPECT_TRUE(remove_signin_file(store));
  EXPECT_TRUE(std::holds_alternative<SigninFile::Absent>(read()));
  // Removing a record that is already gone counts as success, so clean-up can run twice.
  EXPECT_TRUE(remove_signin_file(store));
}

TEST_F(SigninFileTest, NotASecretStoreFileIsUnreadable) {
  // The text is a valid record, but it was not written through the store. The temporary stream
  // closes at the end of this statement, so the bytes are on disk before the read.
  std::ofstream(dir.path() / kSigninFile) << kRecord;
  EXPECT_TRUE(std::holds_alternative<SigninFile::Unreadable>(read()));
}

TEST(SigninIds, NewUuidsAreLowercaseVersion4AndTheRuleChecksCopyOnlyWhatPasses) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    // In 8-4-4-4-12 form the version digit is at index 14 (8+1+4+1) and the variant digit at 19,
    // where version 4 ids have 8, 9, a or b.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    EXPECT_TRUE(parse_uuid_v4(*id));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
  struct Case {
    // The checks share one signature and give back a copy of the text, or nothing.
    std::optional<std::string> (*check)(std::string_view);
    std::string text;
    bool ok;
  };
  // Pairs of rows sit on either side of a limit: 26 or 25 letters, 64 or 63 hex digits, a version
  // text of 64 or 65 characters. The last id has the right version but "c" as its variant digit.
  const std::vector<Case> cases = {
      {check_device_id, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
      {check_device_id, "ABCDEFGHIJKLMNOPQRSTUVWXY1", false},
      {check_device_id, "ABCDEFGHIJKLMNOPQRSTUVWXY", false},
      {parse_hex64, std::string(64, 'a'), true},
      {parse_hex64, std::string(64, 'A'), false},
      {parse_hex64, std::string(63, 'a'), false},
      {parse_app_version, "0.3.21", true},
      {parse_app_version, std::string(64, 'x'), true},
      {parse_app_version, std::string(65, 'x'), false},
      {parse_app_version, "", false},
      {parse_app_version, "1.0\n", false},
      {parse_uuid_v4, "3f2a6c1e-9b4d-4e8a-c1c3-5d7e9f0b2c4d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace zelk::desktop::signin
