// The native records' member rules, the grant and request records with their error texts and
// array forms, and the claim readers of access tokens.
#include <gtest/gtest.h>

#include "cloud/native_grant.hpp"
#include "cloud_support.hpp"
#include "cloud/native_records.hpp"
#include "cloud/wire_values.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::cloud {
namespace {

namespace json = common::json;

// The 4 that opens the third group and the a that opens the fourth are the version and variant
// digits. The near misses below change one of them at a time and keep the rest, so each refusal
// has one cause.
constexpr std::string_view kUuid = "123e4567-e89b-42d3-a456-426614174000";
constexpr std::string_view kUuid2 = "9b2d7f3c-1e4a-4b6c-8d9e-0f1a2b3c4d5e";
// 26 letters. The cases below cut it to 25 and extend it to 27, and both are refused, so the
// length is exact.
constexpr std::string_view kDeviceId = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// 32 bytes in padded standard base64. The 43 characters before the padding carry 258 bits, two
// more than the bytes need, and those two must be zero: the last letter o is 40 (101000), while p
// is 41 (101001) and is refused below.
constexpr std::string_view kPub = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// The bytes 0 to 31 in base64url without padding, 43 characters. The closing 8 is 60 (111100), so
// its two spare bits are zero; 9 is 61 (111101) and breaks the rule.
constexpr std::string_view kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kTime = "2026-01-01T10:00:00.000Z";
constexpr std::string_view kHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Returns the text as a JSON string with its quotes included, so callers splice the result
// straight after a colon, and a find for it matches the whole quoted value.
std::string q(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

// Each row differs from an accepted form in as little as possible, so a wrong answer points at one
// part of a rule. The check is an EXPECT, so one failing row does not hide the rows after it.
TEST(CloudWireRules, EachRuleAcceptsItsFormAndRefusesNearMisses) {
  struct Case {
    bool (*rule)(std::string_view) noexcept;
    std::string text;
    bool accepted;
  };
  // 59 + 2 + 59 = 120 characters, the longest printable text accepted. The spaces inside are
  // allowed, while a space at either end is refused.
  const std::string k120 = std::string(59, 'a') + "  " + std::string(59, 'b');
  // 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254 characters. Adding one d makes the last label 62, still no
  // longer than the labels before it, so only the total of 255 can be the cause of that refusal.
  const std::string email254 = std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(61, 'd');
  // The timestamp rows show that the date is checked against the calendar and not only by shape:
  // 29 February passes in 2028 and fails in 2026. Second 60 and hour 24 are refused, and
  // milliseconds and an upper-case Z are required. Printable text may hold accented letters but no
  // tab, zero-width space or leading no-break space, while a version text is limited to ASCII.
  const std::vector<Case> cases = {
      {is_wire_uuid, std::string(kUuid), true},
      {is_wire_uuid, "123E4567-E89B-42D3-A456-426614174000", false},
      {is_wire_uuid, "123e4567-e89b-12d3-a456-426614174000", false},
      {is_wire_uuid, "123e4567-e89b-42d3-c456-426614174000", false},
      {is_base32_id, std::string(kDeviceId), true},
      {is_base32_id, "abcdefghijklmnopqrstuvwxyz", false},
      {is_base32_id, std::string(kDeviceId.substr(1)), false},
      {is_base32_id, std::string(kDeviceId) + "A", false},
      {is_base32_id, "ABCDEFGHIJKLMNOPQRSTUVWXY1", false},
      {is_wire_public_key, std::string(kPub), true},
      {is_wire_public_key, std::string(kPub.substr(0, 43)), false},                      // unpadded
      {is_wire_public_key, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp=", false},     // spare bits
      {is_wire_public_key, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=", false},     // url alphabet
      {is_wire_public_key, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR==", false},     // 31 bytes
      {is_wire_key32, std::string(kKey32), true},
      {is_wire_key32, std::string(kKey32) + "=", false},
      {is_wire_key32, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9", false},          // spare bits
      {is_wire_key32, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+", false},
      {is_wire_timestamp_text, std::string(kTime), true},
      {is_wire_timestamp_text, "2028-02-29T10:00:00.000Z", true},
      {is_wire_timestamp_text, "2026-02-29T10:00:00.000Z", false},
      {is_wire_timestamp_text, "2026-01-01T23:59:60.000Z", false},
      {is_wire_timestamp_text, "2026-12-31T23:59:60.000Z", false},
      {is_wire_timestamp_text, "2026-01-01T10:00:00Z", false},
      {is_wire_timestamp_text, "2026-01-01T10:00:00.000+00:00", false},
      {is_wire_timestamp_text, "2026-01-01t10:00:00.000z", false},
      {is_wire_timestamp_text, "2026-01-01T24:00:00.000Z", false},
      {is_printable_text_view, "Personal", true},
      {is_printable_text_view, k120, true},
      {is_printable_text_view, std::string(121, 'a'), false},
      {is_printable_text_view, "", false},
      {is_printable_text_view, " Personal", false},
      {is_printable_text_view, "Personal ", false},
      {is_printable_text_view, "Per\tsonal", false},
      {is_printable_text_view, "Per\u200Bsonal", false},
      {is_printable_text_view, "\u00A0Personal", false},
      {is_printable_text_view, "Caf\u00E9 \u00E9quipe", true},
      {is_wire_email, "User.Name@Example.COM", true},
      {is_wire_email, email254, true},
      {is_wire_email, email254 + "d", false},
      {is_wire_email, "user..name@example.com", false},
      {is_wire_email, "user@localhost", false},
      {is_wire_email, "user@-example.com", false},
      {is_wire_email, "\u212Aelvin@example.com", true},  // folds to k
      {is_wire_email, "", false},
      {is_user_code, "ABCDE-FGH23", true},
      {is_user_code, "ABCDO-FGH23", false},
      {is_user_code, "ABCD1-FGH23", false},
      {is_user_code, "abcde-fgh23", false},
      {is_app_version_text, std::string(64, 'v'), true},
      {is_app_version_text, std::string(65, 'v'), false},
      {is_app_version_text, "", false},
      {is_app_version_text, "0.3.21 beta/2", true},
      {is_app_version_text, "0.3\t21", false},
      {is_app_version_text, "0.3\x7F", false},
      {is_app_version_text, "0.3.\u00E9", false},
      {is_access_token_text, std::string(8192, 'a'), true},
      {is_access_token_text, std::string(8193, 'a'), false},
      {is_access_token_text, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rule(c.text), c.accepted) << c.text;
  // 8192 characters that are each two bytes are 8192 characters, not 16384.
  std::string wide;
  for (int i = 0; i < 8192; ++i) wide += "\u00E9";
  EXPECT_TRUE(is_access_token_text(wide));
}

TEST(CloudWireRules, RefusedMemberReadsAsTheOneTextAndLeavesNothingBehind) {
  // Starts with a valid value, so the empty text after the failed read shows that the codec
  // cleared it and did not merely leave it untouched.
  WireUuid out(kUuid2);
  const std::string bad = q("not-a-uuid");
  json::Reader reader(bad);
  auto res = json::Codec<WireUuid>::read(reader, out);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "invalid native wire value");
  EXPECT_TRUE(out.value.empty());
  const std::string lower_id = q("abcdefghijklmnopqrstuvwxyz");
  json::Reader lower(lower_id);
  // The free function gives the same message as the codec, without naming the rule or quoting the
  // refused text.
  EXPECT_EQ(deserialize_base32_id(lower).error().message, "invalid native wire value");
  const std::string code = q("ABCDE-FGH23");
  json::Reader user_code(code);
  EXPECT_EQ(deserialize_user_code(user_code)->view(), "ABCDE-FGH23");
  // These two take a SecretString and give the text back on success, so the result is tested for
  // holding something and then read through view().
  auto held = is_wire_timestamp(common::SecretString("2026-02-29T10:00:00.000Z"));
  EXPECT_FALSE(held);
  EXPECT_EQ(is_printable_text(common::SecretString("Team"))->view(), "Team");
  // A number where a text belongs is the reader's type error.
  json::Reader number("5");
  // The type is checked before the uuid rule, so this message names the integer instead of using
  // the common wire value text.
  auto typed = deserialize_wire_uuid(number);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message, "invalid type: integer `5`, expected a string");
}

// The audience and access arguments are raw JSON, quotes included, so a case can pass a number or
// an empty string. The extra text goes in just before the closing brace and has to bring its own
// leading comma. The members stand in the order the writer uses, because a test compares the two
// texts byte for byte.
std::string grant_json(std::string_view audience = "\"zelk-shell\"", std::string_view extra = "",
                       std::string_view access = "\"h.p.s\"") {
  return std::string("{\"grant_id\":") + q(kUuid) + ",\"audience\":" + std::string(audience) +
         ",\"account\":{\"id\":" + q(kUuid2) + ",\"email\":\"user@example.com\"}" + ",\"workspace\":{\"id\":" +
         q(kUuid2) + ",\"name\":\"Personal\"}" + ",\"install_id\":" + q(kUuid) + ",\"device_id\":" + q(kDeviceId) +
         ",\"sign_pub\":" + q(kPub) + ",\"access\":" + std::string(access) + ",\"refresh\":" + q(kKey32) +
         ",\"access_expires_at\":" + q(kTime) + ",\"refresh_expires_at\":" + q(kTime) + std::string(extra) + "}";
}

TEST(CloudNativeGrant, WrittenGrantReadsBackToTheSameTextInMemberOrder) {
  auto grant = read_native_grant(grant_json());
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->audience, NativeAudience::shell);
  // Kept in a local because view() looks into it, and both the comparison and the second read use
  // that view.
  const auto text = grant->to_json();
  EXPECT_EQ(text.view(), grant_json());
  auto again = read_native_grant(text.view());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to_json().view(), text.view());
}

TEST(CloudNativeGrant, RefusalsNameTheirCause) {
  const std::string full = grant_json();
  // Parses the full grant, drops one member and writes the rest, so the text stays valid JSON and
  // the missing member is its only fault.
  auto without = [&](std::string_view key) {
    auto v = *json::read_value(full);
    v.erase(std::string(key));
    return json::dump_compact(v);  // keys sorted, which the reader does not mind
  };
  std::string dup_grant_id = full;
  // Position 1 is just after the opening brace, so the original grant_id becomes the second one.
  // Both hold the same value, which shows that a repeat is refused even when it agrees.
  dup_grant_id.insert(1, "\"grant_id\":" + q(kUuid) + ",");
  std::string null_sign_pub = full;
  // The public key occurs once in a grant, so this hits sign_pub alone. The search text includes
  // the quotes, which leaves a bare null.
  null_sign_pub.replace(null_sign_pub.find(q(kPub)), q(kPub).size(), "null");
  // With two members gone, the error names grant_id, the one that comes first in member order.
  auto no_two = *json::read_value(full);
  no_two.erase("grant_id");
  no_two.erase("refresh");
  struct Case {
    std::string text;
    std::string message;
  };
  // In the row [1] the array form is being read and the integer lands on grant_id, hence the
  // complaint about a string. The message says integer without the number, where the device record
  // below would quote it.
  const std::vector<Case> cases = {
      {grant_json("\"zelk-shell\"", ",\"status\":\"active\""),
       "unknown field `status`, expected one of `grant_id`, `audience`, `account`, `workspace`, `install_id`, "
       "`device_id`, `sign_pub`, `access`, `refresh`, `access_expires_at`, `refresh_expires_at`"},
      {dup_grant_id, "duplicate field `grant_id`"},
      {without("refresh_expires_at"), "missing field `refresh_expires_at`"},
      {json::dump_compact(no_two), "missing field `grant_id`"},
      {null_sign_pub, "invalid type: null, expected a string"},
      {grant_json("\"zelk-shell\"", "", "\"\""), "invalid native wire value"},
      {grant_json("\"zelk-shell\"", "", q(std::string(8193, 'a'))), "invalid native wire value"},
      // A grant holds its tokens, so no refusal of one quotes a value of it: a token put where
      // the audience belongs would otherwise stand in the message.
      {grant_json("\"ZELK-SHELL\""), "unknown variant, expected `zelk-shell` or `zelk-daemon`"},
      {grant_json("\"shell\""), "unknown variant, expected `zelk-shell` or `zelk-daemon`"},
      {grant_json("1"), "expected value"},
      {"[1]", "invalid type: integer, expected a string"},
      {"\"grant\"", "invalid type: string, expected struct NativeGrant"},
  };
  // The ASSERT ends the test at the first text that is accepted, because there would be no error
  // to read from it.
  for (const auto& c : cases) {
    auto res = read_native_grant(c.text);
    ASSERT_FALSE(res) << c.text;
    EXPECT_EQ(res.error().message, c.message) << c.text;
  }
  // The lower-case device id and a 25-character id break the base32 rule.
  for (std::string_view id : {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXY"}) {
    std::string text = full;
    // The quoted device id occurs once in the grant, so only that member changes.
    text.replace(text.find(q(kDeviceId)), q(kDeviceId).size(), q(id));
    EXPECT_EQ(read_native_grant(text).error().message, "invalid native wire value") << id;
  }
}

TEST(CloudNativeGrant, ArrayFormAndAudienceObjectForm) {
  const auto v = *json::read_value(grant_json());
  json::Value values = json::Value::array();
  // The array form goes by position, so the keys are listed in member order. Walking the parsed
  // object would give them sorted, with access first.
  for (auto key : {"grant_id", "audience", "account", "workspace", "install_id", "device_id", "sign_pub", "access",
                   "refresh", "access_expires_at", "refresh_expires_at"})
    values.push_back(v[key]);
  // Replaces the audience, element 1, with an object whose one key is the variant name and whose
  // value is null. The reader takes it as the same audience as the plain string.
  values[1] = json::Value{{"zelk-daemon", nullptr}};
  auto grant = read_native_grant(json::dump_compact(values));
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->audience, NativeAudience::daemon);
  // Drops the last of the 11 elements. The error counts the 10 that are there and does not name
  // the missing member.
  values.erase(values.size() - 1);
  EXPECT_EQ(read_native_grant(json::dump_compact(values)).error().message,
            "invalid length 10, expected struct NativeGrant with 11 elements");
}

// Platform and version are raw JSON, as in grant_json, and the extra text needs its leading comma.
// The guard is left out by default, and a caller adds it through the extra text, where it lands
// last, the place the writer gives it.
std::string device_json(std::string_view extra = "", std::string_view platform = "\"linux\"",
                        std::string_view version = "\"0.3.21\"") {
  return "{\"device_id\":" + q(kDeviceId) + ",\"sign_pub\":" + q(kPub) + ",\"kx_pub\":" + q(kPub) +
         ",\"hw_hash\":" + q(kHash) + ",\"platform\":" + std::string(platform) + ",\"app_version\":" +
         std::string(version) + std::string(extra) + "}";
}

TEST(CloudNativeRecords, DeviceRecordWritesTheGuardOnlyWhenSet) {
  auto device = json::read_document<NativeTargetDevice>(device_json());
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_FALSE(device->kx_guard.set);
  json::Writer w;
  w.begin_object();
  // Writes the member name together with the record, so the writer must already be inside an open
  // object.
  device->serialize("target", w);
  w.end_object();
  EXPECT_EQ(w.text(), "{\"target\":" + device_json() + "}");
  auto guarded = json::read_document<NativeTargetDevice>(device_json(",\"kx_guard\":true"));
  ASSERT_TRUE(guarded);
  EXPECT_TRUE(guarded->kx_guard.set);
  EXPECT_EQ(json::write_document(*guarded), device_json(",\"kx_guard\":true"));
}

TEST(CloudNativeRecords, DeviceRecordRefusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Turns the leading 00 of the hash into 0A. The text keeps its length and is still hexadecimal,
  // so the upper-case letter is the only thing to refuse.
  std::string upper_hash = device_json();
  upper_hash.replace(upper_hash.find(kHash), 2, "0A");
  // Leaving the guard out is accepted, but a null guard is not: once the member is present it must
  // be a boolean. Unlike a grant, this record's errors quote the refused value, such as macos or
  // the integer 1.
  const std::vector<Case> cases = {
      {device_json(",\"kx_guard\":null"), "invalid type: null, expected a boolean"},
      {device_json(",\"kx_guard\":\"true\""), "invalid type: string \"true\", expected a boolean"},
      {device_json(",\"kx_guard\":1"), "invalid type: integer `1`, expected a boolean"},
      {device_json("", "\"Linux\""), "unknown variant `Linux`, expected `windows` or `linux`"},
      {device_json("", "\"macos\""), "unknown variant `macos`, expected `windows` or `linux`"},
      {device_json("", "\"linux\"", q(std::string(65, 'v'))), "invalid native wire value"},
      {device_json("", "\"linux\"", "\"\""), "invalid native wire value"},
      {device_json(",\"name\":\"x\""),
       "unknown field `name`, expected one of `device_id`, `sign_pub`, `kx_pub`, `hw_hash`, `platform`, "
       "`app_version`, `kx_guard`"},
      {upper_hash, "invalid native wire value"},
      {"3", "invalid type: integer `3`, expected struct NativeTargetDevice"},
  };
  for (const auto& c : cases) {
    auto res = json::read_document<NativeTargetDevice>(c.text);
    ASSERT_FALSE(res) << c.text;
    EXPECT_EQ(res.error().message, c.message) << c.text;
  }
  // The array form may leave the guard off its end.
  auto array = json::read_document<NativeTargetDevice>("[" + q(kDeviceId) + "," + q(kPub) + "," + q(kPub) + "," +
                                                       q(kHash) + ",\"windows\",\"1\"]");
  // Six of the seven elements are enough here, whereas a grant that is one element short is
  // refused.
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->platform, NativePlatform::windows);
}

// The grant and rotation ids are both kUuid and the install id is kUuid2. The shared helper sets
// the shell audience.
NativeRefreshRequest refresh_request() { return testing::refresh_request(kUuid, kUuid2, kDeviceId, kKey32, kUuid); }

TEST(CloudNativeRecords, RequestBodiesAreExactAndOnlyTheSameBytesMatch) {
  const auto request = refresh_request();
  const std::string body = "{\"grant_id\":" + q(kUuid) + ",\"audience\":\"zelk-shell\",\"install_id\":" + q(kUuid2) +
                           ",\"device_id\":" + q(kDeviceId) + ",\"refresh\":" + q(kKey32) +
                           ",\"rotation_id\":" + q(kUuid) + "}";
  // The last_id field is written under the name rotation_id here, and under logout_id in the
  // logout request further down.
  EXPECT_EQ(request.body().view(), body);
  EXPECT_TRUE(request.matches_body(body));
  std::string spaced = body;
  spaced.insert(1, " ");
  // Swaps the first two members. The tail is cut from the comma before install_id, so it joins on
  // without another separator.
  std::string reordered = "{\"audience\":\"zelk-shell\",\"grant_id\":" + q(kUuid) + body.substr(body.find(",\"install_id"));
  std::string escaped = body;
  escaped.replace(escaped.find("zelk-shell"), 10, "zelk\\-shell");
  // The match compares text, not JSON values: an added space, swapped members or a trailing
  // newline leave the value as it was, and each of them still fails.
  for (const auto& other : {spaced, reordered, escaped, body + "\n"}) EXPECT_FALSE(request.matches_body(other));

  NativeLogoutRequest logout;
  logout.grant_id = WireUuid(kUuid);
  logout.install_id = WireUuid(kUuid2);
  logout.device_id = Base32Id(kDeviceId);
  logout.refresh = WireKey32(kKey32);
  logout.last_id = WireUuid(kUuid2);
  EXPECT_TRUE(logout.body().view().ends_with(",\"logout_id\":" + q(kUuid2) + "}"));

  // The daemon audience is read without error.
  std::string daemon = body;
  daemon.replace(daemon.find("zelk-shell"), 10, "zelk-daemon");
  json::Reader reader(daemon);  // `daemon` outlives the reader
  auto read = NativeRefreshRequest::deserialize(reader);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->audience, NativeAudience::daemon);
}

TEST(CloudNativeRecords, RotationRevocationWorkspaceAndOptionalUuid) {
  const std::string request = refresh_request().body().view().data();
  // The start time is spliced in as raw JSON so that number forms can be tried. The body x is not
  // the text of the request beside it, and the record still reads: the reader does not compare the
  // two.
  auto rotation_of = [&](std::string_view started) {
    const std::string text = "{\"request\":" + request + ",\"body\":\"x\",\"started_at_s\":" + std::string(started) + "}";
    json::Reader r(text);
    return NativeRotation::deserialize(r);
  };
  EXPECT_EQ(rotation_of("-1")->value().started_at_s, -1);
  // Only a whole number written as an integer is taken: 1e3 equals 1000 and is still refused. The
  // last value is 2^63, one more than a signed 64-bit integer holds.
  for (std::string_view bad : {"1.5", "1e3", "9223372036854775808"}) EXPECT_FALSE(rotation_of(bad)) << bad;
  json::Reader null_rotation("null");
  // There are two layers here: the read succeeds, and the optional inside it is empty. A refusal
  // would instead fail the outer result.
  EXPECT_FALSE(NativeRotation::deserialize(null_rotation)->has_value());

  json::Writer w;
  w.begin_object();
  // An absent revocation is written as an explicit null, unlike the device guard, which is left
  // out when it is not set.
  NativeRevocation::serialize(std::nullopt, w);
  w.end_object();
  EXPECT_EQ(w.text(), "{\"revocation\":null}");

  // Only id matters to this reader: name may be any JSON value, unknown members are passed over,
  // and id need not come first.
  const std::string workspace_text = "{\"name\":[1,{\"a\":2}],\"id\":" + q(kUuid) + ",\"extra\":null}";
  json::Reader workspace(workspace_text);
  auto ws = PeerWorkspace::deserialize(workspace);
  ASSERT_TRUE(ws) << ws.error().text();
  EXPECT_EQ((*ws)->id, kUuid);
  // Unknown members are tolerated, but a second id is refused even though both are equal.
  const std::string twice_text = "{\"id\":" + q(kUuid) + ",\"id\":" + q(kUuid) + "}";
  json::Reader twice(twice_text);
  EXPECT_EQ(PeerWorkspace::deserialize(twice).error().message, "duplicate field `id`");
  json::Reader none("{\"name\":\"x\"}");
  EXPECT_EQ(PeerWorkspace::deserialize(none).error().message, "missing field `id`");

  json::Reader null_uuid("null");
  EXPECT_FALSE(deserialize_optional_uuid(null_uuid)->has_value());
  json::Reader truncated("nul");
  // This checks the outer result, where the null case above checks the inner one: cut-off input is
  // an error and does not count as no uuid.
  EXPECT_FALSE(deserialize_optional_uuid(truncated));
  json::Reader upper("\"123E4567-E89B-42D3-A456-426614174000\"");
  EXPECT_EQ(deserialize_optional_uuid(upper).error().message, "invalid native wire value");
}

// Puts the encoded payload where the shape has its braces, so the shape alone decides how many
// segments the token has. The payload is not checked, which lets callers pass arrays or broken
// claims. A shape without the braces makes replace throw.
std::string token_with(std::string_view payload_json, std::string_view shape = "h.{}.s") {
  std::string payload = common::base64url_encode(common::byte_view(payload_json));
  std::string out(shape);
  out.replace(out.find("{}"), 2, payload);
  return out;
}

TEST(CloudTokenClaims, ClaimsByTokenShapeAndValueKind) {
  // When a claim is repeated the last value wins, whereas the records above refuse a repeated
  // member.
  EXPECT_EQ(access_token_claim(token_with("{\"sub\":\"a\",\"sub\":\"b\"}"), "sub"), "b");
  EXPECT_EQ(access_token_claim(token_with("{\"sub\":\"a\"}", "h.{}"), "sub"), "a");
  EXPECT_EQ(access_token_claim(token_with("{\"sub\":\"a\"}", "x.{}.z.w"), "sub"), "a");
  // The general claim reader takes the second segment whether the token has two, three or four.
  // The workspace reader calls a two-segment token invalid, and the expiry reader gives nothing
  // for one with four.
  EXPECT_EQ(access_token_workspace(token_with("{\"ws\":\"w\"}", "h.{}")).kind, WorkspaceClaim::Kind::invalid);
  EXPECT_EQ(access_token_expiry(token_with("{\"exp\":1}", "x.{}.z.w")), std::nullopt);
  EXPECT_EQ(access_token_claim("nodots", "sub"), std::nullopt);
  // Standard base64 letters or padding are refused even where they would decode.
  EXPECT_EQ(access_token_claim("h.eyJzdWIiOiJhIn0=.s", "sub"), std::nullopt);
  EXPECT_EQ(access_token_workspace("h.eyJzdWIiOiJhIn0=.s").kind, WorkspaceClaim::Kind::invalid);
  EXPECT_EQ(access_token_claim(token_with("[1]"), "sub"), std::nullopt);
  // Absent means the payload was read and names no workspace, as with an array, or a ws that is
  // null. Invalid means the token could not be read, or ws is there but is empty or not a string.
  EXPECT_EQ(access_token_workspace(token_with("[1]")).kind, WorkspaceClaim::Kind::absent);
  EXPECT_EQ(access_token_workspace(token_with("{\"ws\":null}")).kind, WorkspaceClaim::Kind::absent);
  EXPECT_EQ(access_token_workspace(token_with("{\"ws\":\"\"}")).kind, WorkspaceClaim::Kind::invalid);
  EXPECT_EQ(access_token_workspace(token_with("{\"ws\":3}")).kind, WorkspaceClaim::Kind::invalid);
  const auto ws = access_token_workspace(token_with("{\"ws\":\"w1\"}"));
  EXPECT_EQ(ws.kind, WorkspaceClaim::Kind::present);
  EXPECT_EQ(ws.id, "w1");
  EXPECT_EQ(access_token_expiry(token_with("{\"exp\":1700000000}")), 1700000000);
  // The reader returns the number as it stands: a negative expiry is not refused here, so judging
  // the time is left to the caller.
  EXPECT_EQ(access_token_expiry(token_with("{\"exp\":-1}")), -1);
  // The first two equal 1700000000 in value but are not written as integers, the third is a
  // string, and the last is 2^63, past the signed 64-bit range.
  for (std::string_view bad : {"1700000000.0", "1.7e9", "\"1700000000\"", "9223372036854775808"})
    EXPECT_EQ(access_token_expiry(token_with("{\"exp\":" + std::string(bad) + "}")), std::nullopt) << bad;
  // These 128 nested arrays are well-formed JSON, and the shallow array [1] above counts as
  // absent, so the invalid result comes from the depth.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(access_token_workspace(token_with(deep)).kind, WorkspaceClaim::Kind::invalid);
}

TEST(CloudTokenClaims, UuidTextTest) {
  EXPECT_TRUE(is_uuid_text("123e4567-e89b-42d3-a456-426614174000"));
  // The refused texts have upper-case letters, version digit 0, version digit 6, variant digit c,
  // and a first hyphen one place early. The last keeps the full 36 characters, so checking length
  // alone would let it through.
  for (std::string_view bad : {"123E4567-E89B-42D3-A456-426614174000", "123e4567-e89b-02d3-a456-426614174000",
                               "123e4567-e89b-62d3-a456-426614174000", "123e4567-e89b-42d3-c456-426614174000",
                               "123e456-7e89b-42d3-a456-426614174000"})
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

}  // namespace
}  // namespace zelk::desktop::cloud
