/*
 * Checks that a runtime manifest is accepted only if its size, signature, exact text and field
 * values are all in order. The first tests build a payload signed with the test key, change the
 * manifest or the signature, and look at which failure `verify` reports: Size, Signature or
 * Content. Changed manifests are signed anew, so that Content means the signature was good and the
 * text was refused for itself. The later tests leave signing out and give records straight to
 * `validate_manifest`, starting from one valid record.
 */
#include "core/manifest/signed_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/manifest/release_key.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/minisign_keys.hpp"
#include "fixtures/payload_fixture.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/release_settings.hpp"

namespace zelk::bridge::manifest {
namespace {

namespace fx = zelk::test::fixtures;
using common::byte_view;

// Changes the first occurrence only. A pattern that is not found is reported as a failure and the
// text comes back as it was, so a case cannot quietly test an unchanged manifest.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class SignedManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixtures sign with the test key, so a build with any other release key would refuse them
    // all. A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(build_settings::kReleaseKeyIsTestKey) << "the tests need the test release key";
    payload_ = fx::build_payload(dir_ / "payload");
  }

  // The manifest text signed with the tool, then verified.
  std::expected<VerifiedManifest, ManifestFailure> signed_and_verified(
      const std::string& manifest_text, std::optional<std::string> comment = std::nullopt) {
    // Writing stores the new text and signature in `payload_`, where the next line reads them. A
    // test that needs the earlier text has to copy it first.
    payload_.write_manifest(fx::release_test_key(), manifest_text, comment);
    return verify(byte_view(payload_.manifest_bytes), byte_view(payload_.signature));
  }

  fx::FixtureDir dir_{"signed-manifest"};
  fx::Payload payload_;
};

TEST_F(SignedManifestTest, GeneratedPayloadManifestVerifies) {
  ASSERT_TRUE(release_key().has_value());
  auto verified = verify(byte_view(payload_.manifest_bytes), byte_view(payload_.signature));
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->record(), payload_.manifest);
  EXPECT_EQ(verified->record().app_version, "2.4.1");
}

TEST(CanonicalManifest, TextIsCompactSortedAndEndsWithOneLineFeed) {
  RuntimeManifest m;
  m.schema = "zelk-runtime-manifest/v1";
  m.app_version = "1.0.0";
  m.target = Target::linux_x64;
  m.source = {"a", "b"};
  m.protocol = "p";
  m.auth_protocol = "q";
  // Modes are written in decimal: 493 is octal 0755, and 420 below is octal 0644. The one-letter
  // digests would break the field rules, but `canonical_bytes` only writes the record and does not
  // judge it.
  m.cli = {"zelk", 1, "c", 493};
  // A missing mode is written as null and the key stays.
  m.daemon = {"zelkd", 2, "d", std::nullopt};
  m.resources = {{"lib/x\"\\\t\x01\x7f\xc3\xa9.js", 4294967296, "e", 420}};
  m.engine_ticket = "t";
  EXPECT_EQ(canonical_bytes(m),
            "{\"app_version\":\"1.0.0\",\"auth_protocol\":\"q\","
            "\"cli\":{\"mode\":493,\"path\":\"zelk\",\"sha256\":\"c\",\"size\":1},"
            "\"daemon\":{\"mode\":null,\"path\":\"zelkd\",\"sha256\":\"d\",\"size\":2},"
            "\"engine_ticket\":\"t\",\"protocol\":\"p\","
            "\"resources\":[{\"mode\":420,\"path\":\"lib/x\\\"\\\\\\t\\u0001\x7f\xc3\xa9.js\","
            "\"sha256\":\"e\",\"size\":4294967296}],"
            "\"schema\":\"zelk-runtime-manifest/v1\","
            "\"source\":{\"git_commit\":\"a\",\"sdk_commit\":\"b\"},\"target\":\"linux-x64\"}\n");
}

TEST_F(SignedManifestTest, CorrectlySignedNonCanonicalFormsAreRefused) {
  const std::string canonical = payload_.manifest_bytes;
  // The escaped solidus case below rewrites this path, so the payload must contain it.
  ASSERT_NE(canonical.find("lib/daemon.js"), std::string::npos);
  // Most of these parse to the same record as the canonical text, so a reader that compared only
  // values would accept them. For the member order case, the inner call takes `protocol` out and
  // the outer one puts it in front of `app_version`.
  const std::vector<std::pair<const char*, std::string>> forms = {
      {"no final line feed", canonical.substr(0, canonical.size() - 1)},
      {"two final line feeds", canonical + "\n"},
      {"a space after a colon", replaced(canonical, "\"schema\":", "\"schema\": ")},
      {"escaped solidus", replaced(canonical, "lib/daemon.js", "lib\\/daemon.js")},
      {"members out of order",
       replaced(replaced(canonical, "\"protocol\":\"zelk-runtime/v1\",", ""),
                "{\"app_version\"", "{\"protocol\":\"zelk-runtime/v1\",\"app_version\"")},
      {"mode left out", replaced(canonical, "{\"mode\":493,\"path\":\"zelk\",", "{\"path\":\"zelk\",")},
      {"carriage return line end", canonical.substr(0, canonical.size() - 1) + "\r\n"},
  };
  for (const auto& [name, text] : forms) {
    auto result = signed_and_verified(text);
    ASSERT_FALSE(result.has_value()) << name;
    // Content and not Signature shows that the signature over this exact text was accepted and the
    // form alone was refused.
    EXPECT_EQ(result.error(), ManifestFailure::Content) << name;
  }
}

TEST_F(SignedManifestTest, SignatureTextGrammarIsCheckedFirst) {
  const std::string sig = payload_.signature;
  std::string crlf;
  for (char c : sig) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Key, comment and signed bytes are those of the good payload. Only the line structure of the
  // signature text differs, and that is enough for a refusal.
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"carriage-return line ends", crlf},
      {"an empty line after the fourth", sig + "\n"},
      {"no final line feed", sig.substr(0, sig.size() - 1)},
  };
  for (const auto& [name, text] : texts) {
    EXPECT_EQ(verify(byte_view(payload_.manifest_bytes), byte_view(text)).error(),
              ManifestFailure::Signature)
        << name;
  }
}

TEST_F(SignedManifestTest, SignatureRefusals) {
  const std::string manifest = payload_.manifest_bytes;
  // The manifest stays the same in all the calls, so only the signature given decides. The reason
  // is compared too: a refusal for Size or Content would not count.
  const auto refused = [&](const std::string& signature) {
    auto result = verify(byte_view(manifest), byte_view(signature));
    return !result.has_value() && result.error() == ManifestFailure::Signature;
  };
  // The trusted comment is made from the record, as schema, version and target with single spaces
  // between. This ties a signature to one release and one platform.
  const auto comment = expected_trusted_comment(payload_.manifest);
  ASSERT_EQ(comment, "zelk-runtime-manifest/v1 2.4.1 linux-x64");

  // A legacy minisign signature is made over the file itself and not over its hash. It is refused
  // even though the key and the comment are right.
  fx::SignOptions legacy;
  legacy.legacy = true;
  EXPECT_TRUE(refused(fx::sign_bytes(fx::release_test_key(), manifest, comment, dir_.path(), legacy)))
      << "legacy signature with the release key";

  const auto other = fx::generate_key(dir_.path(), "other");
  EXPECT_TRUE(refused(fx::sign_bytes(other, manifest, comment, dir_.path())))
      << "signature by another key";

  // These are properly signed with the right key, so only the comparison with the expected comment
  // can refuse them: another version, another target, one space too many at the end, and no text.
  for (const std::string wrong : {"zelk-runtime-manifest/v1 2.4.2 linux-x64",
                                  "zelk-runtime-manifest/v1 2.4.1 windows-x64",
                                  "zelk-runtime-manifest/v1 2.4.1 linux-x64 ", ""}) {
    EXPECT_TRUE(refused(fx::sign_bytes(fx::release_test_key(), manifest, wrong, dir_.path())))
        << "trusted comment '" << wrong << "'";
  }

  // In minisign a second signature covers the trusted comment, so editing it afterwards breaks
  // that signature. The new text also no longer matches the manifest's version.
  std::string relabelled = replaced(payload_.signature, "2.4.1", "2.4.2");
  EXPECT_TRUE(refused(relabelled)) << "comment edited after signing";
  EXPECT_TRUE(refused(fx::sign_bytes(fx::release_test_key(), manifest + " ", comment, dir_.path())))
      << "signature of other bytes";
}

TEST_F(SignedManifestTest, SizeBounds) {
  const std::string sig = payload_.signature;
  // 16384 bytes pass the size step (and are then refused for their content); 16385 do not.
  std::string at_limit = payload_.manifest_bytes;
  // The spaces go in before the final line feed, so the text still ends as it should. A manifest
  // of 900 bytes would get 15484 spaces to reach 16384.
  at_limit.insert(at_limit.size() - 1, std::string(kMaxManifestBytes - at_limit.size(), ' '));
  ASSERT_EQ(at_limit.size(), kMaxManifestBytes);
  EXPECT_EQ(signed_and_verified(at_limit).error(), ManifestFailure::Content);
  std::string over = at_limit;
  over.insert(over.size() - 1, " ");
  // This text is signed as correctly as the one before, so the single extra byte is what turns
  // Content into Size.
  EXPECT_EQ(signed_and_verified(over).error(), ManifestFailure::Size);

  const std::string manifest = fx::read_file(payload_.manifest_path());
  EXPECT_EQ(verify(byte_view(manifest), byte_view("")).error(), ManifestFailure::Size);
  EXPECT_EQ(verify(byte_view(""), byte_view(sig)).error(), ManifestFailure::Size);
  EXPECT_EQ(verify(byte_view(manifest), byte_view(std::string(kMaxSignatureBytes + 1, 'x'))).error(),
            ManifestFailure::Size);
}

TEST_F(SignedManifestTest, SignedManifestBreakingARuleIsContent) {
  RuntimeManifest m = payload_.manifest;
  // The record is written in canonical form again before it is signed, which leaves the value of
  // the ticket as the only thing to refuse.
  m.engine_ticket = "zelk-launch/v2";
  EXPECT_EQ(signed_and_verified(canonical_bytes(m)).error(), ManifestFailure::Content);
  // Unknown keys are refused by the reader even when the text is signed.
  EXPECT_EQ(signed_and_verified(replaced(payload_.manifest_bytes, "{\"app_version\"",
                                         "{\"a\":1,\"app_version\""))
                .error(),
            ManifestFailure::Content);
}

// Field rules, on records (no signature involved).
class ManifestRules : public ::testing::Test {
 protected:
  // The defaults make an acceptable Linux file, so a test names only what it is about. The mode
  // parameter is optional because Windows records must have none.
  static FileRef ref(std::string path, std::uint64_t size = 1, FileMode mode = 0644) {
    return FileRef{std::move(path), size, std::string(64, 'a'), mode};
  }
  // The resources are in byte order of their paths, and the table below counts on their places: 0
  // is the sqlite module, 1 an ordinary file, 2 the bridge module.
  static RuntimeManifest valid() {
    RuntimeManifest m;
    m.schema = "zelk-runtime-manifest/v1";
    m.app_version = "2.4.1-beta.1";
    m.target = Target::linux_x64;
    m.source = {std::string(40, 'a'), std::string(40, '0')};
    m.protocol = "zelk-runtime/v1";
    m.auth_protocol = "zelk-native-auth/v1";
    m.cli = ref("zelk", 10, 0755);
    m.daemon = ref("zelkd", 10, 0755);
    m.resources = {ref("better_sqlite3.node"), ref("lib/a.js"), ref("zelk_runtime_bridge.node")};
    m.engine_ticket = "zelk-launch/v1";
    return m;
  }
  // `valid()` with one more resource, kept in byte order.
  static RuntimeManifest with_resource(FileRef extra) {
    // Sorted again because a list out of order is refused for that alone, which would hide whether
    // the added path itself was accepted.
    auto m = valid();
    m.resources.push_back(std::move(extra));
    std::sort(m.resources.begin(), m.resources.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return m;
  }
};

TEST_F(ManifestRules, ValidManifestPasses) { EXPECT_TRUE(validate_manifest(valid())); }

TEST_F(ManifestRules, RecordRulesTable) {
  using Edit = std::function<void(RuntimeManifest&)>;
  // Each edit is applied to a fresh valid record, so one row cannot affect another. Limits are
  // tested on both sides: 64 and 65 bytes of version, modes 511 and 512, sizes of 4294967296 and
  // one more.
  const std::vector<std::tuple<const char*, Edit, bool>> cases = {
      {"schema", [](auto& m) { m.schema = "zelk-runtime-manifest/v2"; }, false},
      {"protocol", [](auto& m) { m.protocol = "zelk-runtime/v2"; }, false},
      {"auth protocol", [](auto& m) { m.auth_protocol = "x"; }, false},
      {"empty version", [](auto& m) { m.app_version = ""; }, false},
      {"version with a space", [](auto& m) { m.app_version = "2.4 1"; }, false},
      {"version of 64 bytes", [](auto& m) { m.app_version = std::string(64, '1'); }, true},
      {"version of 65 bytes", [](auto& m) { m.app_version = std::string(65, '1'); }, false},
      {"version ending in a full stop", [](auto& m) { m.app_version = "2.4."; }, false},
      {"version with a colon", [](auto& m) { m.app_version = "2:4"; }, false},
      {"version non-ASCII", [](auto& m) { m.app_version = "2.4\xc3\xa9"; }, false},
      {"version a device name", [](auto& m) { m.app_version = "aux.1"; }, false},
      {"version with a slash", [](auto& m) { m.app_version = "2.4/../../x"; }, false},
      {"version ending in a slash", [](auto& m) { m.app_version = "2.4.1/"; }, false},
      {"version with a backslash", [](auto& m) { m.app_version = "2.4\\1"; }, false},
      {"commit upper-case", [](auto& m) { m.source.git_commit = std::string(40, 'A'); }, false},
      {"commit of 39", [](auto& m) { m.source.sdk_commit = std::string(39, 'a'); }, false},
      {"cli path", [](auto& m) { m.cli.path = "bin/zelk"; }, false},
      {"daemon path", [](auto& m) { m.daemon.path = "zelkd.exe"; }, false},
      {"linux mode null", [](auto& m) { m.resources[1].mode = std::nullopt; }, false},
      {"mode 511", [](auto& m) { m.resources[1].mode = 0777; }, true},
      {"mode 512", [](auto& m) { m.resources[1].mode = 01000; }, false},
      {"size 4 GiB", [](auto& m) { m.resources[1].size = 4294967296ull; }, true},
      {"size above 4 GiB", [](auto& m) { m.resources[1].size = 4294967297ull; }, false},
      {"digest upper-case", [](auto& m) { m.resources[1].sha256 = std::string(64, 'A'); }, false},
      {"digest of 63", [](auto& m) { m.resources[1].sha256 = std::string(63, 'a'); }, false},
      {"sqlite module empty", [](auto& m) { m.resources[0].size = 0; }, false},
      {"bridge module empty", [](auto& m) { m.resources[2].size = 0; }, false},
      {"sqlite module missing", [](auto& m) { m.resources.erase(m.resources.begin()); }, false},
      {"bridge module in a folder", [](auto& m) { m.resources[2].path = "zz/zelk_runtime_bridge.node"; }, false},
      {"out of order", [](auto& m) { std::swap(m.resources[0], m.resources[1]); }, false},
      {"equal neighbours", [](auto& m) { m.resources.insert(m.resources.begin() + 1, m.resources[1]); }, false},
      {"no resources", [](auto& m) { m.resources.clear(); }, false},
  };
  for (const auto& [name, edit, accepted] : cases) {
    auto m = valid();
    edit(m);
    EXPECT_EQ(validate_manifest(m), accepted) << name;
  }

  // A Windows manifest needs the .exe names and no mode on any file. The modes that `valid` sets
  // are cleared first; then one is put back to show that a single one is enough for a refusal.
  auto windows = valid();
  windows.target = Target::windows_x64;
  windows.cli = ref("zelk.exe", 10, std::nullopt);
  windows.daemon = ref("zelkd.exe", 10, std::nullopt);
  for (auto& r : windows.resources) r.mode = std::nullopt;
  EXPECT_TRUE(validate_manifest(windows));
  windows.resources[1].mode = 0644;
  EXPECT_FALSE(validate_manifest(windows)) << "windows mode given";
}

TEST_F(ManifestRules, ResourceCountBound) {
  auto m = valid();
  for (int i = 0; m.resources.size() < kMaxResources; ++i) {
    // The names run m/10, m/11 and so on. Byte order is not number order, m/100 coming before
    // m/11, so the list is sorted before it is checked.
    m.resources.push_back(ref("m/" + std::to_string(10 + i)));
  }
  std::sort(m.resources.begin(), m.resources.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_TRUE(validate_manifest(m));
  // This path sorts after the bridge module, so appending it keeps the order and the count is the
  // only rule broken.
  m.resources.push_back(ref("zz"));
  EXPECT_FALSE(validate_manifest(m));
}

TEST_F(ManifestRules, PathsAndTheirKeys) {
  // Device names are refused in any letter case, with an extension, inside a folder, and with a
  // superscript digit as in com¹.dll. Names that only resemble them pass, such as COM10, LPT0 and
  // CONSOLE. The longest path accepted here has 240 bytes; 241 is refused.
  const std::vector<std::pair<std::string, bool>> paths = {
      {"con.txt", false},       {"Aux", false},          {"lib/LPT9", false},
      {"com\u00B9.dll", false}, {"name.", false},        {"a b", false},
      {"a//b", false},          {"a/", false},           {"a/./b", false},
      {"a/../b", false},        {"\\a", false},          {"a\\b", false},
      {"a:b", false},           {"a?b", false},          {"a|b", false},
      {"a\x1f", false},         {std::string(241, 'a'), false},
      {"COM10", true},          {"CONSOLE", true},       {".hidden", true},
      {"LPT0", true},           {"\xc3\xa9t\xc3\xa9.js", true},
      {std::string(240, 'a'), true},
  };
  for (const auto& [path, accepted] : paths) {
    EXPECT_EQ(validate_manifest(with_resource(ref(path))), accepted) << path;
  }
  auto absolute = valid();
  absolute.resources[1].path = "/lib/a.js";
  EXPECT_FALSE(validate_manifest(absolute));

  // These names clash with something already in the record or with each other once letter case is
  // ignored. LIB, for example, has the same key as the folder of lib/a.js, and the two German
  // spellings both become STRASSE.
  const std::vector<std::pair<std::vector<std::string>, const char*>> clashes = {
      {{"Lib/A.js"}, "same name in another letter case"},
      {{"lib/a.js/x"}, "a file used as a folder"},
      {{"LIB"}, "a folder's name as a file"},
      {{"Runtime-Manifest.json"}, "the manifest's name"},
      {{"runtime-manifest.json.MINISIG/x"}, "below a folder named like the signature"},
      {{"ZELKD"}, "the daemon's name"},
      {{"stra\xc3\x9f" "e", "STRASSE"}, "equal under the full upper-case mapping"},
  };
  for (const auto& [extra, name] : clashes) {
    auto m = valid();
    for (const auto& p : extra) m.resources.push_back(ref(p));
    // Sorting keeps the order rule satisfied, so that the clash is left as the reason for the
    // refusal.
    std::sort(m.resources.begin(), m.resources.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    EXPECT_FALSE(validate_manifest(m)) << name;
  }
  // The key covers the whole path, folders included, and one letter may become two. The literal is
  // split because the e after \x9f would otherwise be read as a further hexadecimal digit.
  EXPECT_EQ(portable_key("lib/stra\xc3\x9f" "e.js"), "LIB/STRASSE.JS");
}

}  // namespace
}  // namespace zelk::bridge::manifest
