// The session file: reading with each record's unknown-key policy, writing in member order, the
// round trip the deep copy relies on, and the consistency rules a record must pass.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "session_support.hpp"

namespace zelk::desktop::session {
namespace {

using namespace testing;

// A version 1 record has no native part. Reading leaves the optional members unset and the flags
// false, and such a record must already pass the consistency rules.
TEST(SessionFileFormat, PasswordSessionReadsWithDefaultsAndWritesEveryMemberInOrder) {
  auto record = read_session(password_json());
  EXPECT_EQ(record.v, 1);
  EXPECT_FALSE(record.native || record.email || record.access || record.access_exp || record.workspace ||
               record.daemon_refresh || record.suspended_at || record.principal_user_id || record.handover);
  EXPECT_FALSE(record.workspace_rebind_pending || record.workspace_switch_pending || record.principal_pending);
  EXPECT_TRUE(is_consistent(record));
  // Absent members are not all written alike. Most come out as null and the flags as false, but
  // native and handover are left out altogether, so a password session does not mention them.
  EXPECT_EQ(record.serialize().view(),
            R"({"v":1,"email":null,"refresh":"password-refresh","access":null,"access_exp":null,"workspace":null,)"
            R"("signed_in_at":"2026-01-01T00:00:00Z","daemon_refresh":null,"suspended_at":null,)"
            R"("workspace_rebind_pending":false,"workspace_switch_pending":false,"principal_user_id":null,)"
            R"("principal_pending":false})");
}

TEST(SessionFileFormat, BrowserSessionAndHandoverRoundTripByteForByte) {
  auto v = browser_json();
  // The hand-over is given its op id alone, so the round trip also covers a nested record whose
  // optional grant is missing.
  v["handover"] = {{"op_id", "61111111-2222-4333-8444-555555555555"}};
  auto record = read_session(v);
  ASSERT_TRUE(record.native);
  ASSERT_TRUE(record.handover);
  EXPECT_FALSE(record.handover->grant);
  // The copy is compared by its serialised text, so a member that the writer or the reader dropped
  // or changed on the way would show as a difference.
  auto copy = duplicate(record);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->serialize().view(), record.serialize().view());
  // Nested members come out in their own order; a hand-over without grant is its op id alone.
  const std::string written(record.serialize().view());
  EXPECT_NE(written.find(R"("handover":{"op_id":"61111111-2222-4333-8444-555555555555"})"), std::string::npos);
  // Position 0 makes this a prefix check: v comes first, native directly after it, and fence opens
  // native.
  EXPECT_EQ(written.find(R"({"v":2,"native":{"fence":{"install_id")"), 0u);
  // Unlike the missing grant of a hand-over, an absent rotation or revocation is written as null.
  EXPECT_NE(written.find(R"("publication_pending":false,"rotation":null,"revocation":null})"), std::string::npos);
}

// The top level and workspace skip keys they do not know, while native, its pair and handover
// refuse them. Repeated keys are refused at the top level, in workspace and even inside a value
// that is being skipped. This table asks only whether the text can be read; whether the record
// makes sense is left to the consistency test.
TEST(SessionFileFormat, EachRecordKeepsItsOwnPolicyForUnknownAndRepeatedKeys) {
  struct Case {
    const char* what;
    std::function<std::string()> payload;
    bool readable;
  };
  // Returns a callable, so the payload is built when its case runs. The change is captured by
  // value because the argument is gone by then.
  auto with = [](std::function<void(json::Value&)> change) {
    return [change] {
      auto v = browser_json();
      change(v);
      return text(v);
    };
  };
  // Cases that need a repeated key work on this text, since a json::Value cannot hold the same key
  // twice. Dropping its first character, the opening brace, lets a case put its own members in
  // front: "{\"v\":2," followed by the rest then contains v twice.
  const std::string base = text(browser_json());
  // The version is read as an unsigned 8-bit number, so 256 and -1 already fail here, whereas 0
  // and 3 can be read and are turned down later by is_consistent. A null is accepted for native
  // and workspace but not for a boolean flag.
  const Case cases[] = {
      {"unknown top-level key", with([](auto& v) { v["later"] = {{"x", 1}}; }), true},
      {"unknown key in native", with([](auto& v) { v["native"]["later"] = 1; }), false},
      {"unknown key in pair", with([](auto& v) { v["native"]["pair"]["later"] = 1; }), false},
      {"unknown key in workspace", with([](auto& v) { v["workspace"]["later"] = 1; }), true},
      {"unknown key in handover",
       with([](auto& v) { v["handover"] = {{"op_id", "61111111-2222-4333-8444-555555555555"}, {"later", 1}}; }), false},
      {"native null", with([](auto& v) { v["native"] = nullptr; }), true},
      {"workspace null", with([](auto& v) { v["workspace"] = nullptr; }), true},
      {"v 256", with([](auto& v) { v["v"] = 256; }), false},
      {"v -1", with([](auto& v) { v["v"] = -1; }), false},
      {"boolean null", with([](auto& v) { v["principal_pending"] = nullptr; }), false},
      {"pair id not a wire uuid", with([](auto& v) { v["native"]["pair"]["commit_id"] = "not-a-uuid"; }), false},
      {"repeated top-level key", [&] { return "{\"v\":2," + base.substr(1); }, false},
      {"repeated key inside a skipped value", [&] { return "{\"later\":{\"a\":1,\"a\":2}," + base.substr(1); }, false},
      {"repeated key in workspace",
       [&] {
         std::string t = base;
         // The 13 characters are the length of "workspace":{ with its quotes, colon and brace. The
         // replacement adds a name in front of the one already there, so the object holds that key
         // twice.
         t.replace(t.find(R"("workspace":{)"), 13, R"("workspace":{"name":"x",)");
         return t;
       },
       false},
      {"trailing characters", [&] { return base + " x"; }, false},
      {"trailing white space", [&] { return base + " \n"; }, true},
  };
  for (const auto& c : cases) {
    const std::string payload = c.payload();
    EXPECT_EQ(SessionFile::deserialize(payload).has_value(), c.readable) << c.what;
  }
}

// Telling repeated keys apart costs a look-up per member, not a walk of every member before it:
// an object of n members once cost n squared (a 1 MB file of 100,000 members took 18.6 s to read
// in the release build, far longer in this one). With 100,000 members, at the top level and inside
// a skipped value, that walk cannot end within the bound below; the look-ups take about a second
// in this build and milliseconds in the release build.
TEST(SessionFileFormat, RepeatedKeysAreFoundWithoutComparingEveryPair) {
  constexpr int kMembers = 100'000;
  // Builds kMembers members named by the prefix and a number, then one more. With prefix t the
  // keys run from t0 to t99999, and the last is either t0 again, the farthest possible repeat, or
  // tlast, which is new. The result has no braces, so the caller can place it at the top level or
  // inside a nested object.
  auto many = [](char prefix, bool repeat_last) {
    std::string members;
    // The longest member, such as "t99999":0, with its comma, takes 11 characters, so 14 for each
    // is enough to avoid regrowth.
    members.reserve(kMembers * 14);
    for (int i = 0; i < kMembers; ++i) members += "\"" + std::string(1, prefix) + std::to_string(i) + "\":0,";
    // The repeat is the last member, so every member before it must have been kept in view.
    members += "\"" + std::string(1, prefix) + (repeat_last ? "0" : "last") + "\":0";
    return members;
  };
  const std::string base = text(password_json());
  struct Case {
    const char* what;
    std::string payload;
    bool readable;
  };
  std::vector<Case> cases;
  // This case has to succeed: it shows that a large object without repeats is accepted, so the two
  // refusals below are due to the repeat and not to the size.
  cases.push_back({"many unknown top-level keys", "{" + many('t', false) + "," + base.substr(1), true});
  cases.push_back({"a repeat among many top-level keys", "{" + many('t', true) + "," + base.substr(1), false});
  cases.push_back({"a repeat among many keys of a skipped value", "{\"later\":{" + many('s', true) + "}," + base.substr(1), false});

  for (auto& c : cases) {
    // On a thread of its own, so that a read that does not end fails the test instead of holding it.
    auto done = std::make_shared<std::promise<bool>>();
    // The future is taken before the thread starts. The promise is shared with the thread because
    // after a timeout the test returns while the thread may still be running and must find its
    // promise alive.
    auto answer = done->get_future();
    // The payload is moved into the thread for the same reason, which is why the loop takes its
    // cases by non-const reference. Detaching matters too: joining would wait for a read that does
    // not end, and destroying a joinable thread ends the program.
    std::thread([done, payload = std::move(c.payload)] { done->set_value(SessionFile::deserialize(payload).has_value()); })
        .detach();
    // Has to be an assertion that leaves the test, since get() below would block without limit if
    // the answer were not ready.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.what << ": still reading";
    EXPECT_EQ(answer.get(), c.readable) << c.what;
  }
}

// The reader refuses a session file beyond its bound, so the writer never makes one: a session
// written that large would be lost at the next start. One at the bound is written and read back.
TEST(SessionFileFormat, NoSessionIsWrittenLargerThanItsReaderTakes) {
  test_support::ScratchDir dir("session-bound");
  const auto store = ss::SecretStore::on_disk(dir / "device");
  auto v = password_json();
  // Everything in the serialised record except the refresh token's own characters. The letter r
  // needs no escaping and takes one byte, so a refresh of n letters makes a file of exactly rest +
  // n bytes.
  const std::size_t rest = read_session(v).serialize().size() - v["refresh"].get<std::string>().size();
  // One byte too many: rest + (kSessionFileMaxBytes - rest + 1) is kSessionFileMaxBytes + 1, the
  // size the error message must name.
  v["refresh"] = std::string(kSessionFileMaxBytes - rest + 1, 'r');
  auto refused = write_session_file(store, read_session(v));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cannot serialise cloud session: it takes " + std::to_string(kSessionFileMaxBytes + 1) +
                                 " bytes, more than the " + std::to_string(kSessionFileMaxBytes) +
                                 " a session file can hold");
  // The refusal comes before session.bin is created, so a session that is too large leaves no file
  // behind.
  EXPECT_FALSE(fs::exists(dir / "device" / "session.bin"));

  // Now the sum is exactly kSessionFileMaxBytes, which shows that the bound itself is still
  // allowed.
  v["refresh"] = std::string(kSessionFileMaxBytes - rest, 'r');
  ASSERT_TRUE(write_session_file(store, read_session(v)).has_value());
  EXPECT_TRUE(payload_of(dir / "device", "session.bin"));
}

TEST(SessionFileFormat, AFileRefusedForAMisplacedTokenNeverQuotesIt) {
  // Damage that leaves a token where another kind of value belongs; the refusal says what was
  // found without saying what it held.
  const std::string tok = "TOKEN-3f9a7c1e5b";
  // Unlike the helper of the same name in the unknown-key test, this one returns the finished text
  // at once, because the message is compared with a payload already at hand.
  auto with = [](std::function<void(json::Value&)> change) {
    auto v = browser_json();
    change(v);
    return text(v);
  };
  struct Case {
    const char* what;
    std::string payload;
    std::string message;
  };
  // The messages name the kind found and the kind expected, never the value. A number where a
  // string belongs is an invalid type, while 31415926535 as the version has the right type but
  // exceeds 255, so it is an invalid value. The tagged audience puts the token in key position,
  // where an error about an unknown variant would otherwise be tempted to name it. A repeated key
  // is named, but not the token stored under it.
  const Case cases[] = {
      {"version", with([&](auto& v) { v["v"] = tok; }), "invalid type: string, expected u8"},
      {"expiry", with([&](auto& v) { v["access_exp"] = tok; }), "invalid type: string, expected i64"},
      {"a flag", with([&](auto& v) { v["principal_pending"] = tok; }), "invalid type: string, expected a boolean"},
      {"a token as a number", with([&](auto& v) { v["refresh"] = 31415926535ull; }),
       "invalid type: integer, expected a string"},
      {"a version out of range", with([&](auto& v) { v["v"] = 31415926535ull; }), "invalid value: integer, expected u8"},
      {"the audience", with([&](auto& v) { v["native"]["grant"]["audience"] = tok; }),
       "unknown variant, expected `zelk-shell` or `zelk-daemon`"},
      {"the audience, tagged", with([&](auto& v) { v["native"]["grant"]["audience"] = {{tok, nullptr}}; }),
       "unknown variant, expected `zelk-shell` or `zelk-daemon`"},
      {"a record", with([&](auto& v) { v["workspace"] = tok; }), "invalid type: string, expected struct WorkspaceRef"},
      {"a repeated key beside a token", "{\"later\":\"" + tok + "\",\"later\":1," + text(browser_json()).substr(1),
       "duplicate field `later`"},
  };
  for (const auto& c : cases) {
    auto read = SessionFile::deserialize(c.payload);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().message, c.message) << c.what;
    // The full text is searched as well as the message, as it may say more. Looking for the
    // distinctive part of the token also catches a quotation that lacks its TOKEN- prefix.
    EXPECT_EQ(read.error().text().find("3f9a7c1e5b"), std::string::npos) << c.what << ": " << read.error().text();
    EXPECT_EQ(read.error().text().find("31415926535"), std::string::npos) << c.what << ": " << read.error().text();
  }
  // Other documents go on quoting what they found.
  EXPECT_EQ(json::read_document<WorkspaceRef>(R"({"id":7})").error().message, "invalid type: integer `7`, expected a string");
}

// Each case alters one browser session that is consistent as made, so the verdict can be put down
// to that change. The version and the native part must fit together: 1 goes without it, 2 requires
// it, and 0 and 3 are refused.
TEST(SessionFileConsistency, TheRulesInTheirTable) {
  struct Case {
    const char* what;
    std::function<void(json::Value&)> change;
    bool consistent;
  };
  // The new token goes into both places that hold it, because an access token that differs from
  // the grant's is itself inconsistent. This way just the changed claim is under test.
  auto other_token = [](json::Value& v, std::function<void(json::Value&)> claims_change) {
    auto claims = shell_claims();
    claims_change(claims);
    const std::string t = token(claims);
    v["access"] = t;
    v["native"]["grant"]["access"] = t;
  };
  // The request's body as its writer makes it (member order, not the loose value's sorted keys).
  const auto body_of = [](std::string_view last_key, std::string_view last) {
    return std::string(R"({"grant_id":")") + std::string(kShellGrant) + R"(","audience":"zelk-shell","install_id":")" +
           std::string(kInstall) + R"(","device_id":")" + std::string(device::test_device::kDeviceId) +
           R"(","refresh":")" + std::string(kRefresh) + R"(",")" + std::string(last_key) + R"(":")" + std::string(last) +
           "\"}";
  };
  // The request and its body carry the same rotation id, so with an empty suffix they agree. A
  // suffix of one blank leaves the JSON meaning the same but breaks the match, and a start of -1
  // lies before the epoch; either makes the record inconsistent.
  const auto rotation = [&](std::string body_suffix, std::int64_t started) {
    json::Value request = {{"grant_id", kShellGrant}, {"audience", "zelk-shell"},
                           {"install_id", kInstall},  {"device_id", device::test_device::kDeviceId},
                           {"refresh", kRefresh},     {"rotation_id", "71111111-2222-4333-8444-555555555555"}};
    return json::Value{{"request", request},
                       {"body", body_of("rotation_id", "71111111-2222-4333-8444-555555555555") + body_suffix},
                       {"started_at_s", started}};
  };
  // Built like a rotation but with a logout id and without a start time.
  const auto revocation = [&] {
    json::Value request = {{"grant_id", kShellGrant}, {"audience", "zelk-shell"},
                           {"install_id", kInstall},  {"device_id", device::test_device::kDeviceId},
                           {"refresh", kRefresh},     {"logout_id", "81111111-2222-4333-8444-555555555555"}};
    return json::Value{{"request", request}, {"body", body_of("logout_id", "81111111-2222-4333-8444-555555555555")}};
  };
  const Case cases[] = {
      {"as made", [](auto&) {}, true},
      {"version 1 with a native part", [](auto& v) { v["v"] = 1; }, false},
      {"version 2 without one", [](auto& v) { v.erase("native"); }, false},
      {"version 0", [](auto& v) { v["v"] = 0; }, false},
      {"version 3", [](auto& v) { v["v"] = 3; }, false},
      {"empty refresh", [](auto& v) { v["refresh"] = ""; }, false},
      {"daemon grant id equals shell grant id",
       [](auto& v) { v["native"]["pair"]["daemon_grant_id"] = kShellGrant; }, false},
      {"fence of another install",
       [](auto& v) { v["native"]["fence"]["install_id"] = "91111111-2222-4333-8444-555555555555"; }, false},
      {"grant for another device", [](auto& v) { v["native"]["target"]["device_id"] = device::test_device::kOtherDeviceId; }, false},
      {"e-mail differs from the grant's", [](auto& v) { v["email"] = "other@example.com"; }, false},
      {"no retained user id", [](auto& v) { v.erase("principal_user_id"); }, false},
      {"daemon refresh held", [](auto& v) { v["daemon_refresh"] = "x"; }, false},
      {"daemon refresh held while publication is pending",
       [](auto& v) {
         v["daemon_refresh"] = "x";
         // A pending publication does not excuse a held daemon refresh, although it does excuse a
         // token for another workspace in a later case.
         v["native"]["publication_pending"] = true;
       },
       false},
      {"token for another workspace", [&](auto& v) { other_token(v, [](auto& c) { c["ws"] = kAccount; }); }, false},
      {"token for another workspace while publication is pending",
       [&](auto& v) {
         // The account id serves here merely as a well-formed id that is not the session's
         // workspace. The same token is refused without the pending flag.
         other_token(v, [](auto& c) { c["ws"] = kAccount; });
         v["native"]["publication_pending"] = true;
       },
       true},
      {"access_exp null while the token has exp", [](auto& v) { v["access_exp"] = nullptr; }, false},
      {"neither access_exp nor exp, publication pending",
       [&](auto& v) {
         // Both sides lose their expiry, so they still agree. In the case before this one
         // access_exp is null while the token has an exp, and that disagreement is refused.
         other_token(v, [](auto& c) { c.erase("exp"); });
         v["access_exp"] = nullptr;
         v["native"]["publication_pending"] = true;
       },
       true},
      {"access differs from the grant's", [&](auto& v) { v["access"] = token(json::Value{{"exp", kExp}}); }, false},
      {"workspace differs from the grant's", [](auto& v) { v["workspace"]["id"] = kAccount; }, false},
      {"workspace name differs", [](auto& v) { v["workspace"]["name"] = "Renamed"; }, true},
      {"pending rotation", [&](auto& v) { v["native"]["rotation"] = rotation("", 5); }, true},
      {"rotation started before 1970", [&](auto& v) { v["native"]["rotation"] = rotation("", -1); }, false},
      {"rotation body one blank longer", [&](auto& v) { v["native"]["rotation"] = rotation(" ", 5); }, false},
      {"revocation with principal pending",
       [&](auto& v) {
         v["native"]["revocation"] = revocation();
         // A revocation is consistent only together with this flag; the last case leaves it out
         // and is refused.
         v["principal_pending"] = true;
       },
       true},
      {"revocation without principal pending", [&](auto& v) { v["native"]["revocation"] = revocation(); }, false},
  };
  for (const auto& c : cases) {
    auto v = browser_json();
    c.change(v);
    auto record = SessionFile::deserialize(text(v));
    // Each altered record must still be readable. Otherwise a case that expects inconsistency
    // could pass because the text was refused before the rules were ever applied.
    ASSERT_TRUE(record) << c.what << ": " << record.error().text();
    EXPECT_EQ(is_consistent(*record), c.consistent) << c.what;
  }
}

// Formatting covers the years 0000 to 9999, whose first and last seconds are -62167219200 and
// 253402300799. One second outside either end is written as the plain decimal number instead of a
// date.
TEST(SessionFileTimes, Rfc3339ConversionsAndTheirEdges) {
  EXPECT_EQ(format_rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339(253402300800), "253402300800");
  EXPECT_EQ(format_rfc3339(-62167219201), "-62167219201");
  EXPECT_EQ(format_rfc3339(-62167219200), "0000-01-01T00:00:00Z");
  // 02:00:00.75 at +02:00 is 00:00:00.75 in UTC. The fraction is cut off, not rounded up to the
  // next second, which gives midnight on the first day of 2030.
  EXPECT_EQ(parse_rfc3339_seconds("2030-01-01T02:00:00.75+02:00"), kExp);
  // A date without a time of day gives no value; it is not taken as midnight.
  EXPECT_EQ(parse_rfc3339_seconds("2030-01-01"), std::nullopt);
}

}  // namespace
}  // namespace zelk::desktop::session
