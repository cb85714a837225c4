/*
 * Reads manifest and handshake records from JSON text and checks the values, the text written back
 * and the inputs that must be refused. Both halves start from one good record held as a constant
 * and derive their variants by replacing a piece of its text, so a refusal can be put down to that
 * one change. Reading is strict about unknown, missing and repeated keys, number ranges and letter
 * case, but accepts an object or a positional array for a record. Serialising gives sorted keys,
 * so manifests that differ in layout alone compare equal.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/records/handshake.hpp"
#include "core/records/manifest.hpp"
#include "zelk/common/json_write.hpp"

using namespace zelk::bridge;
using namespace zelk::bridge::manifest;
namespace json = zelk::common::json;

namespace {

// The entries differ on purpose: cli has a mode, daemon leaves it out and the resource gives null.
// The daemon size is 2^64 - 1, the largest value an unsigned 64-bit field holds. Several cases
// below match this text by its exact spaces and line breaks, so a change of layout here breaks
// them.
const std::string kManifest = R"({
  "schema": "zelk-runtime-manifest/v1",
  "app_version": "1.2.3",
  "target": "linux-x64",
  "source": {"git_commit": "abc", "sdk_commit": "def"},
  "protocol": "zelk-runtime/v1",
  "auth_protocol": "zelk-native-auth/v1",
  "cli": {"path": "bin/zelk", "size": 10, "sha256": "11", "mode": 493},
  "daemon": {"path": "bin/zelkd", "size": 18446744073709551615, "sha256": "22"},
  "resources": [{"path": "lib/a.js", "size": 0, "sha256": "33", "mode": null}],
  "engine_ticket": "zelk-launch/v1"
}
)";

// Changes the first occurrence only. If the piece is not found, the expectation names it and the
// replace call then throws std::out_of_range, so a variant cannot silently equal the good record
// and pass for a tested case.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

}  // namespace

TEST(ManifestRecords, ReadsAndSerialisesCanonically) {
  auto m = read_manifest(kManifest);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->target, Target::linux_x64);
  // 493 is octal 0755; JSON has no octal numbers, so the mode travels in decimal.
  EXPECT_EQ(m->cli.mode, 493);
  // A mode left out and a mode given as null, as in the resource below, both read as an empty
  // optional.
  EXPECT_FALSE(m->daemon.mode);
  EXPECT_EQ(m->daemon.size, 18446744073709551615ull);
  EXPECT_FALSE(m->resources.at(0).mode);

  // Keys come out sorted at each level and without white space, and an empty mode is written as
  // null even where the input had no such key.
  EXPECT_EQ(json::dump_compact(m->serialize()),
            R"({"app_version":"1.2.3","auth_protocol":"zelk-native-auth/v1",)"
            R"("cli":{"mode":493,"path":"bin/zelk","sha256":"11","size":10},)"
            R"("daemon":{"mode":null,"path":"bin/zelkd","sha256":"22","size":18446744073709551615},)"
            R"("engine_ticket":"zelk-launch/v1","protocol":"zelk-runtime/v1",)"
            R"("resources":[{"mode":null,"path":"lib/a.js","sha256":"33","size":0}],)"
            R"("schema":"zelk-runtime-manifest/v1","source":{"git_commit":"abc","sdk_commit":"def"},)"
            R"("target":"linux-x64"})");

  // Another key order, other white space and the tagged form of the target give the same value.
  auto other = read_manifest(
      R"({"engine_ticket":"zelk-launch/v1","resources":[["lib/a.js",0,"33",null]],)"
      R"("daemon":{"sha256":"22","size":18446744073709551615,"path":"bin/zelkd","mode":null},)"
      R"("cli":{"mode":493,"sha256":"11","size":10,"path":"bin/zelk"},"auth_protocol":"zelk-native-auth/v1",)"
      R"("protocol":"zelk-runtime/v1","source":{"sdk_commit":"def","git_commit":"abc"},)"
      R"("target":{"linux-x64":null},"app_version":"1.2.3","schema":"zelk-runtime-manifest/v1"})");
  ASSERT_TRUE(other) << other.error().text();
  // The resource was given here as an array of path, size, digest and mode, so this also shows
  // that the form of an entry leaves no trace in the value.
  EXPECT_EQ(other->serialize(), m->serialize());
  EXPECT_EQ(*other, *m);

  // The list may be empty, but the key has to be there.
  auto empty = read_manifest(replace(kManifest, R"([{"path": "lib/a.js", "size": 0, "sha256": "33", "mode": null}])", "[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->resources.empty());
  auto windows = read_manifest(replace(kManifest, "linux-x64", "windows-x64"));
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->target, Target::windows_x64);
}

TEST(ManifestRecords, Refusals) {
  // The first three add an unknown key at the top, in source and in a file entry; then come a
  // repeated cli and a missing engine_ticket. The size 18446744073709551616 is 2^64, one more than
  // the field holds, and the mode 65536 is likewise one past 16 bits. A mode of 420.0 is refused
  // although it is a whole number, because it is written as a fraction.
  const std::string refused[] = {
      replace(kManifest, "\"schema\"", "\"extra\": 1, \"schema\""),
      replace(kManifest, "\"sdk_commit\": \"def\"", "\"sdk_commit\": \"def\", \"extra\": 1"),
      replace(kManifest, "\"mode\": 493", "\"mode\": 493, \"extra\": 1"),
      replace(kManifest, "\"cli\"", "\"cli\": {\"path\": \"x\", \"size\": 1, \"sha256\": \"1\"}, \"cli\""),
      replace(kManifest, ",\n  \"engine_ticket\": \"zelk-launch/v1\"", ""),
      replace(kManifest, "\"size\": 10", "\"size\": -1"),
      replace(kManifest, "\"size\": 10", "\"size\": 1.5"),
      replace(kManifest, "\"size\": 10", "\"size\": 18446744073709551616"),
      replace(kManifest, "493", "65536"),
      replace(kManifest, "493", "-1"),
      replace(kManifest, "493", "420.0"),
      replace(kManifest, "493", "\"0644\""),
      replace(kManifest, "linux-x64", "Linux-x64"),
      replace(kManifest, "linux-x64", "linux-x86"),
      replace(kManifest, R"({"path": "lib/a.js", "size": 0, "sha256": "33", "mode": null})", R"(["lib/a.js",0,"33"])"),
      replace(kManifest, "\"resources\": [", "\"resources\": {") ,
  };
  for (const auto& text : refused) EXPECT_FALSE(read_manifest(text)) << text;
  // The same array with a fourth value reads, so the three-value form above was refused for its
  // length and not for being an array.
  auto four = read_manifest(replace(kManifest, R"({"path": "lib/a.js", "size": 0, "sha256": "33", "mode": null})",
                                    R"(["lib/a.js",0,"33",null])"));
  ASSERT_TRUE(four);
  EXPECT_FALSE(four->resources.at(0).mode);
  // The largest 16-bit mode, the partner of the refused 65536.
  EXPECT_TRUE(read_manifest(replace(kManifest, "493", "65535")));
}

namespace {

// Keys stand in the order write_handshake uses, and the capabilities are deliberately unsorted to
// show that their order is kept.
const std::string kHandshake =
    R"({"protocol":"zelk-runtime/v1","nonce":"n","install_id":"i","generation":"g","app_version":"1.2.3",)"
    R"("target":"linux-x64","pid":42,"home":"/h","daemon_sha256":"d","auth_protocol":"zelk-native-auth/v1",)"
    R"("engine_ticket":"zelk-launch/v1","capabilities":["b","a"],"lifecycle":"desktop"})";

}  // namespace

// Two written forms are checked: write_handshake must give back the input byte for byte, while
// serialize sorts the keys. Neither reorders the capabilities.
TEST(HandshakeRecord, ReadsWritesAndSerialises) {
  auto h = read_handshake(kHandshake);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(write_handshake(*h), kHandshake);
  EXPECT_EQ(json::dump_compact(h->serialize()),
            R"({"app_version":"1.2.3","auth_protocol":"zelk-native-auth/v1","capabilities":["b","a"],)"
            R"("daemon_sha256":"d","engine_ticket":"zelk-launch/v1","generation":"g","home":"/h",)"
            R"("install_id":"i","lifecycle":"desktop","nonce":"n","pid":42,"protocol":"zelk-runtime/v1",)"
            R"("target":"linux-x64"})");
  // White space may follow the record, but a second JSON value may not.
  EXPECT_TRUE(read_handshake(kHandshake + "\n"));
  EXPECT_FALSE(read_handshake(kHandshake + "{}"));

  auto array = read_handshake(
      R"(["zelk-runtime/v1","n","i","g","1.2.3","linux-x64",42,"/h","d","zelk-native-auth/v1","zelk-launch/v1",[],"manual"])");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(array->lifecycle, Lifecycle::manual);
  EXPECT_TRUE(array->capabilities.empty());
  // An array must hold exactly thirteen values: this one stops before the lifecycle and the next
  // has one too many.
  EXPECT_FALSE(read_handshake(
      R"(["zelk-runtime/v1","n","i","g","1.2.3","linux-x64",42,"/h","d","zelk-native-auth/v1","zelk-launch/v1",[]])"));
  EXPECT_FALSE(read_handshake(
      R"(["zelk-runtime/v1","n","i","g","1.2.3","linux-x64",42,"/h","d","zelk-native-auth/v1","zelk-launch/v1",[],"manual",1])"));
}

TEST(HandshakeRecord, FieldRules) {
  auto with = [](const std::string& from, const std::string& to) { return replace(kHandshake, from, to); };
  // The process id is an unsigned 32-bit number: 4294967295 is 2^32 - 1 and reads, 4294967296 does
  // not. Zero is accepted by the reader.
  for (const char* pid : {"0", "4294967295"}) EXPECT_TRUE(read_handshake(with("\"pid\":42", std::string("\"pid\":") + pid)));
  for (const char* pid : {"4294967296", "-1", "1.0", "\"42\""})
    EXPECT_FALSE(read_handshake(with("\"pid\":42", std::string("\"pid\":") + pid))) << pid;
  for (const char* l : {"\"manual\"", "\"persistent\""}) EXPECT_TRUE(read_handshake(with("\"desktop\"", l)));
  // In order: a missing key, an unknown key, a repeated key, capabilities that are no list, a list
  // with a number in it, and a lifecycle in the wrong case.
  const std::string refused[] = {
      with(R"(,"lifecycle":"desktop")", ""),
      with(R"("lifecycle":"desktop")", R"("lifecycle":"desktop","schema":"x")"),
      with(R"("nonce":"n",)", R"("nonce":"n","nonce":"n",)"),
      with(R"(["b","a"])", R"("b")"),
      with(R"(["b","a"])", R"(["b",1])"),
      with("\"desktop\"", "\"Desktop\""),
  };
  for (const auto& text : refused) EXPECT_FALSE(read_handshake(text)) << text;
}
