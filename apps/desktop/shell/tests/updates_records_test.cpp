/*
 * Feeds hand-built update metadata straight to the reading and checking functions, with no host
 * involved, and compares the outcomes with exact error texts. The helpers build a valid platform
 * entry and a valid channel document around it; the tables then change a valid input in one place,
 * so a refusal can be traced to that change. The tests go along the chain of trust: the signature
 * over the channel bytes, strict reading, identity, dates and platform entry, then the checksum
 * list, the release file, the updater signature file and the release metadata. They share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fixture_dir.hpp"
#include "fixtures/minisign_keys.hpp"
#include "updates/records.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/json_write.hpp"

namespace us = zelk::desktop::update_security;
namespace fx = zelk::test::fixtures;
namespace json = zelk::common::json;

namespace {

// Has no slash at the end: platform() adds the separators, and the same base is given to
// check_signed_platform, which compares the URL with it.
constexpr std::string_view kBase = "https://releases.zelk.test/zelk-releases/desktop";

// A view without a copy, so the text must outlive its use. A temporary string is fine as an
// argument because it lives until the end of the full expression.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Gives "ok" for a success, so passing and refused cases share one comparison.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error(); }

// The file name and the URL are built from the same id and version, so they agree: for Linux and
// 1.2.0 the file is Zelk_1.2.0_amd64.deb and the URL ends in /1.2.0/Zelk_1.2.0_amd64.deb.
json::Value platform(std::string_view id, std::string_view version = "1.2.0") {
  const std::string file = us::installer_file_name(id, version);
  return json::Value{{"installer", id == us::LINUX_PLATFORM ? "deb" : "nsis"},
                     {"file", file},
                     {"url", std::string(kBase) + "/" + std::string(version) + "/" + file},
                     {"size", 1234},
                     {"sha256", std::string(64, 'a')},
                     {"updater_signature", "c2ln"}};
}

// A document that passes the reader and the identity check unchanged. Its version must stay equal
// to the default version of platform(), and it needs both platform ids, since a document with one
// or three is refused.
json::Value channel_doc() {
  return json::Value{{"schema", "zelk-desktop-signed-channel/v1"},
                     {"channel", "stable"},
                     {"sequence", 7},
                     {"issued_at", "2026-01-01T00:00:00Z"},
                     {"expires_at", "2026-02-01T00:00:00Z"},
                     {"version", "1.2.0"},
                     {"release_sha256", std::string(64, 'b')},
                     {"platforms",
                      json::Value{{"linux-x86_64-deb", platform(us::LINUX_PLATFORM)},
                                  {"windows-x86_64-nsis", platform(us::WINDOWS_PLATFORM)}}}};
}

// Built by reading JSON and not by setting fields, so it can be compared with an entry that came
// out of read_signed_channel.
us::SignedPlatform linux_platform() {
  return json::read_document<us::SignedPlatform>(json::dump_compact(platform(us::LINUX_PLATFORM))).value();
}

TEST(UpdateRecords, ReleaseSignatureNeedsThePrehashedFormOfTheReleaseKey) {
  fx::FixtureDir dir("update-signature");
  const auto key = fx::release_test_key();
  const auto other = fx::generate_key(dir.path(), "other");
  const std::string data = "channel document bytes\n";
  const std::string good = fx::sign_bytes(key, data, "channel stable 1", dir.path());
  // Same key and same data as the good signature; the form is the one difference, so its refusal
  // is about the form.
  const std::string legacy = fx::sign_bytes(key, data, "channel stable 1", dir.path(), {.legacy = true});
  const std::string foreign = fx::sign_bytes(other, data, "channel stable 1", dir.path());
  const auto release_key = std::optional(key.parsed_public_key());

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    // Optional because a build without an embedded key is a case of its own, with its own message.
    std::optional<zelk::common::minisign::PublicKey> key;
    std::string expected;
  };
  // The rows start from one valid set of data, signature and key and spoil one part. In the row
  // that is not UTF-8 the byte 0xff, which never occurs in UTF-8, goes into the untrusted comment
  // line and the rest of the file is kept. A minisign signature does not cover that line, so the
  // text check is what refuses it.
  const std::vector<Case> cases = {
      {"prehashed by the release key", data, good, release_key, "ok"},
      {"legacy form over the right data", data, legacy, release_key, "update signature is not valid"},
      {"another key", data, foreign, release_key, "update signature is not valid"},
      {"data changed", data + " ", good, release_key, "update signature is not valid"},
      {"not a signature file", data, "RW nothing here\n", release_key, "invalid signed metadata"},
      {"not UTF-8", data, std::string("untrusted comment: \xff\n") + good.substr(good.find('\n') + 1), release_key,
       "invalid signed metadata"},
      {"no embedded key", data, good, std::nullopt, "invalid embedded release key"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(us::verify_release_signature(bytes(c.data), bytes(c.signature), c.key)), c.expected) << c.name;
}

TEST(UpdateRecords, ChannelDocumentIsReadStrictly) {
  // Edits a fresh document on each call, so changes do not add up from row to row.
  auto with = [](auto edit) {
    json::Value doc = channel_doc();
    edit(doc);
    return json::dump_compact(doc);
  };
  const std::string good = json::dump_compact(channel_doc());
  std::string repeated = good;
  // Position 1 is just after the opening brace, so the text has "channel" twice, first "beta" and
  // later "stable". It is inserted as text because a JSON object in memory keeps one value for a
  // key.
  repeated.insert(1, "\"channel\":\"beta\",");
  // Each row gets the same message, whatever the fault. 7.0 equals 7 but is written with a
  // fraction, and the sequence must be written as an integer.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"extra key", with([](json::Value& d) { d["extra"] = 1; })},
      {"missing key", with([](json::Value& d) { d.erase("expires_at"); })},
      {"repeated key", repeated},
      {"sequence with a fraction", with([](json::Value& d) { d["sequence"] = 7.0; })},
      {"negative sequence", with([](json::Value& d) { d["sequence"] = -7; })},
      {"platform entry with an extra key", with([](json::Value& d) { d["platforms"]["linux-x86_64-deb"]["x"] = 1; })},
      {"size as text", with([](json::Value& d) { d["platforms"]["linux-x86_64-deb"]["size"] = "1234"; })},
      {"text after the value", good + " {}"},
      {"not JSON", "{"},
  };
  for (const auto& [name, text] : refused)
    EXPECT_EQ(error_of(us::read_signed_channel(bytes(text))), "invalid signed channel") << name;

  // JSON white space before and after the document is accepted, in contrast to the second value in
  // the table above.
  auto read = us::read_signed_channel(bytes(" \r\n\t" + good + "\n "));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->sequence, 7u);
  EXPECT_EQ(read->platforms.size(), 2u);

  // 18446744073709551615 does not fit a signed 64-bit integer and a double cannot hold it exactly,
  // so getting it back unchanged shows that the number is read as an unsigned integer.
  auto max = us::read_signed_channel(bytes(with([](json::Value& d) { d["sequence"] = UINT64_MAX; })));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->sequence, UINT64_MAX);

  // A platform id given twice keeps the later entry.
  json::Value without = channel_doc();
  // The platforms are written by hand because a JSON object in memory cannot hold an id twice.
  // pop_back removes the closing brace of the document, and the "}}" at the end closes the
  // platforms and then the document.
  without.erase("platforms");
  std::string twice = json::dump_compact(without);
  twice.pop_back();
  twice += ",\"platforms\":{\"linux-x86_64-deb\":" + json::dump_compact(platform(us::LINUX_PLATFORM)) +
           ",\"windows-x86_64-nsis\":" + json::dump_compact(platform(us::WINDOWS_PLATFORM)) +
           ",\"linux-x86_64-deb\":" + json::dump_compact(platform(us::LINUX_PLATFORM, "9.9.9")) + "}}";
  auto kept = us::read_signed_channel(bytes(twice));
  ASSERT_TRUE(kept) << kept.error();
  // The later entry, for 9.9.9, has replaced the one for 1.2.0. A repeated key of the document
  // itself is refused above.
  EXPECT_EQ(kept->platforms.at("linux-x86_64-deb").file, "Zelk_9.9.9_amd64.deb");

  // The array form in place of objects.
  json::Value linux_entry = json::Value::array();
  // In the array form a value is known by its place, so these keys must stand in the order in
  // which the reader expects the fields.
  for (auto key : {"installer", "file", "url", "size", "sha256", "updater_signature"})
    linux_entry.push_back(platform(us::LINUX_PLATFORM)[key]);
  json::Value array = json::Value::array();
  for (auto key : {"schema", "channel", "sequence", "issued_at", "expires_at", "version", "release_sha256"})
    array.push_back(channel_doc()[key]);
  // The platforms are the eighth and last element. They stay an object keyed by id, and one entry
  // is an array while the other is an object: the two forms can be mixed.
  array.push_back(json::Value{{"linux-x86_64-deb", linux_entry},
                              {"windows-x86_64-nsis", platform(us::WINDOWS_PLATFORM)}});
  auto from_array = us::read_signed_channel(bytes(json::dump_compact(array)));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->platforms.at("linux-x86_64-deb"), linux_platform());
}

TEST(UpdateRecords, ChannelIdentity) {
  const auto good = us::read_signed_channel(bytes(json::dump_compact(channel_doc()))).value();
  EXPECT_TRUE(us::check_channel_identity(good, "stable"));
  struct Case {
    const char* name;
    std::function<void(us::SignedChannel&)> edit;
    // The channel that was asked for. The default fits the document, and one row overrides it.
    std::string channel = "stable";
  };
  // The beta row leaves the document alone, since the fault lies in the channel it was asked for.
  const std::vector<Case> cases = {
      {"schema", [](auto& c) { c.schema = "zelk-desktop-signed-channel/v2"; }},
      {"fetched as beta", [](auto&) {}, "beta"},
      {"sequence 0", [](auto& c) { c.sequence = 0; }},
      {"upper-case digest", [](auto& c) { c.release_sha256 = std::string(64, 'B'); }},
      {"short digest", [](auto& c) { c.release_sha256 = std::string(63, 'b'); }},
      {"one platform", [](auto& c) { c.platforms.erase("windows-x86_64-nsis"); }},
      {"a third platform", [](auto& c) { c.platforms["macos-aarch64"] = c.platforms.at("linux-x86_64-deb"); }},
      {"another platform in place of windows",
       [](auto& c) {
         // Copied before the old key is erased, because at() needs it. The document still has two
         // platforms, so it is refused for the name and not for the count.
         c.platforms["windows-x86_64"] = c.platforms.at("windows-x86_64-nsis");
         c.platforms.erase("windows-x86_64-nsis");
       }},
  };
  for (const auto& c : cases) {
    // A copy for each row, so that the edits do not pile up.
    auto doc = good;
    c.edit(doc);
    EXPECT_EQ(error_of(us::check_channel_identity(doc, c.channel)), "signed channel has an invalid identity") << c.name;
  }
}

TEST(UpdateRecords, TimestampsAndCurrency) {
  const std::int64_t day = us::parse_timestamp("2026-03-04T00:00:00Z").value();
  // Milliseconds since 1970: 20,516 days of 86,400,000 ms.
  EXPECT_EQ(day, 1'772'582'400'000);
  struct Case {
    const char* text;
    std::int64_t expected;
  };
  // An offset is taken away to reach UTC: 01:00 at +01:00 and 23:00 of the day before at -01:00
  // are both midnight. Digits past the millisecond are dropped, so .9999 s gives 999 ms. Before
  // 1970, 23:59:59.5 is one second back and half a second forward, -500.
  const std::vector<Case> read = {
      {"2026-03-04T00:00:00.9999Z", day + 999},  // cut, not rounded
      {"2026-03-04T01:00:00+01:00", day},
      {"2026-03-03T23:00:00-01:00", day},
      {"2026-03-04 00:00:00z", day},  // any one separator, either case of Z
      {"1969-12-31T23:59:59.5Z", -500},
      {"1969-12-31T23:59:59.4999999Z", -500},  // toward zero: -500.0000001 ms reads as -500
      {"1970-01-01T00:00:00.001Z", 1},
  };
  // INT64_MIN stands in for a refusal and is not among the expected values, so a refused text
  // cannot pass by chance.
  for (const auto& c : read) EXPECT_EQ(us::parse_timestamp(c.text).value_or(INT64_MIN), c.expected) << c.text;
  // In order: empty, no time, no zone, a day that February does not have, a point without digits,
  // hour 24, and a letter in the year.
  for (const char* bad : {"", "2026-03-04", "2026-03-04T00:00:00", "2026-02-30T00:00:00Z", "2026-03-04T00:00:00.Z",
                          "2026-03-04T24:00:00Z", "x026-03-04T00:00:00Z"})
    EXPECT_EQ(error_of(us::parse_timestamp(bad)), "invalid update timestamp") << bad;

  const std::int64_t now = day;
  const std::string not_current = "signed channel is not current";
  // The arguments are the time of issue, the expiry and the present. An issue time may lie up to
  // 600,000 ms, ten minutes, ahead of the local clock, and that limit is included; the next line
  // is one millisecond past it.
  EXPECT_TRUE(us::check_channel_current(now + 600'000, now + 600'001, now));
  EXPECT_EQ(error_of(us::check_channel_current(now + 600'001, now + 700'000, now)), not_current);
  EXPECT_EQ(error_of(us::check_channel_current(now - 10, now, now)), not_current);  // expires this millisecond
  // The expiry is still 10 ms away and the issue time is within the ten minutes, so what refuses
  // this one is that the two are equal.
  EXPECT_EQ(error_of(us::check_channel_current(now - 10, now - 10, now - 20)), not_current);  // expires when issued
  // Ten minutes added to INT64_MAX - 5 would overflow, which is undefined for signed integers.
  // Held at INT64_MAX, the sum still lies past the issue time and the document passes.
  EXPECT_TRUE(us::check_channel_current(INT64_MAX - 1, INT64_MAX, INT64_MAX - 5));  // the sum saturates
}

TEST(UpdateRecords, PlatformEntryRules) {
  const auto good = linux_platform();
  EXPECT_TRUE(us::check_signed_platform(us::LINUX_PLATFORM, good, "1.2.0", kBase));
  struct Case {
    const char* name;
    std::function<void(us::SignedPlatform&)> edit;
    bool passes;
  };
  // Both limits are included: 536,870,912 is 512 times 1024 times 1024, and a signature may have
  // 4096 bytes. The signature is measured here and not decoded, so a run of one letter passes. The
  // URL must match exactly, which is why an added query is refused.
  const std::vector<Case> cases = {
      {"largest size", [](auto& p) { p.size = 536'870'912; }, true},
      {"size past 512 MiB", [](auto& p) { p.size = 536'870'913; }, false},
      {"size 0", [](auto& p) { p.size = 0; }, false},
      {"signature of 4096 bytes", [](auto& p) { p.updater_signature = std::string(4096, 's'); }, true},
      {"signature of 4097 bytes", [](auto& p) { p.updater_signature = std::string(4097, 's'); }, false},
      {"empty signature", [](auto& p) { p.updater_signature.clear(); }, false},
      {"upper-case digest", [](auto& p) { p.sha256 = std::string(64, 'A'); }, false},
      {"installer kind of the other platform", [](auto& p) { p.installer = "nsis"; }, false},
      {"file of another version", [](auto& p) { p.file = "Zelk_1.2.1_amd64.deb"; }, false},
      {"url with a query", [](auto& p) { p.url += "?x=1"; }, false},
      {"url on another host",
       [](auto& p) { p.url = "https://evil.test/zelk-releases/desktop/1.2.0/Zelk_1.2.0_amd64.deb"; }, false},
  };
  for (const auto& c : cases) {
    auto p = good;
    c.edit(p);
    EXPECT_EQ(error_of(us::check_signed_platform(us::LINUX_PLATFORM, p, "1.2.0", kBase)),
              c.passes ? "ok" : "signed channel artifact identity is invalid")
        << c.name;
  }
  // The pre-release part of the version is kept whole, and the Windows name ends differently from
  // the Linux one.
  EXPECT_EQ(us::installer_file_name(us::WINDOWS_PLATFORM, "1.2.0-rc.1"), "Zelk_1.2.0-rc.1_x64-setup.exe");
}

TEST(UpdateRecords, ChecksumList) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // A line is 64 lower-case hex digits, two spaces and a name. The first line ends in CR LF, and
  // the CR must not become part of the name, or the lookup of "release.json" below would fail.
  auto sums = us::parse_release_checksums(bytes(a + "  release.json\r\n" + b + "  Zelk_1.2.0_amd64.deb\n"));
  ASSERT_TRUE(sums) << sums.error();
  EXPECT_EQ(sums->size(), 2u);
  EXPECT_EQ(sums->at("release.json"), a);

  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // One line feed at the end closes the last line, but a second one makes an empty line, which is
  // refused. 131,073 is 128 times 1024 plus one; that text is no valid line either, so the limit
  // is tested before the lines are read. \xc3 starts a two-byte character that the line feed cuts
  // off.
  const std::vector<Case> cases = {
      {"empty line in the middle", a + "  x\n\n" + b + "  y\n", "invalid release checksum line"},
      {"space in the name", a + "  two words\n", "invalid release checksum line"},
      {"binary marker", a + " *release.json\n", "invalid release checksum line"},
      {"single space", a + " release.json\n", "invalid release checksum line"},
      {"name of 161 characters", a + "  " + std::string(161, 'n') + "\n", "invalid release checksum line"},
      {"upper-case digest", std::string(64, 'A') + "  x\n", "invalid release checksum line"},
      {"the same name twice", a + "  x\n" + b + "  x\n", "invalid release checksum line"},
      {"a trailing blank line", a + "  x\n\n", "invalid release checksum line"},
      {"empty file", "", "empty release checksums"},
      {"not UTF-8", a + "  \xc3\n", "invalid release checksums"},
      {"over 128 KiB", std::string(131'073, 'a'), "release checksums exceed limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(us::parse_release_checksums(bytes(c.text))), c.expected) << c.name;
  // The longest name that passes, one character shorter than the refused one; the line feed at the
  // end may be missing.
  EXPECT_TRUE(us::parse_release_checksums(bytes(a + "  " + std::string(160, 'n'))));
}

TEST(UpdateRecords, ReleaseIdentityAndUpdaterSignatureFile) {
  const std::string release = R"({"schema":"zelk-desktop-release/v1"})";
  const std::string digest = us::sha256_hex(bytes(release));
  auto platform = linux_platform();
  platform.updater_signature = "dW50cnVzdGVk";
  const std::string sig_file = platform.updater_signature + "\n";
  // The digest for the ".sig" file is taken over the file's bytes with the line feed, while the
  // signature in the channel has none.
  us::ReleaseChecksums sums{{"release.json", digest},
                            {platform.file, platform.sha256},
                            {platform.file + ".sig", us::sha256_hex(bytes(sig_file))}};

  const std::string differs = "immutable release identity differs from signed channel";
  // Three values must agree: the digest of the bytes, the "release.json" line of the list and the
  // digest from the channel. The cases below break the bytes, then the line, then remove the line.
  EXPECT_TRUE(us::check_release_identity(bytes(release), sums, digest));
  EXPECT_EQ(error_of(us::check_release_identity(bytes(release + " "), sums, digest)), differs);
  auto other_line = sums;
  other_line["release.json"] = std::string(64, 'c');
  EXPECT_EQ(error_of(us::check_release_identity(bytes(release), other_line, digest)), differs);
  auto no_line = sums;
  no_line.erase("release.json");
  EXPECT_EQ(error_of(us::check_release_identity(bytes(release), no_line, digest)), differs);

  const std::string mismatch = "installer or updater signature differs from signed checksums";
  // A final line feed is white space; a leading space is not.
  EXPECT_TRUE(us::check_updater_signature_file(bytes(sig_file), sums, platform));
  auto leading = sums;
  // The list is given the digest of the changed file, so the digest matches and the leading space
  // itself is what gets refused.
  leading[platform.file + ".sig"] = us::sha256_hex(bytes(" " + sig_file));
  EXPECT_EQ(error_of(us::check_updater_signature_file(bytes(" " + sig_file), leading, platform)), mismatch);
  EXPECT_EQ(error_of(us::check_updater_signature_file(bytes(sig_file + "x"), sums, platform)), mismatch);
  auto no_installer = sums;
  no_installer.erase(platform.file);
  EXPECT_EQ(error_of(us::check_updater_signature_file(bytes(sig_file), no_installer, platform)), mismatch);
  auto other_installer = sums;
  other_installer[platform.file] = std::string(64, 'f');
  EXPECT_EQ(error_of(us::check_updater_signature_file(bytes(sig_file), other_installer, platform)), mismatch);
  const std::string not_utf8 = "\xff\xfe";
  auto binary = sums;
  // The digest is made to match again, so the check gets past it to the text, which is not UTF-8
  // and has its own message.
  binary[platform.file + ".sig"] = us::sha256_hex(bytes(not_utf8));
  EXPECT_EQ(error_of(us::check_updater_signature_file(bytes(not_utf8), binary, platform)), "invalid updater signature");
}

TEST(UpdateRecords, ReleaseMetadataAgreesWithTheChannel) {
  const auto platform = linux_platform();
  // Builds a release document that agrees with the Linux entry and applies one edit. The "extra"
  // key is there in all of them and is accepted, unlike an extra key in the channel document.
  auto release = [&](auto edit) {
    json::Value entry{{"os", "linux"},          {"arch", "x86_64"},           {"installer", "deb"},
                      {"file", platform.file},  {"size", platform.size},      {"sha256", platform.sha256},
                      {"url", platform.url},    {"signature_file", platform.file + ".sig"}};
    json::Value doc{{"schema", "zelk-desktop-release/v1"},
                    {"product", "Zelk"},
                    {"version", "1.2.0"},
                    {"notes", "Faster start."},
                    {"extra", true},
                    {"files", json::Value{{"linux-x86_64-deb", entry}}}};
    edit(doc);
    return json::dump_compact(doc);
  };
  auto check = [&](const std::string& text) {
    return us::check_release_metadata(bytes(text), "1.2.0", us::LINUX_PLATFORM, platform);
  };
  // "?" stands for a refusal, so that it cannot be mistaken for notes, in particular for the empty
  // notes that the next line accepts.
  EXPECT_EQ(check(release([](auto&) {})).value_or("?"), "Faster start.");
  EXPECT_EQ(check(release([](auto& d) { d["notes"] = ""; })).value_or("?"), "");

  const std::string disagrees = "signed release metadata disagrees with channel";
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::string expected;
  };
  // 1234.0 has the right value but is written with a fraction, and that counts as a disagreement.
  // Notes have a message of their own: they may be empty, but not null or missing.
  const std::vector<Case> cases = {
      {"size written as 12.0", [](auto& d) { d["files"]["linux-x86_64-deb"]["size"] = 1234.0; }, disagrees},
      {"size as text", [](auto& d) { d["files"]["linux-x86_64-deb"]["size"] = "1234"; }, disagrees},
      {"other version", [](auto& d) { d["version"] = "1.2.1"; }, disagrees},
      {"other product", [](auto& d) { d["product"] = "zelk"; }, disagrees},
      {"other os", [](auto& d) { d["files"]["linux-x86_64-deb"]["os"] = "windows"; }, disagrees},
      {"no entry for this platform", [](auto& d) { d["files"].erase("linux-x86_64-deb"); }, disagrees},
      {"files not an object", [](auto& d) { d["files"] = json::Value::array(); }, disagrees},
      {"signature file of another name",
       [](auto& d) { d["files"]["linux-x86_64-deb"]["signature_file"] = "x.sig"; }, disagrees},
      {"notes null", [](auto& d) { d["notes"] = nullptr; }, "invalid signed release notes"},
      {"notes missing", [](auto& d) { d.erase("notes"); }, "invalid signed release notes"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(check(release(c.edit))), c.expected) << c.name;
  EXPECT_EQ(error_of(check("{\"schema\": ")), "invalid release metadata");
  EXPECT_EQ(error_of(check("[] []")), "invalid release metadata");
  // General JSON: a repeated key counts with its last value.
  std::string repeated = release([](auto&) {});
  // Put in front of the real version. If the first value counted, 0.0.1 would disagree with the
  // channel and the check would fail.
  repeated.insert(1, "\"version\":\"0.0.1\",");
  EXPECT_EQ(check(repeated).value_or("?"), "Faster start.");
}

}  // namespace
