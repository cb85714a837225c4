// The automation key records and rules: the key text, the key-material and JSON guards, the
// strict readers with their array and enum-object forms, the record, context and page rules, and
// the match of a key record against its credential.
#include <gtest/gtest.h>

#include "automation_keys/key_material.hpp"
#include "automation_keys/records.hpp"
#include "automation_keys_support.hpp"

namespace zelk::desktop::automation_keys {
namespace {

namespace json = common::json;
using namespace testing;

// The 91 characters are 11 of prefix, 36 of id, one separator and 43 of secret. The separator
// therefore sits at index 11 + 36 = 47, the position replaced below.
TEST(AutomationKeyRecords, KeyTextIsNinetyOneCharactersOfPrefixIdAndCanonicalSecret) {
  const std::string key = key_text();
  EXPECT_EQ(key.size(), 91u);
  EXPECT_TRUE(key.starts_with("zelk_sk_v1_"));
  EXPECT_TRUE(valid_key_text(key, kKeyId));
  EXPECT_FALSE(valid_key_text(key, "3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91"));  // another id
  std::string no_sep = key;
  no_sep[47] = '-';
  EXPECT_FALSE(valid_key_text(no_sep, kKeyId));
  // The key text itself is case-sensitive, unlike the guard that searches other texts for the
  // prefix.
  EXPECT_FALSE(valid_key_text("Zelk_sk_v1_" + key.substr(11), kKeyId));
}

// Each character carries 6 bits, so 43 of them hold 258 bits for the 256 bits of 32 bytes. The two
// spare bits in the last character must be zero, or several texts would decode to the same secret.
// "B" has the value 1 and sets one of them. "+", "/" and "=" belong to other base64 forms and are
// refused even when the length is right.
TEST(AutomationKeyRecords, SecretPartMustDecodeToThirtyTwoBytesAndEncodeBack) {
  const std::string good = secret_part();
  ASSERT_EQ(good.size(), 43u);
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {good, true},
      {good.substr(0, 42), false},
      {good + "A", false},
      {good.substr(0, 42) + "=", false},
      {good.substr(0, 41) + "+" + good.substr(42), false},
      {good.substr(0, 10) + "/" + good.substr(11), false},
      {good.substr(0, 42) + "B", false},  // unused bits set
      {good.substr(0, 10) + "_" + good.substr(11), true},  // "_" is of the alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(valid_secret_part(c.text), c.ok) << c.text;
}

// The guard looks for the eight characters "zelk_sk_" without regard to case. A text that stops
// before the last underscore, or has a space or hyphen in place of the first, does not match.
TEST(AutomationKeyRecords, GuardFindsThePrefixInAnyCaseAndPosition) {
  const struct {
    std::string text;
    bool free;
  } cases[] = {
      {"", true},
      {"zelk_sk", true},
      {"zelk sk_ and more", true},
      {"zelk_sk_", false},
      {"ZELK_SK_", false},
      {"zElK_Sk_", false},
      {"name zelk_sk_ inside", false},
      {"ends with zelk_SK_", false},
      {"zelk_sk_v1_whatever", false},
      {"zelk-sk_", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(free_of_key_material(c.text), c.free) << c.text;
    // The same texts serve as key names: a name must pass the guard, and it must also not be
    // empty, although the guard lets an empty text through.
    EXPECT_EQ(valid_key_name(c.text), c.free && !c.text.empty()) << c.text;
  }
}

TEST(AutomationKeyRecords, GuardWithAKeyAlsoFindsTheWholeKeyAndItsLastFortyThreeBytes) {
  const std::string key = key_text();
  // The last 43 bytes are the secret part, which does not contain the prefix. Only a guard that is
  // given the key can recognise it on its own.
  const std::string tail = key.substr(key.size() - 43);
  EXPECT_FALSE(free_of_key_material("x" + tail + "y", key));
  EXPECT_TRUE(free_of_key_material("x" + tail + "y"));
  // One byte less than the full secret part is no longer a match, so shorter pieces of a secret
  // pass the guard.
  EXPECT_TRUE(free_of_key_material("x" + tail.substr(1) + "y", key));  // 42 bytes of it
  EXPECT_TRUE(free_of_key_material(tail, std::string_view("")));        // an empty key is no key
  // A key not in the current format is looked for whole only.
  EXPECT_FALSE(free_of_key_material("a secret-token-b", std::string_view("secret-token")));
  // The key given here is "legacy", which is not contained in the text. With a key of another
  // format there is no secret part to look for.
  EXPECT_TRUE(free_of_key_material(tail, std::string_view("legacy") ));
  // A key whose last 43 bytes would begin inside a character: that step is left out.
  const std::string split = "zelk_sk_v1_\xC3\xA9" + std::string(42, 'a');
  EXPECT_TRUE(free_of_key_material("\xA9" + std::string(42, 'a'), split));
  // With one more "a" the key has 56 bytes and the last 43 begin at offset 13, on a character
  // boundary, so they are searched for again.
  const std::string aligned = "zelk_sk_v1_\xC3\xA9" + std::string(43, 'a');
  EXPECT_FALSE(free_of_key_material(std::string(43, 'a'), aligned));
}

TEST(AutomationKeyRecords, JsonGuardWalksDecodedStringsAndMemberNamesAtAnyDepth) {
  const struct {
    std::string_view body;
    bool free;
  } cases[] = {
      {R"({"a":[1,true,null,{"b":"plain"}]})", true},
      {R"({"a":[1,{"b":"x zelk_sk_ y"}]})", false},
      {R"({"a":{"ZELK_SK_x":1}})", false},
      {R"(["zelk\u005fsk_hidden"])", false},
      {R"("zelk\u005Fsk\u005F")", false},
      {R"({"zelk_sk":"zelk sk_"})", true},
  };
  for (const auto& c : cases) {
    auto value = json::read_value(c.body);
    ASSERT_TRUE(value) << c.body;
    EXPECT_EQ(json_free_of_key_material(*value), c.free) << c.body;
  }
}

TEST(AutomationKeyRecords, LowerUuidDeviceIdAndTimestampRules) {
  EXPECT_TRUE(is_lower_uuid("00000000-0000-0000-0000-000000000000"));
  EXPECT_TRUE(is_lower_uuid(kKeyId));
  EXPECT_FALSE(is_lower_uuid("3F2A9C1E-7b4d-4e8f-9a61-0c5d2e7f8b90"));
  // A digit stands where the first hyphen belongs. The length is still 36, so only a check of the
  // hyphen positions can refuse it.
  EXPECT_FALSE(is_lower_uuid("3f2a9c1e77b4d-4e8f-9a61-0c5d2e7f8b90"));
  EXPECT_FALSE(is_lower_uuid(std::string(kKeyId) + "0"));
  // A device id has 26 characters from the base32 alphabet, A to Z and 2 to 7. The bad ones use
  // lower case, one of the digits 0, 1, 8 and 9, or have only 25 characters.
  for (std::string_view bad : {"abcdefghijklmnopqrstuvwx23", "ABCDEFGHIJKLMNOPQRSTUVWX20", "ABCDEFGHIJKLMNOPQRSTUVWX21",
                               "ABCDEFGHIJKLMNOPQRSTUVWX28", "ABCDEFGHIJKLMNOPQRSTUVWX29", "ABCDEFGHIJKLMNOPQRSTUVWX2"})
    EXPECT_FALSE(is_device_id(bad)) << bad;
  EXPECT_TRUE(is_device_id(kDevice));
  // Only UTC written with a capital "Z" is accepted, and the date must exist in the calendar. The
  // length limit is 40 bytes: 20 up to and including the dot, 19 digits of fraction and the "Z".
  // One more digit makes it 41.
  const struct {
    std::string text;
    bool ok;
  } times[] = {
      {"2025-01-01T00:00:00Z", true},
      {"2025-01-01T00:00:00.123Z", true},
      {"2025-01-01T00:00:00+00:00", false},
      {"2025-01-01T00:00:00z", false},
      {"2025-02-30T00:00:00Z", false},
      {"2025-01-01T00:00:00." + std::string(19, '1') + "Z", true},  // 40 bytes
      {"2025-01-01T00:00:00." + std::string(20, '1') + "Z", false},  // 41 bytes
      {"", false},
  };
  for (const auto& t : times) EXPECT_EQ(valid_timestamp(t.text), t.ok) << t.text;
}

TEST(AutomationKeyRecords, KeyNameRule) {
  // One hundred two-byte characters take 200 bytes. Accepting them, and refusing them with one
  // more letter, shows that the limit of 100 counts characters and not bytes.
  const std::string hundred_multibyte = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
    return s;
  }();
  // Blank names are refused even when the blanks are not ASCII, and so are control characters,
  // including U+007F and U+0085, and text that is not valid UTF-8. Blanks around visible text are
  // allowed.
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(100, 'n'), true},
      {std::string(101, 'n'), false},
      {hundred_multibyte, true},
      {hundred_multibyte + "e", false},
      {"   ", false},
      {"\xC2\xA0\xC2\xA0", false},    // only U+00A0
      {"tab\there", false},
      {"del\x7F", false},
      {"nel\xC2\x85", false},          // U+0085
      {"\xC2\xA0 padded \xE2\x80\x83", true},
      {"bad \xFF byte", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_key_name(c.name), c.ok) << c.name;
}

TEST(AutomationKeyRecords, KeyRecordIsWrittenWithItsTwelveMembersInOrderAndReadsBothForms) {
  KeyMetadata key = key_record();
  const std::string written = write_key(key);
  // Compared as text and not as parsed JSON, because the member order and the explicit nulls are
  // part of the written form. A reordered writer fails here even if the reader would still accept
  // its output.
  EXPECT_EQ(written,
            R"({"id":"3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b90","workspace_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
            R"("delegated_user_id":"11111111-2222-4333-8444-555555555555","device_id":"ABCDEFGHIJKLMNOPQRSTUVWX23",)"
            R"("name":"CI runner","scopes":["profiles:run","status:read"],"role_ceiling":"operator",)"
            R"("created_at":"2025-01-01T00:00:00Z","expires_at":"2025-01-01T01:00:00Z","last_used_at":null,)"
            R"("revoked_at":null,"status":"active"})");
  // White space around the document is accepted by the strict reader, although any other text
  // after it is not.
  auto back = read_strict<KeyMetadata>(" \n" + written + "\t\r\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, key);
  // The array of member values, with enumerations as one-member objects.
  const std::string array =
      R"(["3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b90","aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
      R"("11111111-2222-4333-8444-555555555555","ABCDEFGHIJKLMNOPQRSTUVWX23","CI runner",)"
      R"([{"profiles:run":null},"status:read"],{"operator":null},"2025-01-01T00:00:00Z","2025-01-01T01:00:00Z",)"
      R"(null,null,{"active":null}])";
  auto from_array = read_strict<KeyMetadata>(array);
  ASSERT_TRUE(from_array);
  // The array mixes plain strings with one-member objects for its enumerations and still yields
  // the same record, so both spellings may occur in one document.
  EXPECT_EQ(*from_array, key);
  EXPECT_FALSE(read_strict<KeyMetadata>(array.substr(0, array.size() - 16) + "]"));  // 11 elements
  EXPECT_FALSE(read_strict<KeyMetadata>(array.substr(0, array.size() - 1) + ",null]"));  // 13 elements
}

TEST(AutomationKeyRecords, StrictReadingRefusesEveryStrayShape) {
  const std::string written = write_key(key_record());
  // Edits the first occurrence in a valid record, so each case differs from readable text in one
  // place. If the searched text is missing, find returns npos and replace throws, so a case cannot
  // silently test an unedited record after the format changes.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = written;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A member that may be null must still be present: leaving out revoked_at is refused, while its
  // null value is fine. The object form of an enumeration needs exactly one member, and its value
  // must be null.
  const std::string cases[] = {
      replaced(R"(,"revoked_at":null)", ""),                              // missing nullable member
      replaced(R"("status":"active")", R"("status":"active","extra":1)"), // unknown member
      replaced(R"("status":"active")", R"("status":"active","status":"active")"),  // twice
      replaced(R"("operator")", R"("admin")"),                            // not a role
      replaced(R"("operator")", R"({"operator":1})"),                     // object form needs null
      replaced(R"("operator")", R"({"operator":null,"owner":null})"),
      replaced(R"("name":"CI runner")", R"("name":7)"),                   // wrong type
      written + "x",
      written + written,
      "",
  };
  for (const auto& c : cases) EXPECT_FALSE(read_strict<KeyMetadata>(c)) << c;
  // Replaces a member with itself, so the text stays the valid record. Its acceptance shows that
  // the refusals above come from the edits.
  EXPECT_TRUE(read_strict<KeyMetadata>(replaced(R"("revoked_at":null)", R"("revoked_at":null)")));
  // The wrapper around a record is as strict as the record: one key member, neither repeated nor
  // accompanied by another.
  EXPECT_FALSE(read_strict<KeyReply>(R"({"key":)" + written + R"(,"other":1})"));
  EXPECT_FALSE(read_strict<KeyReply>(R"({"key":)" + written + R"(,"key":)" + written + "}"));
  EXPECT_TRUE(read_strict<KeyReply>(R"({"key":)" + written + "}"));
}

TEST(AutomationKeyRecords, RecordRules) {
  using Change = void (*)(KeyMetadata&);
  // Each change starts from a valid record that runs from 00:00:00 to 01:00:00 on the same day.
  // Expiry must be later than creation, with one second being enough. The revoked status and the
  // revoked time must occur together. Scopes must be present and distinct, in any order. The key
  // prefix is refused in the name, where it would otherwise be ordinary text.
  const struct {
    const char* what;
    Change change;
    bool ok;
  } cases[] = {
      {"as built", [](KeyMetadata&) {}, true},
      {"expires at creation", [](KeyMetadata& k) { k.expires_at = k.created_at; }, false},
      {"expires one second later", [](KeyMetadata& k) { k.expires_at = "2025-01-01T00:00:01Z"; }, true},
      {"expires before", [](KeyMetadata& k) { k.expires_at = "2024-12-31T23:59:59Z"; }, false},
      {"revoked without time", [](KeyMetadata& k) { k.status = KeyStatus::revoked; }, false},
      {"active with revoked time", [](KeyMetadata& k) { k.revoked_at = "2025-01-01T00:10:00Z"; }, false},
      {"revoked with time",
       [](KeyMetadata& k) {
         k.status = KeyStatus::revoked;
         k.revoked_at = "2025-01-01T00:10:00Z";
       },
       true},
      {"expired status in the future", [](KeyMetadata& k) { k.status = KeyStatus::expired; }, true},
      {"no scopes", [](KeyMetadata& k) { k.scopes.clear(); }, false},
      {"a scope twice", [](KeyMetadata& k) { k.scopes = {Scope::profiles_cdp, Scope::profiles_cdp}; }, false},
      {"all six",
       [](KeyMetadata& k) {
         k.scopes = {Scope::profiles_cdp, Scope::status_read, Scope::profiles_stop, Scope::proxies_read,
                     Scope::profiles_run, Scope::profiles_read};
       },
       true},
      {"upper-case id", [](KeyMetadata& k) { k.id[0] = 'F'; }, false},
      {"lower-case device", [](KeyMetadata& k) { k.device_id[0] = 'a'; }, false},
      {"prefix in the name", [](KeyMetadata& k) { k.name = "my Zelk_sk_ key"; }, false},
      {"prefix in last use", [](KeyMetadata& k) { k.last_used_at = "zelk_sk_"; }, false},
      {"bad last use", [](KeyMetadata& k) { k.last_used_at = "yesterday"; }, false},
      {"offset time", [](KeyMetadata& k) { k.created_at = "2025-01-01T00:00:00+00:00"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that one change cannot carry over into the next.
    KeyMetadata key = key_record();
    c.change(key);
    EXPECT_EQ(key.is_valid(), c.ok) << c.what;
  }
}

TEST(AutomationKeyRecords, ContextRules) {
  EXPECT_TRUE(context().is_valid());
  const std::string pub = sign_pub();
  // 32 bytes in padded base64 take 44 characters, the last of them "=". This length makes index 42
  // the last character that carries data, which the next step relies on.
  ASSERT_EQ(pub.size(), 44u);
  ASSERT_EQ(pub.back(), '=');
  std::string bits = pub;
  // Moves the last data character to a neighbouring one. In canonical text its value is a multiple
  // of 4, because its two low bits are unused. "E" with the value 4, for example, becomes "F" with
  // 5, which sets an unused bit. The text would decode to the same bytes but is no longer their
  // canonical encoding.
  bits[42] = bits[42] == 'A' ? 'B' : static_cast<char>(bits[42] == 'z' ? 'y' : bits[42] + 1);
  const struct {
    std::string pub;
    bool ok;
  } cases[] = {{pub, true}, {pub.substr(0, 43), false}, {bits, false}, {pub.substr(0, 43) + "A", false}};
  for (const auto& c : cases) {
    Context ctx = context();
    ctx.device_sign_pub = c.pub;
    EXPECT_EQ(ctx.is_valid(), c.ok) << c.pub;
  }
  Context upper = context();
  upper.user_id[0] = 'A';
  EXPECT_FALSE(upper.is_valid());
  // Four strings in member order read as a context too; five do not.
  const Context ctx = context();
  const std::string array = "[\"" + ctx.user_id + "\",\"" + ctx.workspace_id + "\",\"" + ctx.device_id + "\",\"" +
                            ctx.device_sign_pub + "\"]";
  auto read = read_strict<Context>(array);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, ctx);
  // Cuts off the closing bracket and adds a fifth string. The array form has no member names, so
  // the number of elements must be exact.
  EXPECT_FALSE(read_strict<Context>(array.substr(0, array.size() - 1) + ",\"x\"]"));
}

TEST(AutomationKeyRecords, PageRules) {
  // Repeats one record as often as asked. The full page of 50 is still valid, so the page rules do
  // not require distinct ids.
  auto page_of = [](std::size_t count) {
    KeyPage page;
    for (std::size_t i = 0; i < count; ++i) page.items.push_back(key_record());
    return page;
  };
  EXPECT_TRUE(valid_page(page_of(50), kWorkspace));
  EXPECT_FALSE(valid_page(page_of(51), kWorkspace));
  KeyPage other = page_of(2);
  // Only the second item belongs to another workspace, which shows that the check goes beyond the
  // first item.
  other.items[1].workspace_id = std::string(kOtherWorkspace);
  EXPECT_FALSE(valid_page(other, kWorkspace));
  // A cursor that is present must have 1 to 4096 bytes and must not contain the key prefix in any
  // case. An empty cursor is refused, it does not stand for the last page.
  for (const auto& [cursor, ok] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {std::string(4096, 'c'), true}, {std::string(4097, 'c'), false}, {"next zELK_sk_", false}}) {
    KeyPage page = page_of(1);
    page.next_cursor = cursor;
    EXPECT_EQ(valid_page(page, kWorkspace), ok) << cursor.size();
  }
  // Unlike the nullable members of a key record, next_cursor may be left out in the object form
  // and is then read as absent, just like null. In the array form its place must be filled.
  auto without = read_strict<KeyPage>(R"({"items":[]})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->next_cursor);
  EXPECT_TRUE(read_strict<KeyPage>(R"({"items":[],"next_cursor":null})"));
  EXPECT_FALSE(read_strict<KeyPage>(R"([[]])"));  // the array form needs both members
}

TEST(AutomationKeyRecords, RecordMatchesItsCredential) {
  const Context expected = context();
  const std::string key = key_text();
  const std::vector<Scope> scopes{Scope::status_read, Scope::profiles_run};
  const KeyMetadata known = key_record();
  // Builds the terms around the locals above, some of them by pointer, so those must outlive each
  // use. The lifetime of 3600 seconds is the hour between creation and expiry in key_record().
  auto terms = [&](const KeyMetadata* file_key = nullptr, const KeyMetadata* result_key = nullptr) {
    return CredentialTerms{kKeyId, key, &expected, scopes, 3600, file_key, result_key};
  };
  using Change = void (*)(KeyMetadata&);
  // The name, the last use and the revocation may change during a key's life and do not break the
  // match. The id, workspace, user, device, scopes and exact lifetime may not. The lifetime is
  // compared with its fractions: half a second more is refused, while .250 and .25 on the two
  // times cancel out. Scopes are compared without regard to order: the record as built lists them
  // in the reverse order of the terms, and the last case in the same order.
  const struct {
    const char* what;
    Change change;
    bool ok;
  } cases[] = {
      {"as built", [](KeyMetadata&) {}, true},
      {"renamed, used and revoked at the daemon",
       [](KeyMetadata& k) {
         k.name = "renamed";
         k.last_used_at = "2025-01-01T00:30:00Z";
         k.status = KeyStatus::revoked;
         k.revoked_at = "2025-01-01T00:40:00Z";
       },
       true},
      {"one second longer", [](KeyMetadata& k) { k.expires_at = "2025-01-01T01:00:01Z"; }, false},
      {"a fraction longer", [](KeyMetadata& k) { k.expires_at = "2025-01-01T01:00:00.5Z"; }, false},
      {"both with the same fraction",
       [](KeyMetadata& k) {
         k.created_at = "2025-01-01T00:00:00.250Z";
         k.expires_at = "2025-01-01T01:00:00.25Z";
       },
       true},
      {"another id", [](KeyMetadata& k) { k.id = "3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91"; }, false},
      {"another workspace", [](KeyMetadata& k) { k.workspace_id = std::string(kOtherWorkspace); }, false},
      {"another user", [](KeyMetadata& k) { k.delegated_user_id = std::string(kWorkspace); }, false},
      {"another device", [](KeyMetadata& k) { k.device_id = "ABCDEFGHIJKLMNOPQRSTUVWX77"; }, false},
      {"a scope not asked for", [](KeyMetadata& k) { k.scopes = {Scope::status_read, Scope::profiles_cdp}; }, false},
      {"fewer scopes", [](KeyMetadata& k) { k.scopes = {Scope::status_read}; }, false},
      {"scopes in another order", [](KeyMetadata& k) { k.scopes = {Scope::status_read, Scope::profiles_run}; }, true},
  };
  for (const auto& c : cases) {
    KeyMetadata record = key_record();
    c.change(record);
    EXPECT_EQ(check_record(terms(), record), c.ok) << c.what;
  }
  // The secret part of this very key in any member: caught only with the key at hand.
  KeyMetadata leaky = key_record();
  // Puts the 43-character secret part into the name without the prefix. The record's own rules
  // have no key to compare with and accept it, while check_record gets the key through the terms
  // and refuses it.
  leaky.name = "see " + key.substr(key.size() - 43);
  EXPECT_TRUE(leaky.is_valid());
  EXPECT_FALSE(check_record(terms(), leaky));
  // Known records hold the terms: the result file's first, else the credential file's.
  KeyMetadata other_role = known;
  // The role ceiling is not among the plain terms, so the records passed as file_key and
  // result_key are what hold it here. When both are given, result_key decides: the differing role
  // passes if result_key has it, and is refused if only file_key does.
  other_role.role_ceiling = RoleCeiling::owner;
  EXPECT_TRUE(check_record(terms(&known), known));
  EXPECT_FALSE(check_record(terms(&known), other_role));
  EXPECT_TRUE(check_record(terms(&known, &other_role), other_role));
  EXPECT_FALSE(check_record(terms(&other_role, &known), other_role));
}

}  // namespace
}  // namespace zelk::desktop::automation_keys
