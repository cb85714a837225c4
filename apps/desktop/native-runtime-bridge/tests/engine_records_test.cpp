/*
 * Pins how strictly the engine's input formats are read: the browsers reply, the inventory proof,
 * version and path grammars, the checksum list, minisign signatures and the release manifest. Most
 * tests run a table of inputs, with boundary values next to the first refused one, against an
 * expected outcome. The tests share no state; item and reply serve the decoding of the browsers
 * reply, and the signature test alone needs a folder. Decoding is about shape and number type, so
 * a record accepted here can still be refused when an engine is chosen.
 */
#include "core/sdk_engine/engine_proofs.hpp"
#include "core/sdk_engine/engine_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/fixture_dir.hpp"
#include "fixtures/minisign_keys.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::sdk_engine {
namespace {

namespace fx = zelk::test::fixtures;

// SIZE and DEFAULT stand without quotes, so a test can put any JSON token there, including null, a
// quoted string or a malformed number. The search for them is case-sensitive and does not hit the
// keys "size_bytes" and "default".
const std::string kItem =
    R"({"version":"1.2.3.4-zelk.5","chromium":"1.2.3.4","target":"linux-x64","path":"/h/browsers/1.2.3.4-zelk.5",)"
    R"("executable":"/h/browsers/1.2.3.4-zelk.5/browser/zelk-browser","installed_at":"now","size_bytes":SIZE,"default":DEFAULT})";

// The lengths 4 and 7 are those of the two placeholders and must change with them. item("7",
// "true") ends in "size_bytes":7,"default":true}.
std::string item(std::string size = "0", std::string is_default = "false") {
  std::string s = kItem;
  s.replace(s.find("SIZE"), 4, size);
  s.replace(s.find("DEFAULT"), 7, is_default);
  return s;
}

// Joins parsing and decoding into one result, so a false in the table means that one of the two
// steps refused the text, not which one.
Decoded<BrowsersReply> reply(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  return decode_browsers_reply(*value);
}

TEST(EngineRecords, BrowsersReplyDecoding) {
  // The outer array is the reply, the next one its single field, the list of items, and the
  // innermost a record with its eight values in the order of the keys in kItem.
  const std::string positional =
      R"([[["1.2.3.4-zelk.5","1.2.3.4","linux-x64","/p","/p/browser/b","now",7,true]]])";
  // Sizes must be written as unsigned integers that fit 64 bits: 18446744073709551615 is the
  // largest, one more is refused, and so are 1.0 and 1e2 although their values are whole. The
  // positional form needs exactly eight values; seven or nine are refused. Unknown and repeated
  // keys are refused even when their value is null or the same.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"items":[]})", true},
      {R"({"items":[)" + item() + "]}", true},
      {R"({"items":[)" + item("18446744073709551615", "true") + "]}", true},
      {R"({"items":[],"extra":null})", false},
      {R"({})", false},
      {R"({"items":null})", false},
      {R"({"items":[],"items":[]})", false},
      {R"({"items":[)" + item("1.0") + "]}", false},
      {R"({"items":[)" + item("1e2") + "]}", false},
      {R"({"items":[)" + item("-1") + "]}", false},
      {R"({"items":[)" + item("\"1\"") + "]}", false},
      {R"({"items":[)" + item("18446744073709551616") + "]}", false},
      {R"({"items":[)" + item("0", "0") + "]}", false},
      {R"({"items":[)" + item("0", "null") + "]}", false},
      {positional, true},
      {R"([[["1.2.3.4-zelk.5","1.2.3.4","linux-x64","/p","/p/browser/b","now",7]]])", false},
      {R"([[["1.2.3.4-zelk.5","1.2.3.4","linux-x64","/p","/p/browser/b","now",7,true,1]]])", false},
      {R"([])", false},
      {R"("items")", false},
      {"\xEF\xBB\xBF{\"items\":[]}", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(reply(text).has_value(), ok) << text;

  // The table shows only that the positional form is accepted; this checks that its values land in
  // the right fields.
  auto decoded = reply(positional);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->items.size(), 1u);
  EXPECT_EQ(decoded->items[0].size_bytes, 7u);
  EXPECT_TRUE(decoded->items[0].is_default);
  EXPECT_EQ(decoded->items[0].executable, "/p/browser/b");
}

TEST(EngineRecords, InventoryDecoding) {
  // Wraps one file entry in a proof that is otherwise well formed. The schema has to stay the
  // first key with the value "s", because the last check of this test cuts the text at a fixed
  // offset.
  const auto proof = [](std::string file) {
    return R"({"schema":"s","proof_revision":1,"version":"v","chromium":"c","target":"t",)"
           R"("release_manifest_sha256":"d","archive":{"file":"a","size":1,"sha256":"x"},"binary":"b",)"
           R"("directories":["lib"],"files":[)" +
           file + "]}";
  };
  const auto decode = [](const std::string& text) { return read_inventory(text); };
  // JSON has no octal numbers, so modes are written in decimal: 493 is 0755 and 420 is 0644. A
  // mode may be missing or null in the named form, but the positional form must spell out the
  // null. 65536 is one more than 16 bits hold, and -0 is refused for mode and size alike.
  const std::vector<std::tuple<std::string, bool, std::optional<std::uint16_t>>> cases = {
      {R"({"path":"b","size":1,"sha256":"x","mode":493})", true, 0755},
      {R"({"path":"b","size":1,"sha256":"x"})", true, std::nullopt},
      {R"({"path":"b","size":1,"sha256":"x","mode":null})", true, std::nullopt},
      {R"(["b",1,"x",null])", true, std::nullopt},
      {R"(["b",1,"x",420])", true, 0644},
      {R"(["b",1,"x"])", false, std::nullopt},
      {R"({"path":"b","size":1,"sha256":"x","mode":65536})", false, std::nullopt},
      {R"({"path":"b","size":1,"sha256":"x","mode":-1})", false, std::nullopt},
      {R"({"path":"b","size":1,"sha256":"x","mode":"644"})", false, std::nullopt},
      {R"({"path":null,"size":1,"sha256":"x"})", false, std::nullopt},
      {R"({"path":"b","size":1,"sha256":"x","owner":0})", false, std::nullopt},
      {R"({"path":"b","size":1,"sha256":"x","mode":-0})", false, std::nullopt},
      {R"({"path":"b","size":-0,"sha256":"x"})", false, std::nullopt},
      {R"({"path":"b","size":1.0,"sha256":"x"})", false, std::nullopt},
      {R"({"path":"b","size":1,"size":1,"sha256":"x"})", false, std::nullopt},
  };
  for (const auto& [file, ok, mode] : cases) {
    auto decoded = decode(proof(file));
    ASSERT_EQ(decoded.has_value(), ok) << file;
    if (ok) {
      EXPECT_EQ(decoded->files.at(0).mode, mode) << file;
    }
  }
  // Nested records may take the positional form inside an object, and the proof itself too.
  auto positional = decode(R"(["s",1,"v","c","t","d",["a",1,"x"],"b",[],[["b",1,"x",493]]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->archive.file, "a");
  // The text accepted above with one change: a revision of 4294967296, one more than 32 unsigned
  // bits hold.
  EXPECT_FALSE(decode(R"(["s",4294967296,"v","c","t","d",["a",1,"x"],"b",[],[["b",1,"x",493]]])"));
  // Read from its text in one pass, the proof is still refused whatever the loose reader refuses.
  EXPECT_FALSE(decode("\xEF\xBB\xBF" + proof(R"(["b",1,"x",null])")));
  // White space may surround the proof, but a second JSON value after it is refused, so reading
  // must go on to the end of the text.
  EXPECT_FALSE(decode(proof(R"(["b",1,"x",null])") + " {}"));
  EXPECT_TRUE(decode(" \n" + proof(R"(["b",1,"x",null])") + "\n"));
  // The first 13 characters of the proof are {"schema":"s" and are replaced by the same opening
  // with the key twice. The rest continues at the comma, so the repeated key is the only fault,
  // though both values agree.
  EXPECT_FALSE(decode(R"({"schema":"s","schema":"s")" + proof(R"(["b",1,"x",null])").substr(13)));
}

TEST(EngineRecords, EngineWrittenBackWithItsEightKeys) {
  // Values go in by field order and come out with keys in alphabetical order, is_default under the
  // key "default". The comparison is of exact text, so spacing and order count too.
  const BrowserWire wire{"1.2.3.4-zelk.5", "1.2.3.4", "linux-x64", "/p", "/p/browser/b", "now", 8589934592ull, true};
  EXPECT_EQ(common::json::dump_compact(browser_wire_value(wire)),
            R"({"chromium":"1.2.3.4","default":true,"executable":"/p/browser/b","installed_at":"now",)"
            R"("path":"/p","size_bytes":8589934592,"target":"linux-x64","version":"1.2.3.4-zelk.5"})");
}

TEST(EngineVersions, Grammars) {
  const std::vector<std::pair<std::string, bool>> releases = {
      {"1.2.3.4-zelk.5", true},
      {"126.0.6478.61-zelk.123456789012345678901234567890", true},
      {"1.2.3-zelk.5", false},
      {"1.2.3.4.5-zelk.5", false},
      {"1.2.3.4-zelk.", false},
      {"1.2.3.4-zelk.5a", false},
      {"1.2.3.4-zelk.5-zelk.6", false},
      {"1.2.3.4", false},
      {"1.2.3.4-zelk.5\xc3\xa9", false},
      {"1.2.3.4-zelk." + std::string(51, '1'), true},   // 64 bytes
      {"1.2.3.4-zelk." + std::string(52, '1'), false},  // 65 bytes
  };
  for (const auto& [text, ok] : releases) EXPECT_EQ(valid_engine_release(text), ok) << text;
  // Exactly four dot-separated groups of digits, none empty. Leading zeros are accepted.
  const std::vector<std::pair<std::string, bool>> chromium = {
      {"01.002.0003.4", true}, {"1.2.3.4", true}, {"1..2.3.4", false}, {".1.2.3.4", false},
      {"1.2.3.4.", false},     {"1.2.3", false},  {"1.2.3.a", false}, {"", false},
  };
  for (const auto& [text, ok] : chromium) EXPECT_EQ(valid_chromium(text), ok) << text;
}

TEST(EnginePortablePaths, Rule) {
  // Stricter than Linux needs: backslash, colon and the other characters Windows reserves are
  // refused, as are spaces and a trailing dot. A leading dot, non-ASCII UTF-8 and the byte 0x7f
  // pass, while a tab and invalid UTF-8 do not. The length limit is 240.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/b.txt", true},   {".hidden/x", true},  {"caf\xc3\xa9/\x7f", true}, {"A/b", true},
      {std::string(240, 'a'), true},             {std::string(241, 'a'), false},
      {"a/./b", false},    {"a/../b", false},    {"a//b", false},  {"a/", false},  {"/a", false},
      {"\\a", false},      {"a\\b", false},      {"a b", false},   {"a/b.", false}, {"con:x", false},
      {"a\"b", false},     {"a*b", false},       {"a<b", false},   {"a>b", false}, {"a?b", false},
      {"a|b", false},      {"a\tb", false},      {"", false},      {".", false},   {"bad\xff", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(portable_rel_path(text), ok) << text;
}

TEST(EngineChecksums, ListParsing) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // The second value is the number of entries, or nullopt for a refusal, so 0 is a success: two
  // blank lines give an empty list, while an empty text is refused. A line is 64 lower-case hex
  // digits, exactly two spaces, a name and a line feed. The last line needs its line feed too, and
  // a name listed twice is refused even with the same digest.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {a + "  manifest.json\n" + b + "  engine.tar.xz\n", 2},
      {"\n" + a + "  x\n\n", 1},
      {"\n\n", 0},
      {a + "  x", std::nullopt},
      {a + "  x\r\n", std::nullopt},
      {std::string(64, 'A') + "  x\n", std::nullopt},
      {a + " x\n", std::nullopt},
      {a + "\tx\n", std::nullopt},
      {a + "   x\n", std::nullopt},
      {a + "  x\n" + a + "  x\n", std::nullopt},
      {a.substr(1) + "  x\n", std::nullopt},
      {a + "  dir/x y\n", std::nullopt},
      {a + "  bad\xff\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, size] : cases) {
    auto sums = parse_sums(text);
    ASSERT_EQ(sums.has_value(), size.has_value()) << text;
    if (sums) { EXPECT_EQ(sums->size(), *size); }
  }
  // The list is looked up by file name and gives the digest.
  EXPECT_EQ(parse_sums(a + "  manifest.json\n")->at("manifest.json"), a);
}

TEST(EngineSignatures, ReleaseKeyPrehashedOnly) {
  fx::FixtureDir dir("engine-signatures");
  // The verifier takes no key as an argument, so signatures it accepts have to come from this one.
  const auto key = fx::release_test_key();
  const std::string data = "the checksum list\n";
  const auto bytes = common::byte_view(data);
  const std::string good = fx::sign_bytes(key, data, "zelk-engine 1", dir.path());
  // Without an expected comment the signed one is not compared; with one it must match exactly.
  EXPECT_TRUE(verify_minisign(bytes, good, std::nullopt));
  EXPECT_TRUE(verify_minisign(bytes, good, "zelk-engine 1"));
  EXPECT_FALSE(verify_minisign(bytes, good, "zelk-engine 2"));
  EXPECT_FALSE(verify_minisign(common::byte_view("other\n"), good, std::nullopt));
  EXPECT_FALSE(verify_minisign(bytes, good + "\n", std::nullopt)) << "a fifth, empty line";
  EXPECT_FALSE(verify_minisign(bytes, good.substr(0, good.size() - 1), std::nullopt)) << "no final line feed";

  // Same key, data and comment as the good signature, so the older signing scheme is the sole
  // reason for the refusal.
  const std::string legacy = fx::sign_bytes(key, data, "zelk-engine 1", dir.path(), {.legacy = true});
  EXPECT_FALSE(verify_minisign(bytes, legacy, std::nullopt));

  // A well-formed signature of the same data, but by a freshly generated key.
  const auto other = fx::generate_key(dir.path(), "other");
  EXPECT_FALSE(verify_minisign(bytes, fx::sign_bytes(other, data, "zelk-engine 1", dir.path()), std::nullopt));
}

TEST(EngineReleaseManifest, TargetLookup) {
  const std::string d(64, 'd');
  // Gives a fresh value on every call, so a change made for one case cannot reach the next. The
  // extra "notes" key is tolerated here, unlike unknown keys in the browsers reply, and the
  // Windows entry has no binary digest, which is optional.
  const auto manifest = [&] {
    return common::json::Value{
        {"schema", "zelk-release-manifest/v1"},
        {"version", "1.2.3.4-zelk.5"},
        {"chromium", "1.2.3.4"},
        {"notes", "ignored"},
        {"targets",
         {{"linux-x64", {{"file", "e.tar.xz"}, {"size", 10}, {"sha256", d}, {"binary", "zelk-browser"}, {"binary_sha256", d}}},
          {"windows-x64", {{"file", "e.zip"}, {"size", 11}, {"sha256", d}, {"binary", "zelk.exe"}}}}}};
  };
  auto found = release_target(manifest(), "1.2.3.4-zelk.5", "1.2.3.4", "linux-x64");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->file, "e.tar.xz");
  EXPECT_EQ(found->size, 10u);
  EXPECT_EQ(found->binary_sha256, d);
  EXPECT_FALSE(release_target(manifest(), "1.2.3.4-zelk.5", "1.2.3.4", "windows-x64")->binary_sha256);

  using Change = std::function<void(common::json::Value&)>;
  auto& entry_key = "linux-x64";
  // The digest of the binary may be null or absent, but one that is given must be lower-case.
  // Sizes run from 1 to 5368709120 bytes (5 GiB), and 10.0 is refused because the number type
  // counts, not just the value. Version and Chromium must equal those the caller asks for.
  const std::vector<std::tuple<const char*, Change, bool>> cases = {
      {"binary digest null counts as absent", [&](auto& m) { m["targets"][entry_key]["binary_sha256"] = nullptr; }, true},
      {"size of 5 GiB", [&](auto& m) { m["targets"][entry_key]["size"] = 5368709120ull; }, true},
      {"size 0", [&](auto& m) { m["targets"][entry_key]["size"] = 0; }, false},
      {"size above 5 GiB", [&](auto& m) { m["targets"][entry_key]["size"] = 5368709121ull; }, false},
      {"fractional size", [&](auto& m) { m["targets"][entry_key]["size"] = 10.0; }, false},
      {"negative size", [&](auto& m) { m["targets"][entry_key]["size"] = -10; }, false},
      {"upper-case binary digest", [&](auto& m) { m["targets"][entry_key]["binary_sha256"] = std::string(64, 'D'); }, false},
      {"file not portable", [&](auto& m) { m["targets"][entry_key]["file"] = "../e.tar.xz"; }, false},
      {"no binary", [&](auto& m) { m["targets"][entry_key].erase("binary"); }, false},
      {"other schema", [](auto& m) { m["schema"] = "zelk-release-manifest/v2"; }, false},
      {"other version", [](auto& m) { m["version"] = "1.2.3.4-zelk.6"; }, false},
      {"other Chromium", [](auto& m) { m["chromium"] = "1.2.3.5"; }, false},
      {"no such target", [&](auto& m) { m["targets"].erase(entry_key); }, false},
      {"targets not an object", [](auto& m) { m["targets"] = common::json::Value::array(); }, false},
  };
  for (const auto& [name, change, ok] : cases) {
    auto m = manifest();
    change(m);
    EXPECT_EQ(release_target(m, "1.2.3.4-zelk.5", "1.2.3.4", "linux-x64").has_value(), ok) << name;
  }
  // A manifest that is not an object at all must end in a refusal as well, not in an exception
  // from the key lookup.
  EXPECT_FALSE(release_target(common::json::Value::array(), "1.2.3.4-zelk.5", "1.2.3.4", "linux-x64"));
}

}  // namespace
}  // namespace zelk::bridge::sdk_engine
