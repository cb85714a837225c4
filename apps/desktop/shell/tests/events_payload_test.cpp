/*
 * Checks the payloads inside event frames: which members each type must and may have, the form of
 * each value, and the search for private member names that runs before anything else. A sample
 * builder gives the smallest valid payload of a type, and the tables alter it and compare the
 * first error reported. The raw text filter is tested separately, because it follows the page's
 * lenient JSON parser instead of the strict reader. The last test shows that checking a frame
 * leaves it unchanged.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/protocol.hpp"
#include "events_support.hpp"

namespace zelk::desktop::events::protocol {
namespace {

using testing::with;
using testing::without;

constexpr std::string_view kAt = "2025-01-02T03:04:05Z";
constexpr std::string_view kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";  // version 1: fine in payloads

// A valid payload of each type, holding every required member and no optional one.
Value sample(std::string_view type) {
  // A type without a branch below gets just these two members, so a type added to the list of
  // types needs its branch here as well.
  Value v = {{"type", type}, {"at", kAt}};
  if (type == "daemon.log") {
    v["level"] = "info";
    v["message"] = "";
  } else if (type == "profile.state") {
    v["profile_id"] = "p1";
    v["state"] = "running";
  } else if (type == "profile.trashed" || type == "profile.purged" || type == "profile.restored") {
    v["profile_id"] = "p1";
  } else if (type == "browser.install") {
    v["version"] = "120.0";
    v["phase"] = "download";
  } else if (type == "asset.install") {
    v["asset"] = "fontpack";
    v["phase"] = "verify";
  } else if (type == "proxy.check") {
    v["proxy_id"] = "x";
    v["ok"] = false;
  } else if (type == "sync.changed") {
    v["local_profile_id"] = kUuid;
    // Null is a valid value here and for error_code, but the member itself must be present;
    // leaving it out is refused as a missing field.
    v["profile_id"] = Value();
    v["state"] = "pending_key";
    v["dirty"] = true;
    v["change_seq"] = 0;
    // The largest 64-bit value is valid in a payload counter. The limit near 2^53 applies to the
    // frame's own sequence numbers, not to this one.
    v["synced_change_seq"] = 18446744073709551615ULL;
    v["error_code"] = Value();
  } else if (type == "sync.progress") {
    v["local_profile_id"] = kUuid;
    v["direction"] = "upload";
    v["bytes"] = 1;
    v["total"] = 2;
  } else if (type == "sync.conflict") {
    v["local_profile_id"] = kUuid;
    v["source_profile_id"] = kUuid;
    v["source_revision_id"] = kUuid;
    v["reason"] = "cas_lost";
  } else if (type == "team.changed") {
    v["workspace_id"] = kUuid;
    v["resource_id"] = "r";
    v["resource"] = "ownership";
  } else if (type == "inventory.bulk_changed") {
    // The list must have at least one known kind and no repeats, but its order is free.
    v["kinds"] = {"trash", "profiles"};
    v["count"] = 3;
  } else if (type == "beta.channel") {
    v["channel"] = "stable";
  }
  return v;
}

const std::vector<std::string> kTypes = {
    "daemon.log",    "profile.state", "profile.trashed", "profile.purged", "profile.restored",
    "browser.install", "asset.install", "proxy.check",   "sync.changed",   "sync.progress",
    "sync.conflict", "team.changed",  "inventory.bulk_changed", "beta.channel"};

// This calls the payload check directly, without a frame around it, so the errors seen are those
// of the payload alone.
std::string outcome(const Value& event) { return testing::outcome(validate_event(event)); }

TEST(EventsPayload, EveryTypeNeedsItsExactMemberSet) {
  for (const std::string& type : kTypes) {
    const Value good = sample(type);
    EXPECT_EQ(outcome(good), "ok") << type;
    // An unknown member is refused even though the rest is complete, so a new optional member has
    // to be made known to the check before it may be sent.
    EXPECT_EQ(outcome(with(good, "extra", 1)), "unknown or missing event field") << type;
    for (auto it = good.begin(); it != good.end(); ++it) {
      // Without its type a payload fails earlier and with another text, "invalid type", which has
      // its own case in the next test.
      if (it.key() == "type") continue;
      EXPECT_EQ(outcome(without(good, it.key())), "unknown or missing event field") << type << " without " << it.key();
    }
  }
}

TEST(EventsPayload, MemberForms) {
  struct Case {
    Value event;
    std::string expected;
  };
  // The digits may be uppercase, but the prefix has to be lowercase.
  const std::string upper_urn = "urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
  // Each case starts from a valid sample, so the changed member alone explains the error. Optional
  // members differ in what they take: exit_code may be null or negative, while pid must be a
  // positive integer and null is refused. Whole numbers written as doubles, such as 1.0, do not
  // pass for integers. Phases belong to their type, so one that is valid for a browser may be
  // invalid for an asset.
  std::vector<Case> cases = {
      {Value::array(), "event is not an object"},
      {Value(), "event is not an object"},
      {without(sample("daemon.log"), "type"), "invalid type"},
      {with(sample("daemon.log"), "type", 5), "invalid type"},
      {with(sample("daemon.log"), "type", "daemon.trace"), "unknown event type"},
      {with(sample("daemon.log"), "level", "debug"), "invalid level"},
      {with(sample("daemon.log"), "message", Value()), "invalid message"},
      {with(sample("daemon.log"), "at", "soon"), "invalid at"},
      {with(sample("daemon.log"), "at", "2025-01-02T03:04:05"), "invalid at"},  // no offset
      {with(sample("daemon.log"), "at", "2025-02-30T03:04:05Z"), "invalid at"},
      {with(sample("daemon.log"), "at", "2025-01-02T03:04:05.123-07:30"), "ok"},
      // Required members are checked before `at`, `at` before the optional ones.
      {with(with(sample("daemon.log"), "level", "x"), "at", 1), "invalid level"},
      {with(with(sample("profile.state"), "at", 1), "pid", 0), "invalid at"},
      {with(sample("profile.state"), "pid", 0), "invalid pid"},
      {with(sample("profile.state"), "pid", Value()), "invalid pid"},
      {with(sample("profile.state"), "pid", 12), "ok"},
      {with(sample("profile.state"), "exit_code", -1), "ok"},
      {with(sample("profile.state"), "exit_code", Value()), "ok"},
      {with(sample("profile.state"), "exit_code", 1.5), "invalid exit_code"},
      {with(sample("profile.state"), "exit_code", 1.0), "invalid exit_code"},
      {with(sample("profile.state"), "exit_code", 18446744073709551615ULL), "ok"},
      {with(sample("profile.state"), "state", "paused"), "invalid state"},
      {with(sample("profile.trashed"), "profile_id", ""), "invalid profile_id"},
      {with(sample("sync.changed"), "profile_id", upper_urn), "ok"},
      {with(sample("sync.changed"), "profile_id", "abc"), "invalid profile_id"},
      {with(sample("sync.changed"), "local_profile_id", Value()), "invalid local_profile_id"},
      {with(sample("sync.changed"), "dirty", "yes"), "invalid dirty"},
      {with(sample("sync.changed"), "change_seq", -1), "invalid change_seq"},
      {with(sample("sync.changed"), "synced_change_seq", 1.0), "invalid synced_change_seq"},
      {with(sample("sync.changed"), "error_code", 3), "invalid error_code"},
      {with(sample("sync.changed"), "error_code", ""), "ok"},
      {with(sample("sync.conflict"), "local_profile_id", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"),
       "invalid local_profile_id"},
      {with(sample("sync.conflict"), "reason", "other"), "invalid reason"},
      {with(sample("sync.progress"), "direction", "sideways"), "invalid direction"},
      {with(sample("team.changed"), "resource", "folders"), "invalid resource"},
      {with(sample("team.changed"), "resource_id", ""), "invalid resource_id"},
      {with(sample("inventory.bulk_changed"), "kinds", {"trash", "trash"}), "invalid kinds"},
      {with(sample("inventory.bulk_changed"), "kinds", Value::array()), "invalid kinds"},
      {with(sample("inventory.bulk_changed"), "kinds", "trash"), "invalid kinds"},
      {with(sample("inventory.bulk_changed"), "kinds", {"trash", 1}), "invalid kinds"},
      {with(sample("inventory.bulk_changed"), "kinds", {"trash", "folders"}), "invalid kinds"},
      {with(sample("inventory.bulk_changed"), "kinds", {"proxies", "trash", "profiles"}), "ok"},
      {with(sample("inventory.bulk_changed"), "count", -1), "invalid count"},
      {with(sample("browser.install"), "auto", "true"), "invalid auto"},
      {with(sample("browser.install"), "bytes", Value()), "invalid bytes"},
      {with(sample("browser.install"), "total", -5), "invalid total"},
      {with(sample("browser.install"), "code", Value()), "invalid code"},
      {with(with(sample("browser.install"), "message", ""), "auto", true), "ok"},
      {with(sample("browser.install"), "version", ""), "invalid version"},
      {with(sample("browser.install"), "phase", "verified"), "invalid phase"},
      {with(sample("asset.install"), "message", Value()), "invalid message"},
      {with(sample("asset.install"), "asset", "model"), "invalid asset"},
      {with(sample("asset.install"), "phase", "extract"), "invalid phase"},  // a browser phase only
      {with(sample("beta.channel"), "channel", "nightly"), "invalid channel"},
      {with(sample("proxy.check"), "ok", 1), "invalid ok"},
      {with(sample("proxy.check"), "proxy_id", ""), "invalid proxy_id"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.event), c.expected) << c.event.dump();
}

TEST(EventsPayload, UuidTextsOfPayloadsAcceptAnyVersionCaseAndTheUrnPrefix) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // One UUID member stands as the carrier for all the texts. The prefix is taken off at most once,
  // and what is left must have exactly the 8-4-4-4-12 form, so a doubled prefix, braces, a
  // trailing blank or a missing digit is refused.
  std::vector<Case> cases = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"00000000-0000-0000-0000-000000000000", true},  // any version and variant
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"urn:uuid:", false},
      {"urn:uuid:urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", false},
      {"6ba7b8109dad11d180b400c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8 ", false},
      {"6ba7b810-9dad-11d1-80b4_00c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(with(sample("team.changed"), "workspace_id", c.text)), c.accepted ? "ok" : "invalid workspace_id")
        << c.text;
  }
}

TEST(EventsPayload, PrivateNamesAreRefusedAtAnyDepthFirst) {
  struct Case {
    Value event;
    bool refused;
  };
  // Names are compared whole and with their case: "Token", "my_password" and "refresh_at" pass.
  // The value under a private name does not matter, so null or 0 is refused like a real secret.
  // The walk goes through arrays as well as objects.
  std::vector<Case> cases = {
      {with(sample("daemon.log"), "token", Value()), true},
      // Before the type is looked at: an unknown type with a secret is still a secret.
      {Value{{"type", "nope"}, {"deep", {{"a", Value::array({1, {{"refresh", 0}}})}}}}, true},
      {Value{{"x", Value::array({Value::array({{{"credentials", "c"}}})})}}, true},
      {Value{{"a", {{"secret", {{"b", 1}}}}}}, true},
      {Value{{"list", {"token", "password"}}}, false},  // strings are values, not names
      {Value{{"refresh_at", 1}, {"Token", 2}, {"my_password", 3}}, false},
  };
  // Adds one case for each of the eight private names, one level below the top, so that dropping a
  // name from the check fails by that name.
  for (const std::string_view name :
       {"token", "secret", "cdp_url", "refresh", "kx_priv", "password", "sign_priv", "credentials"}) {
    cases.push_back({Value{{"nested", {{std::string(name), 1}}}}, true});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(reject_private_fields(c.event), c.refused) << c.event.dump();
    // Only refused payloads have a known outcome here. The others pass the name search but lack a
    // type, and would fail later for that reason.
    if (c.refused) {
      EXPECT_EQ(outcome(c.event), "event contains private field") << c.event.dump();
    }
  }
  // The walk goes as deep as the strict reader lets a text go.
  std::string deep = R"({"type":"daemon.log","a":)";
  // The outer object, 124 arrays and the innermost object make 126 containers, which the reader's
  // limit of 127 lets through. The search must reach the last of them.
  for (int i = 0; i < 124; ++i) deep += "[";
  deep += R"({"kx_priv":1})";
  for (int i = 0; i < 124; ++i) deep += "]";
  deep += "}";
  auto value = read_json_object(deep);
  ASSERT_TRUE(value);
  EXPECT_EQ(outcome(*value), "event contains private field");
}

// The raw mode's filter decides as the page's JSON.parse reads the text: what it reads passes
// only when no member name in it marks a secret; what it cannot read passes as the text it is.
TEST(EventsRawFilter, DecidesAsThePageReads) {
  // The brackets are built in bulk around one inner text, which makes depths of a million cheap to
  // write. At that depth a filter that called itself for each level would risk running out of
  // stack.
  auto nested = [](std::size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  struct Case {
    std::string text;
    bool passes;
  };
  const std::vector<Case> cases = {
      {R"({"type":"x","token":"t"})", false},
      {R"({"type":"x","a":[{"b":{"kx_priv":1}}]})", false},
      {R"({"\u0074oken":1})", false},                    // the name the escape spells
      {R"({"a":{"token":1},"a":2})", false},             // a repeat hides nothing
      {R"({"a":1,"a":2})", true},
      // What the strict reader refuses and the page reads all the same.
      {R"({"m":"\ud800","token":"t"})", false},
      {R"({"m":"x\udc00","x":{"password":"p"}})", false},
      {R"({"n":1e400,"kx_priv":"k"})", false},
      {R"({"n":-1e999,"sign_priv":"k"})", false},
      {nested(4097, R"({"credentials":1})"), false},
      {nested(1000000, R"({"secret":1})"), false},
      {R"({"m":"\ud800","n":1e400,"e":1e-400})", true},
      {nested(4097, R"({"a":1})"), true},
      {nested(1000000, "1"), true},
      // Names that only look like private ones, and private words as values.
      {R"({"Token":1,"tokens":2,"tok\ud800en":3,"list":["token"]})", true},
      {R"("token")", true},
      // Not JSON for the page: no member can be read out of it.
      {"not json at all", true},
      {R"({"token":1} x)", true},
      {R"({"token":1)", true},
      {R"({"token":01})", true},
      {"\xEF\xBB\xBF{\"token\":1}", true},  // a byte order mark is no JSON white space
      {"", true},
  };
  // The message is cut to 80 characters, since some texts are two million brackets long.
  for (const Case& c : cases) EXPECT_EQ(raw_text_passes(c.text), c.passes) << c.text.substr(0, 80);
}

TEST(EventsPayload, AValidPayloadIsLeftAsReceived) {
  // The prefix in uppercase makes this frame fail at local_profile_id. The other members are
  // valid, so replacing that one value is enough for the second attempt.
  auto frame = read_json_object(
      R"({"protocol":"zelk-events/v1","type":"event","generation":"0f8fad5b-d9cb-469f-a165-70867728950e","seq":1,)"
      R"("event":{"type":"sync.changed","at":"2025-01-02T03:04:05Z","local_profile_id":"URN:uuid:x","profile_id":null,)"
      R"("state":"current","dirty":false,"change_seq":1,"synced_change_seq":1,"error_code":null}})");
  ASSERT_TRUE(frame);
  auto refused = parse_frame(*frame);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid local_profile_id");
  (*frame)["event"]["local_profile_id"] = "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // The copy is taken after the id is replaced and before the parse. An accepted id with its
  // urn:uuid: prefix must still have it afterwards, so the check may not rewrite ids into a plain
  // form in the caller's frame.
  const Value before = *frame;
  auto parsed = parse_frame(*frame);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*frame, before);
  EXPECT_TRUE(std::holds_alternative<EventFrame::Event>(parsed->body));
}

}  // namespace
}  // namespace zelk::desktop::events::protocol
