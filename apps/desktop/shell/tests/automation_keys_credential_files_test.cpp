// The credential and result file formats: the compact writers byte for byte, the strict readers
// with their array and enum-object forms, and the validity of a credential file found under a key
// id.
#include <gtest/gtest.h>

#include "automation_keys/credential_files.hpp"
#include "automation_keys_support.hpp"
#include "zelk/common/crypto.hpp"

namespace zelk::desktop::automation_keys {
namespace {

using namespace testing;

// The span only refers to the text. Passing a temporary string is fine within one full expression,
// as the calls below do, but the result must not be kept longer.
std::span<const std::uint8_t> bytes_of(std::string_view text) { return common::byte_view(text); }

TEST(AutomationCredentialFiles, CredentialFileIsCompactInFieldOrderAndRoundTripsByteForByte) {
  CredentialFile file = credential();
  const std::string written = text_of(write_credential_file(file));
  const Context c = context();
  // Spelled out by hand, not built with the writer, so a change in member order, spacing or the
  // explicit null key shows up here. Files already on disk depend on this form.
  EXPECT_EQ(written, R"({"schema":"zelk-api-key/v1","expected":{"user_id":")" + c.user_id + R"(","workspace_id":")" +
                         c.workspace_id + R"(","device_id":")" + c.device_id + R"(","device_sign_pub":")" +
                         c.device_sign_pub + R"("},"create":{"id":")" + std::string(kKeyId) + R"(","credential":")" +
                         key_text() +
                         R"(","name":"CI runner","scopes":["status:read","profiles:run"],"lifetime_seconds":3600},)"
                         R"("phase":"pending","key":null})");
  auto back = read_credential_file_bytes(bytes_of(written));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->is_valid(kKeyId));
  // Reading and writing again must give the same bytes, because the result file refers to the
  // credential file by a hash of its contents.
  EXPECT_EQ(text_of(write_credential_file(*back)), written);

  // Ready, with the key record and a name that needs escaping.
  file.phase = Phase::ready;
  // Holds a quote, a backslash and a two-byte UTF-8 character, to cover escaping as well as bytes
  // that must pass through as they are.
  file.create.name = "quote \" slash \\ \xC3\xA9";
  file.key = key_record();
  const std::string ready = text_of(write_credential_file(file));
  // The first space or newline in the whole file must be the one after "quote" in the name.
  // Indentation or a space after a colon anywhere before it would give a smaller position.
  EXPECT_EQ(ready.find_first_of("\n "), ready.find(" \\\""));  // the only spaces are the name's
  auto ready_back = read_credential_file_bytes(bytes_of(ready));
  ASSERT_TRUE(ready_back);
  EXPECT_TRUE(ready_back->is_valid(kKeyId));
  EXPECT_EQ(text_of(write_credential_file(*ready_back)), ready);
}

TEST(AutomationCredentialFiles, ResultFileRoundTripsByteForByte) {
  const CredentialFile file = credential();
  const common::SecretBuffer credential_bytes = write_credential_file(file);
  // The hash covers the exact bytes of the credential file, which ties this result to that one
  // version of it.
  CredentialResult result{std::string(RESULT_SCHEMA), common::sha256_hex(credential_bytes.span()), key_record()};
  const std::string written = write_credential_result(result);
  EXPECT_EQ(written, R"({"schema":"zelk-api-key-result/v1","credential_file_sha256":")" + result.credential_file_sha256 +
                         R"(","key":)" + write_key(key_record()) + "}");
  // The result holds a hash and the daemon's record, but not the key's text.
  EXPECT_EQ(written.find(KEY_PREFIX), std::string::npos);
  auto back = read_credential_result_bytes(bytes_of(written));
  ASSERT_TRUE(back);
  EXPECT_EQ(write_credential_result(*back), written);
}

TEST(AutomationCredentialFiles, ReaderTakesTheArrayAndEnumObjectFormsAndRefusesStrayShapes) {
  const CredentialFile file = credential();
  const std::string written = text_of(write_credential_file(file));
  const Context c = context();
  // The same credential in positional form, where the order of the values replaces the member
  // names. One scope and the phase are written as objects with a null value, the other spelling
  // the reader takes for an enum.
  const std::string array = R"(["zelk-api-key/v1",[")" + c.user_id + R"(",")" + c.workspace_id + R"(",")" + c.device_id +
                            R"(",")" + c.device_sign_pub + R"("],[")" + std::string(kKeyId) + R"(",")" + key_text() +
                            R"(","CI runner",["status:read",{"profiles:run":null}],3600],{"pending":null},null])";
  auto from_array = read_credential_file_bytes(bytes_of(array));
  ASSERT_TRUE(from_array);
  // Whatever form was read, writing brings back the one compact object form.
  EXPECT_EQ(text_of(write_credential_file(*from_array)), written);
  // Keeps everything up to the phase and puts a new ending after it.
  auto object_phase = read_credential_file_bytes(bytes_of(
      written.substr(0, written.find(R"("phase":"pending")")) + R"("phase":{"ready":null},"key":null})"));
  ASSERT_TRUE(object_phase);
  // The reader judges shape only. A ready credential without a key is read here, and it is
  // is_valid that refuses it.
  EXPECT_EQ(object_phase->phase, Phase::ready);

  // Changes the first match only. If the pattern is absent, std::string::replace throws, so an
  // outdated pattern can't pass as an unchanged document.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = written;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each entry is the good document with one defect. The lifetime must be a plain integer that
  // fits 32 bits, so -1, 3600.0, a quoted number and 4294967296 are refused. Text after the
  // document is refused as well.
  const std::string refused[] = {
      replaced(R"(,"key":null)", ""),                                     // key must be present
      replaced(R"("key":null)", R"("key":null,"extra":true)"),           // unknown field
      replaced(R"("phase":"pending")", R"("phase":"pending","phase":"pending")"),
      replaced(R"("phase":"pending")", R"("phase":"done")"),
      replaced("3600", "-1"),
      replaced("3600", "3600.0"),
      replaced("3600", "4294967296"),
      replaced("3600", "\"3600\""),
      replaced(R"("name":"CI runner",)", ""),
      written + " {}",
  };
  for (const auto& r : refused) EXPECT_FALSE(read_credential_file_bytes(bytes_of(r))) << r;
  // The largest 32-bit value is read although it lies far above the longest valid lifetime. The
  // range rule belongs to is_valid, not to the reader.
  EXPECT_TRUE(read_credential_file_bytes(bytes_of(replaced("3600", "4294967295"))));
  // Whitespace around the document is allowed, in contrast to the trailing object refused above.
  EXPECT_TRUE(read_credential_file_bytes(bytes_of("\r\n\t " + written + " \n")));
}

TEST(AutomationCredentialFiles, ValidityOfACredentialFileFoundUnderAKeyId) {
  using Change = void (*)(CredentialFile&);
  // Each change is one step away from a valid credential, with the lifetime limits tested on both
  // sides. Dropping the last of the key text's 91 characters leaves a secret part of 42. Putting
  // "=" in its place restores the length, so that case can only fail on the character itself.
  const struct {
    const char* what;
    Change change;
    bool ok;
  } cases[] = {
      {"as built", [](CredentialFile&) {}, true},
      {"lifetime 59", [](CredentialFile& f) { f.create.lifetime_seconds = 59; }, false},
      {"lifetime 60", [](CredentialFile& f) { f.create.lifetime_seconds = 60; }, true},
      {"lifetime 31536000", [](CredentialFile& f) { f.create.lifetime_seconds = 31'536'000; }, true},
      {"lifetime 31536001", [](CredentialFile& f) { f.create.lifetime_seconds = 31'536'001; }, false},
      {"another schema", [](CredentialFile& f) { f.schema = "zelk-api-key/v2"; }, false},
      {"ready without a key", [](CredentialFile& f) { f.phase = Phase::ready; }, false},
      {"pending with a key", [](CredentialFile& f) { f.key = key_record(); }, false},
      {"ready with its key",
       [](CredentialFile& f) {
         f.phase = Phase::ready;
         f.key = key_record();
       },
       true},
      {"ready with a key of another lifetime",
       [](CredentialFile& f) {
         f.phase = Phase::ready;
         // The credential asks for 3600 seconds and the key record says 3601, so the record can't
         // belong to this creation.
         f.key = key_record(kKeyId, 3601);
       },
       false},
      {"create id differs", [](CredentialFile& f) { f.create.id = "3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91"; }, false},
      {"key text of another id",
       [](CredentialFile& f) { f.create.credential = common::SecretString(key_text("3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91")); },
       false},
      {"secret part of 42",
       [](CredentialFile& f) { f.create.credential = common::SecretString(key_text().substr(0, 90)); }, false},
      {"secret part ending in =",
       [](CredentialFile& f) { f.create.credential = common::SecretString(key_text().substr(0, 90) + "="); }, false},
      {"blank name", [](CredentialFile& f) { f.create.name = " "; }, false},
      {"no scopes", [](CredentialFile& f) { f.create.scopes.clear(); }, false},
      {"invalid context", [](CredentialFile& f) { f.expected.device_id = "short"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh credential for each case, so that no change carries over into the next.
    CredentialFile file = credential();
    c.change(file);
    EXPECT_EQ(file.is_valid(kKeyId), c.ok) << c.what;
  }
  // The credential is good in itself, but valid only under its own id: neither the upper case
  // spelling nor an id with another last digit will do.
  EXPECT_FALSE(credential().is_valid("3F2A9C1E-7B4D-4E8F-9A61-0C5D2E7F8B90"));
  EXPECT_FALSE(credential().is_valid("3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91"));
}

}  // namespace
}  // namespace zelk::desktop::automation_keys
