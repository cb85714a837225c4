#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry/scrubber.hpp"
#include "telemetry_support.hpp"

namespace zelk::desktop::telemetry {
namespace {

using Prefix = Scrubber::Prefix;
using testing::ScopedEnv;

Scrubber standard() { return Scrubber("/home/u/.local/share/zelk/", std::string("/home/u")); }

TEST(TelemetryScrubber, PrefixListLongestFirstWithBothSeparatorForms) {
  const Scrubber s = standard();
  const std::vector<Prefix> expected = {
      {"/home/u/.local/share/zelk", "<data-dir>"},
      {"\\home\\u\\.local\\share\\zelk", "<data-dir>"},
      {"/home/u", "<home>"},
      {"\\home\\u", "<home>"},
  };
  EXPECT_EQ(s.prefixes(), expected);
}

TEST(TelemetryScrubber, HomeFolderComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    std::vector<Prefix> expected;
  };
  const std::vector<Case> cases = {
      {"/home/ann", std::nullopt, {{"/home/ann", "<home>"}, {"\\home\\ann", "<home>"}}},
      // A short HOME gives no prefix and USERPROFILE is not looked at.
      {"/", "C:\\Users\\ann", {}},
      {"/ab/", "C:\\Users\\ann", {}},
      {std::nullopt, "C:\\Users\\ann", {{"C:\\Users\\ann", "<home>"}, {"C:/Users/ann", "<home>"}}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.userprofile);
    EXPECT_EQ(Scrubber::create(std::nullopt).prefixes(), c.expected)
        << "HOME=" << c.home.value_or("(unset)");
  }
}

TEST(TelemetryScrubber, AddPrefixSkipsShortPathsAndRepairsBadBytes) {
  std::vector<Prefix> list;
  Scrubber::add_prefix(list, "/", "<data-dir>");
  Scrubber::add_prefix(list, "/ab///", "<data-dir>");
  EXPECT_TRUE(list.empty());
  Scrubber::add_prefix(list, "/srv/zel\xffk", "<data-dir>");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].text, "/srv/zel\xEF\xBF\xBDk");
  EXPECT_EQ(list[1].text, "\\srv\\zel\xEF\xBF\xBDk");
  // A data folder of "/" adds nothing beside the home prefixes.
  EXPECT_EQ(Scrubber("/", std::string("/home/u")).prefixes().size(), 2u);
}

struct ScrubCase {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(TelemetryScrubber, EveryPrefixAndPattern) {
  const std::string hex64(64, 'a');
  const std::string q43(43, 'Q');
  const std::string code13 =
      "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567-ABCD-EFGH-IJKL-MNOP-QRST";
  std::string group12;
  for (int i = 0; i < 12; ++i) group12 += (i ? "-" : "") + std::string("AAAA");
  const std::vector<ScrubCase> cases = {
      {"data folder path", "open /home/u/.local/share/zelk/logs/desktop.log failed",
       "open <data-dir>/logs/desktop.log failed"},
      {"data folder, other separators", "C:\\x \\home\\u\\.local\\share\\zelk\\logs",
       "C:\\x <data-dir>\\logs"},
      {"elsewhere in home", "/home/u/Documents/report.txt", "<home>/Documents/report.txt"},
      {"every occurrence", "/home/u/a and /home/u/b", "<home>/a and <home>/b"},
      {"bearer", "Authorization: bearer abc.def more", "Authorization: Bearer <redacted> more"},
      {"bearer in capitals", "BEARER tok123", "Bearer <redacted>"},
      {"bearer after punctuation", "(Bearer x)", "(Bearer <redacted>"},
      {"bearer inside a word", "xbearer abc", "xbearer abc"},
      {"bearer after a non-ASCII letter", "\xC3\xA9" "bearer abc", "\xC3\xA9" "bearer abc"},
      {"bearer with Unicode space", "bearer\xE2\x80\x83tok next", "Bearer <redacted> next"},
      {"bearer without a token", "bearer ", "bearer "},
      {"URL credentials", "https://ann:hunter2@example.com/path",
       "https://<credentials>@example.com/path"},
      {"e-mail", "mail ann.smith+x@example.co.uk now", "mail <email> now"},
      {"e-mail needs a dotted domain", "ann@localhost", "ann@localhost"},
      {"digest", "sha256 " + hex64, "sha256 <hex>"},
      {"hex inside a word", "id=zz" + std::string(32, 'F') + "zz", "id=zz<hex>zz"},
      {"31 hex digits stay", std::string(31, 'b'), std::string(31, 'b')},
      {"recovery code", code13, "<recovery-code>"},
      {"recovery code in lower case", "k " + std::string("abcd-efgh-ijkl-mnop-qrst-uvwx-yz23-"
                                                         "4567-abcd-efgh-ijkl-mnop-qrst"),
       "k <recovery-code>"},
      // Twelve groups are no recovery code, but 43 of their characters look like base64url.
      {"twelve groups", group12, "<base64-secret>A-AAAA-AAAA-AAAA"},
      {"base64url", "key " + q43 + " end", "key <base64-secret> end"},
      {"padded base64 takes the =", std::string(40, 'Q') + "+/Q=", "<base64-secret>"},
      {"two base64 values", std::string(86, 'Q'), "<base64-secret><base64-secret>"},
      {"44 characters", std::string(44, 'Q'), "<base64-secret>Q"},
      {"42 characters stay", std::string(42, 'Q'), std::string(42, 'Q')},
      {"patterns meet in order", "Bearer " + hex64 + " to ann@example.com",
       "Bearer <redacted> to <email>"},
      {"nothing to hide", "plain text, 12 words", "plain text, 12 words"},
  };
  const Scrubber s = standard();
  for (const ScrubCase& c : cases) EXPECT_EQ(s.scrub(c.input), c.expected) << c.name;
}

// A token that is itself the word bearer, or holds it after a non-word character, must not shield
// the real token behind it: matching goes on from the start of each replaced token.
TEST(TelemetryScrubber, BearerChainsHideTheLastToken) {
  const std::vector<ScrubCase> cases = {
      {"doubled", "Authorization: Bearer Bearer s3cr3t", "Authorization: Bearer <redacted>"},
      {"tripled, mixed case", "bearer BEARER Bearer s3cr3t tail", "Bearer <redacted> tail"},
      {"inside the token", "Bearer x.bearer s3cr3t tail", "Bearer <redacted> tail"},
      {"word inside the token", "Bearer xbearer tail", "Bearer <redacted> tail"},
      {"two apart", "Bearer a and bearer b", "Bearer <redacted> and Bearer <redacted>"},
      {"already scrubbed", "Bearer <redacted> tail", "Bearer <redacted> tail"},
  };
  const Scrubber s = standard();
  for (const ScrubCase& c : cases) EXPECT_EQ(s.scrub(c.input), c.expected) << c.name;
}

// Scrubbing a scrubbed text changes nothing, whatever the fragments and however they touch.
TEST(TelemetryScrubber, ScrubbingTwiceChangesNothing) {
  const std::vector<std::string> fragments = {
      "bearer", "Bearer", "BEARER", " ", "\t", "\xE2\x80\x83", "x", ".", ":", "@", "/", "<", ">", "-",
      "=", "\xC3\xA9", "ann@example.com", "ann:pw@", std::string(32, 'a'), std::string(43, 'Q'),
      std::string(20, 'Q'), "abcd-efgh-ijkl-mnop-qrst-uvwx-yz23-4567-abcd-efgh-ijkl-mnop-qrst",
      "/home/u", "/home/u/.local/share/zelk", "\\home\\u", "<hex>", "<redacted>", "\xff"};
  const Scrubber s = standard();
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const auto count = 1 + next() % 12;
    for (std::uint32_t i = 0; i < count; ++i) text += fragments[next() % fragments.size()];
    const std::string once = s.scrub(text);
    ASSERT_EQ(s.scrub(once), once) << "input: " << text;
  }
  // A placeholder that ends right before the word bearer gives it a word boundary it did not
  // have; the result must already be what a second pass would make of it.
  const std::string joined = std::string(43, 'Q') + "bearer s3cr3t";
  EXPECT_EQ(s.scrub(s.scrub(joined)), s.scrub(joined));
}

// A stray byte that is not UTF-8 must neither end a token early nor hide a home folder whose
// prefix was stored with U+FFFD in its place.
TEST(TelemetryScrubber, BytesThatAreNotUtf8HideNothing) {
  const Scrubber s("/srv/zelk", std::string("/home/zel\xffk"));
  const std::vector<ScrubCase> cases = {
      {"bearer token with a stray byte", "Bearer abc\xffsecret tail", "Bearer <redacted> tail"},
      {"URL password with a stray byte", "https://ann:pa\xffss@example.com/",
       "https://<credentials>@example.com/"},
      {"home folder with a stray byte", "/home/zel\xffk/notes.txt", "<home>/notes.txt"},
      {"elsewhere a stray byte becomes U+FFFD", "ok \xff end", "ok \xEF\xBF\xBD end"},
  };
  for (const ScrubCase& c : cases) EXPECT_EQ(s.scrub(c.input), c.expected) << c.name;
}

TEST(TelemetryScrubber, JsonKeepsIdentifiersAndKeys) {
  const std::string hex(32, 'c');
  auto doc = nlohmann::json::parse(R"({
    "event_id": ")" + hex + R"(",
    "contexts": {"trace": {"trace_id": ")" + hex + R"(", "span_id": "0123456789abcdef",
                           "parent_span_id": {"deep": ")" + hex + R"("}}},
    "extra": {")" + hex + R"(": ")" + hex + R"(", "list": ["/home/u/x", 5, true, null]},
    "message": "at /home/u/.local/share/zelk/db"
  })");
  scrub_json(standard(), doc);
  EXPECT_EQ(doc["event_id"], hex);
  EXPECT_EQ(doc["contexts"]["trace"]["trace_id"], hex);
  EXPECT_EQ(doc["contexts"]["trace"]["parent_span_id"]["deep"], hex);
  EXPECT_EQ(doc["extra"][hex], "<hex>");  // the key stays, its value does not
  EXPECT_EQ(doc["extra"]["list"], nlohmann::json::parse(R"(["<home>/x", 5, true, null])"));
  EXPECT_EQ(doc["message"], "at <data-dir>/db");
}

}  // namespace
}  // namespace zelk::desktop::telemetry
