/*
 * Checks the pairing records and the argument records in two stages. A read function turns JSON
 * text into a record and refuses wrong keys or types; a separate rule function then judges the
 * values, so a record can read well and still fail its rules. Many cases therefore assert that
 * reading succeeds before they expect the rules to refuse, which proves which stage said no.
 * Writers are compared with exact text, because key order differs from record to record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records/arguments.hpp"
#include "core/records/pairing.hpp"

using namespace zelk::bridge;
using namespace zelk::bridge::pairing;

namespace {

// Gives a view and no copy, so the string must outlive its use. A temporary passed inside a read
// call lives until that whole expression ends, which is long enough here.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
// Both key fields hold the same value, so a case that spoils one of them has to match the field
// name as well; replacing the bare key would always hit sign_pub.
const std::string kDevice = R"({"device_id":"ABCDEFGHIJKLMNOPQRSTUVWXYZ","sign_pub":")" + kKey +
                            R"(","kx_pub":")" + kKey + R"(","hw_hash":")" + std::string(64, 'a') +
                            R"(","platform":"linux","app_version":"1.2.3"})";

// Replaces the first match only. A piece that is not found is reported and then makes the replace
// call throw, so no case can run on an unchanged record.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

}  // namespace

TEST(PairingRecords, DeviceRoundTripAndRules) {
  auto d = read_device(kDevice);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(device_rules_hold(*d));
  EXPECT_EQ(write_device(*d), kDevice);

  // Each breaks one value rule while the record itself still reads.
  const std::vector<std::string> broken = {
      replace(kDevice, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"),
      replace(kDevice, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTUVWXY1"),
      replace(kDevice, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTUVWXY"),
      // Unpadded base64url of the same 32 bytes.
      replace(kDevice, R"("kx_pub":")" + kKey, R"("kx_pub":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8)"),
      // Same bytes, but the spare bits of the last symbol set: not canonical.
      replace(kDevice, R"("sign_pub":")" + kKey, R"("sign_pub":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=)"),
      replace(kDevice, std::string(64, 'a'), std::string(64, 'A')),
      replace(kDevice, "\"linux\"", "\"Linux\""),
      replace(kDevice, "\"linux\"", "\"linux \""),
  };
  // The identifier cases use lower case, a digit 1 and a length of 25 instead of 26. The digest
  // must be in lower-case hex, and the platform must match exactly, so a trailing space is enough
  // to fail it.
  for (const auto& text : broken) {
    auto r = read_device(text);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(device_rules_hold(*r)) << text;
  }
  // The doubled backslash leaves a JSON escape in the text, which the reader decodes. The version
  // is free text to the rules, unlike the other fields tried above.
  auto any_version = read_device(replace(kDevice, "1.2.3", "weird \\u00e9 version"));
  ASSERT_TRUE(any_version);
  EXPECT_TRUE(device_rules_hold(*any_version));

  // The record has one closing brace, so the extra key lands at its end. Unknown and missing keys
  // already fail at reading, before any rule is asked.
  EXPECT_FALSE(read_device(replace(kDevice, "}", R"(,"extra":"x"})")));
  EXPECT_FALSE(read_device(replace(kDevice, R"(,"app_version":"1.2.3")", "")));
}

TEST(PairingRecords, HelloIsWrittenInByteOrderAndReadInAnyOrder) {
  // The values are given in the order schema, gui_path, release, sums, signature, while the text
  // below has its keys sorted. The quotes and line breaks inside the values show that the writer
  // escapes them.
  Hello h{std::string(kHelloSchema), "/opt/zelk/Zelk", "{\"v\":1}", "abc  Zelk\n", "untrusted comment: x\n"};
  std::string text = write_hello(h);
  EXPECT_EQ(text,
            R"({"gui_path":"/opt/zelk/Zelk","release":"{\"v\":1}","schema":"zelk-gui-peer/v1",)"
            R"("signature":"untrusted comment: x\n","sums":"abc  Zelk\n"})");
  auto back = read_hello(bytes(text));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, h);
  EXPECT_TRUE(hello_rules_hold(*back));

  Hello other = h;
  // Any string reads as a schema, even an empty one; the exact comparison is left to
  // hello_rules_hold, which also refuses another case or a trailing space.
  for (const char* schema : {"zelk-gui-peer/v2", "Zelk-gui-peer/v1", "", "zelk-gui-peer/v1 "}) {
    other.schema = schema;
    auto r = read_hello(bytes(write_hello(other)));
    ASSERT_TRUE(r);
    EXPECT_FALSE(hello_rules_hold(*r)) << schema;
  }
  EXPECT_FALSE(read_hello(bytes(replace(text, "\"sums\"", "\"sum\""))));
  EXPECT_FALSE(read_hello(bytes(replace(text, "}", R"(,"schema":"zelk-gui-peer/v1"})"))));
}

TEST(PairingRecords, HelloAckAndAdmissionReplyKeyOrder) {
  auto device = *read_device(kDevice);
  HelloAck ack{std::string(kHelloSchema), "iid", "gen", "/home/u/.local/share/zelk", device};
  std::string text = write_hello_ack(ack);
  // Unlike the hello, the ack does not sort its keys. The device is nested in the same form
  // write_device gives it, so kDevice can be pasted in as it stands.
  EXPECT_EQ(text, R"({"schema":"zelk-gui-peer/v1","install_id":"iid","generation":"gen",)"
                  R"("home":"/home/u/.local/share/zelk","device":)" + kDevice + "}");
  auto back = read_hello_ack(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ack);
  EXPECT_TRUE(hello_ack_matches(*back, "iid", "gen", "/home/u/.local/share/zelk"));
  // The ack is compared with values the caller already holds; one differing generation is enough
  // to fail the match.
  EXPECT_FALSE(hello_ack_matches(*back, "iid", "gen2", "/home/u/.local/share/zelk"));
  EXPECT_FALSE(read_hello_ack(replace(text, R"("generation":"gen",)", "")));

  // The reply is built from its parts without a record in between, and two of its keys are in
  // camel case: installId and canonicalHome.
  EXPECT_EQ(AdmissionReply::to_vec("p", "g", "i", "/h", device),
            R"({"handle":"p","generation":"g","installId":"i","canonicalHome":"/h","device":)" + kDevice + "}");
}

TEST(PairingRecords, PermitRequestAndAck) {
  // The body length is 16384, the largest the shape check accepts; 16385 and 0 are refused below.
  PermitRequest req{"POST", "/v1/x", std::string(64, 'f'), 16384,
                    SocketEndpoints{Endpoint{"127.0.0.1", 50000}, Endpoint{"127.0.0.1", 27100}}};
  std::string text = write_permit_request(req);
  EXPECT_EQ(text, R"({"method":"POST","path":"/v1/x","body_sha256":")" + std::string(64, 'f') +
                      R"(","body_length":16384,"socket":{"local":{"host":"127.0.0.1","port":50000},)"
                      R"("remote":{"host":"127.0.0.1","port":27100}}})");
  auto back = read_permit_request(bytes(text));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, req);
  EXPECT_TRUE(permit_request_shape_holds(*back));

  auto with_length = [&](const std::string& n) { return replace(text, "16384", n); };
  // 2^64 - 1 fits the field and reads, so the limit on the length belongs to the shape check and
  // not to the reader.
  auto max = read_permit_request(bytes(with_length("18446744073709551615")));
  ASSERT_TRUE(max);
  EXPECT_FALSE(permit_request_shape_holds(*max));
  // These fail at reading: the length must be a plain unsigned integer, so 1e3 is refused although
  // it equals 1000, and 18446744073709551616 is 2^64, one too large.
  for (const char* n : {"-1", "1.5", "1e3", "18446744073709551616", "\"5\""})
    EXPECT_FALSE(read_permit_request(bytes(with_length(n)))) << n;
  for (const char* n : {"0", "16385"}) {
    auto r = read_permit_request(bytes(with_length(n)));
    ASSERT_TRUE(r) << n;
    EXPECT_FALSE(permit_request_shape_holds(*r)) << n;
  }
  // The method is compared with its case, and the digest further down must be lower-case hex; both
  // records still read.
  auto lower = read_permit_request(bytes(replace(text, "POST", "post")));
  ASSERT_TRUE(lower);
  EXPECT_FALSE(permit_request_shape_holds(*lower));
  auto upper_hex = read_permit_request(bytes(replace(text, std::string(64, 'f'), std::string(64, 'F'))));
  ASSERT_TRUE(upper_hex);
  EXPECT_FALSE(permit_request_shape_holds(*upper_hex));

  std::string permit = "0f8e2a1c-3b4d-4e5f-8a6b-7c8d9e0f1a2b";
  std::string ack = PermitAck::to_vec(permit);
  EXPECT_EQ(ack, R"({"permit":"0f8e2a1c-3b4d-4e5f-8a6b-7c8d9e0f1a2b"})");
  // 36 characters of the permit and 13 of JSON around it make 49.
  EXPECT_EQ(ack.size(), 49u);
  auto read_back = read_permit_ack(ack);
  ASSERT_TRUE(read_back);
  EXPECT_TRUE(permit_ack_rules_hold(*read_back));
  // A permit must be a version 4 UUID in lower case with hyphens. The second value has a 3 where
  // the version digit 4 belongs, and the third starts its fourth group with c, where the variant
  // allows 8, 9, a or b.
  for (const char* bad : {"0F8E2A1C-3B4D-4E5F-8A6B-7C8D9E0F1A2B", "0f8e2a1c-3b4d-3e5f-8a6b-7c8d9e0f1a2b",
                          "0f8e2a1c-3b4d-4e5f-ca6b-7c8d9e0f1a2b", "0f8e2a1c3b4d4e5f8a6b7c8d9e0f1a2b"})
    EXPECT_FALSE(permit_ack_rules_hold(PermitAck{bad})) << bad;
  EXPECT_FALSE(read_permit_ack(R"({"permit":"x","extra":1})"));
}

TEST(PairingRecords, AdmitRequestHeaders) {
  auto absent = read_admit_request(R"({"socket":"s","permit":"p","method":"POST","path":"/v1/x"})");
  ASSERT_TRUE(absent) << absent.error().text();
  // In the object form a header may be left out or given as null, and both read as an empty
  // optional.
  EXPECT_FALSE(absent->content_length);
  EXPECT_FALSE(absent->transfer_encoding);
  auto given = read_admit_request(
      R"({"socket":"s","permit":"p","method":"POST","path":"/v1/x","contentLength":"12","transferEncoding":null})");
  ASSERT_TRUE(given);
  // The length stays text as it came in the header; the same value given as a JSON number is
  // refused at the end of this test.
  EXPECT_EQ(given->content_length, "12");
  EXPECT_FALSE(given->transfer_encoding);
  auto chunked = read_admit_request(
      R"({"socket":"s","permit":"p","method":"POST","path":"/v1/x","transferEncoding":"chunked"})");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->transfer_encoding, "chunked");

  // The array form needs all six values; the two headers may be null there.
  EXPECT_TRUE(read_admit_request(R"(["s","p","POST","/v1/x",null,null])"));
  EXPECT_FALSE(read_admit_request(R"(["s","p","POST","/v1/x"])"));
  EXPECT_FALSE(read_admit_request(R"(["s","p","POST","/v1/x","1"])"));
  EXPECT_FALSE(read_admit_request(R"({"socket":"s","permit":"p","method":"POST","path":"/v1/x","contentLength":12})"));
}

TEST(PairingRecords, TrailingBytes) {
  // These are the four white space characters of JSON. A failure prints the character code, since
  // the character itself would be invisible.
  for (const char* tail : {" ", "\t", "\n", "\r\n  "}) EXPECT_TRUE(read_device(kDevice + tail)) << int(tail[0]);
  // The zero byte is built by count, because a string made from a literal would end before it.
  // Form feed and vertical tab count as space in C but not in JSON.
  for (std::string tail : {std::string("x"), std::string(","), std::string(1, '\0'), std::string("{}"),
                           std::string("\f"), std::string("\v")})
    EXPECT_FALSE(read_device(kDevice + tail)) << tail;
  // A UTF-8 byte order mark in front of the record is refused as well.
  EXPECT_FALSE(read_device("\xEF\xBB\xBF" + kDevice));
}

TEST(ArgumentRecords, SetupDefaultsAndConfirmation) {
  auto minimal = napi::read_setup(R"({"home":"/h","lifecycle":"desktop"})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_FALSE(minimal->allow_downgrade);
  EXPECT_FALSE(minimal->expect_registered);
  EXPECT_FALSE(minimal->expect_installed);
  EXPECT_TRUE(minimal->confirmation_consistent());
  // A setup array may stop after the two required values; the rest take the same defaults as keys
  // left out of the object.
  auto array = napi::read_setup(R"(["/h","desktop"])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*array, *minimal);
  // A downgrade is allowed here with a registered version but no installed one, so the record
  // reads but its confirmation is incomplete.
  auto partial = napi::read_setup(R"(["/h","persistent",true,"2.1.0"])");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->lifecycle, Lifecycle::persistent);
  EXPECT_FALSE(partial->confirmation_consistent());
  EXPECT_FALSE(napi::read_setup(R"(["/h"])"));

  struct Case {
    const char* text;
    bool consistent;
  };
  // The cases that hold either allow a downgrade and name both versions, or allow none and name
  // neither. Naming one of the two with a downgrade fails, and so does naming a registered version
  // without one; null counts as not named.
  const Case cases[] = {
      {R"({"home":"/h","lifecycle":"manual","allow_downgrade":true,"expect_registered":"2.1.0","expect_installed":"2.0.3"})", true},
      {R"({"home":"/h","lifecycle":"manual","allow_downgrade":true,"expect_installed":"2.0.3"})", false},
      {R"({"home":"/h","lifecycle":"manual","allow_downgrade":true,"expect_registered":"2.1.0","expect_installed":null})", false},
      {R"({"home":"/h","lifecycle":"manual","allow_downgrade":false,"expect_registered":"2.1.0"})", false},
      {R"({"home":"/h","lifecycle":"manual","allow_downgrade":false,"expect_registered":null,"expect_installed":null})", true},
  };
  for (const auto& c : cases) {
    auto s = napi::read_setup(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->confirmation_consistent(), c.consistent) << c.text;
  }
  // Null is no substitute for a missing flag, though it is for the two expected versions.
  EXPECT_FALSE(napi::read_setup(R"({"home":"/h","lifecycle":"desktop","allow_downgrade":null})"));
  EXPECT_FALSE(napi::read_setup(R"({"home":"/h","lifecycle":"Desktop"})"));
}

TEST(ArgumentRecords, SmallArguments) {
  EXPECT_EQ(napi::read_prepare(R"({"home":"/h"})")->home, "/h");
  EXPECT_FALSE(napi::read_prepare(R"({"home":"/h","x":1})"));
  auto ready = napi::read_ready(R"({"endpoint":{"host":"::1","port":27100}})");
  ASSERT_TRUE(ready);
  // The inner parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(ready->endpoint, (Endpoint{"::1", 27100}));
  EXPECT_TRUE(napi::read_body_proof(R"({"handle":"h","sha":"s"})"));
  EXPECT_FALSE(napi::read_body_proof(R"({"handle":"h"})"));

  struct Case {
    const char* provider;
    const char* action;
    bool ok;
  };
  // Provider and action are matched exactly and with their case. An unknown word still reads as
  // text, and rules_hold is what refuses it.
  for (const Case c : {Case{"systemd-user", "enable", true}, Case{"windows-task", "disable", true},
                       Case{"systemd", "enable", false}, Case{"systemd-user", "Enable", false}}) {
    auto in = napi::read_autostart_input(std::string(R"({"home":"/h","provider":")") + c.provider +
                                         R"(","action":")" + c.action + R"("})");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->rules_hold(), c.ok) << c.provider << " " << c.action;
  }
}
