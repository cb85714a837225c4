/*
 * Checks which signed desktop releases the verifier accepts and which failure it reports for the
 * others. A release is three texts: a JSON record, a checksum list naming the digests, and a
 * signature over that list. The fixture first builds and verifies a runtime payload, then derives
 * a matching release from its manifest, since a release is judged against the runtime it belongs
 * to. Tests of record and list rules sign their edited text again, so that the rule under test
 * decides the result and not a stale signature. The expected codes show the order of the checks:
 * sizes, signature, checksum list, record.
 */
#include "core/desktop_release/signed_release.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/installed_files/installed_payload.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/payload_fixture.hpp"
#include "fixtures/release_fixture.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::desktop_release {
namespace {

namespace fx = zelk::test::fixtures;
using common::byte_view;
using common::json::Value;
using F = DesktopReleaseFailure;

// The release plan takes this program as the desktop shell. GeneratedReleaseVerifies hashes the
// same file to check the shell digest the release reports.
const std::filesystem::path kShell = ZELK_PAYLOAD_PROBE;

// Changes the first match only. A missing `from` fails the test, because the case would otherwise
// run on unedited text and prove nothing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class SignedReleaseTest : public ::testing::Test {
 protected:
  // The order matters: the plan is derived from the payload's manifest and the release is built
  // from the plan. If the manifest does not verify, the fatal assertion ends SetUp and googletest
  // skips the test body, so `runtime_` is never dereferenced while empty.
  void SetUp() override {
    payload_ = fx::build_payload(dir_ / "payload");
    auto verified = manifest::verify(byte_view(payload_.manifest_bytes), byte_view(payload_.signature));
    ASSERT_TRUE(verified.has_value());
    runtime_.emplace(std::move(*verified));
    plan_ = fx::release_plan_for(payload_.manifest, kShell);
    release_ = fx::build_desktop_release(dir_ / "release", plan_);
  }

  std::expected<VerifiedDesktopRelease, F> check(const fx::DesktopRelease& r) const {
    return verify(byte_view(r.release), byte_view(r.sums), byte_view(r.signature), *runtime_);
  }
  // A release whose record text is `text`, listed and signed correctly.
  fx::DesktopRelease with_record_text(std::string text) {
    // The list is computed before `text` is moved into sign_release, so its release.json digest
    // matches the edited record.
    std::string sums = fx::checksum_list(text, plan_);
    return fx::sign_release(dir_ / "edited", std::move(text), std::move(sums), "zelk-desktop 2.4.1");
  }
  // Keeps the good record and signs the given list as it stands, so a malformed list gets past the
  // signature check and is refused for its own content.
  fx::DesktopRelease with_sums(std::string sums) {
    return fx::sign_release(dir_ / "edited", release_.release, std::move(sums), "zelk-desktop 2.4.1");
  }

  fx::FixtureDir dir_{"signed-release"};
  fx::Payload payload_;
  // Empty until SetUp has a verified manifest to put in it; check() dereferences it without
  // testing.
  std::optional<manifest::VerifiedManifest> runtime_;
  fx::ReleasePlan plan_;
  fx::DesktopRelease release_;
};

// The baseline for the other tests: the unedited release must pass, or a refusal elsewhere would
// say nothing about the edit made there.
TEST_F(SignedReleaseTest, GeneratedReleaseVerifies) {
  auto verified = check(release_);
  ASSERT_TRUE(verified.has_value()) << static_cast<int>(verified.error());
  EXPECT_EQ(verified->version(), "2.4.1");
  EXPECT_EQ(verified->git_commit(), payload_.manifest.source.git_commit);
  EXPECT_EQ(verified->sdk_commit(), payload_.manifest.source.sdk_commit);
  EXPECT_EQ(verified->shell_sha256(), fx::file_sha256(kShell));
  EXPECT_EQ(verified->release(), release_.release);
  EXPECT_EQ(verified->sums(), release_.sums);
  EXPECT_EQ(verified->signature(), release_.signature);

  // The same against the installed payload the runtime verified.
  auto installed = installed_files::verify_daemon_launch(payload_.root.string());
  ASSERT_TRUE(installed) << installed.error().debug();
  EXPECT_TRUE(verify(byte_view(release_.release), byte_view(release_.sums),
                     byte_view(release_.signature), *installed));
}

TEST_F(SignedReleaseTest, RecordRules) {
  using Edit = std::function<void(Value&)>;
  const std::string target = "linux-x86_64-deb";
  // Returns a reference into the record passed in, so the cases change the package's entry in
  // place.
  const auto file = [&](Value& r) -> Value& { return r["files"][target]; };
  // Each row holds a name, an edit and whether the result is still accepted. Unknown members are
  // tolerated at the top level, in `git` and as further targets under `files`, but the package's
  // own entry and its `integrity` entry must have exactly the expected members. A size must be an
  // integer from 1 to 536870912, which is 512 * 1024 * 1024: that value passes and 536870913 is
  // refused. The digest of 64 'a' characters is well formed and fails only because the checksum
  // list gives another one.
  const std::vector<std::tuple<const char*, Edit, bool>> cases = {
      {"extra top-level member", [](Value& r) { r["notes"] = "x"; }, true},
      {"extra git member", [](Value& r) { r["git"]["branch"] = "main"; }, true},
      {"another files target", [](Value& r) { r["files"]["windows-x86_64-msi"] = Value::object(); }, true},
      {"size at its bound", [&](Value& r) { file(r)["size"] = 536870912; }, true},
      {"schema", [](Value& r) { r["schema"] = "zelk-desktop-release/v2"; }, false},
      {"product", [](Value& r) { r["product"] = "zelk"; }, false},
      {"version", [](Value& r) { r["version"] = "2.4.10"; }, false},
      {"version missing", [](Value& r) { r.erase("version"); }, false},
      {"git commit", [](Value& r) { r["git"]["commit"] = std::string(40, 'f'); }, false},
      {"sdk commit", [](Value& r) { r["git"]["sdk_commit"] = std::string(40, 'f'); }, false},
      {"git not an object", [](Value& r) { r["git"] = "x"; }, false},
      {"sums name", [](Value& r) { r["signature"]["sums"] = "SHA512SUMS.txt"; }, false},
      {"minisig name", [](Value& r) { r["signature"]["minisig"] = "x"; }, false},
      {"public key file", [](Value& r) { r["signature"]["public_key_file"] = "key.pub"; }, false},
      {"ninth files member", [&](Value& r) { file(r)["notes"] = "x"; }, false},
      {"files member missing", [&](Value& r) { file(r).erase("url"); }, false},
      {"os", [&](Value& r) { file(r)["os"] = "Linux"; }, false},
      {"arch", [&](Value& r) { file(r)["arch"] = "aarch64"; }, false},
      {"installer", [&](Value& r) { file(r)["installer"] = "rpm"; }, false},
      {"file name", [&](Value& r) { file(r)["file"] = "Zelk_2.4.1_arm64.deb"; }, false},
      {"signature file", [&](Value& r) { file(r)["signature_file"] = "Zelk_2.4.1_amd64.deb.minisig"; }, false},
      {"url host", [&](Value& r) { file(r)["url"] = "https://elsewhere.test/zelk-releases/desktop/2.4.1/Zelk_2.4.1_amd64.deb"; }, false},
      {"size 0", [&](Value& r) { file(r)["size"] = 0; }, false},
      {"size negative", [&](Value& r) { file(r)["size"] = -1; }, false},
      {"size as a fraction", [&](Value& r) { file(r)["size"] = 1.0; }, false},
      {"size above 512 MiB", [&](Value& r) { file(r)["size"] = 536870913; }, false},
      {"size as text", [&](Value& r) { file(r)["size"] = "73400320"; }, false},
      {"package digest upper-case", [&](Value& r) { file(r)["sha256"] = std::string(64, 'D'); }, false},
      {"package digest not the listed one", [&](Value& r) { file(r)["sha256"] = std::string(64, 'a'); }, false},
      {"integrity extra member", [&](Value& r) { r["integrity"][target]["cli_sha256"] = std::string(64, 'a'); }, false},
      {"integrity member missing", [&](Value& r) { r["integrity"][target].erase("bundle_sha256"); }, false},
      {"shell digest short", [&](Value& r) { r["integrity"][target]["shell_sha256"] = std::string(63, 'a'); }, false},
      {"shell digest upper-case", [&](Value& r) { r["integrity"][target]["shell_sha256"] = std::string(64, 'A'); }, false},
      {"no integrity", [](Value& r) { r.erase("integrity"); }, false},
      {"record not an object", [](Value& r) { r = Value::array({1}); }, false},
  };
  for (const auto& [name, edit, accepted] : cases) {
    // A fresh record for each case, so that edits do not add up.
    Value record = fx::release_record(plan_);
    edit(record);
    // Writing the record out and signing it again keeps the list's digest and the signature
    // correct, which leaves the edited member as the only fault.
    auto result = check(with_record_text(common::json::dump_compact(record)));
    EXPECT_EQ(result.has_value(), accepted) << name;
    // error() may be read only when there is no value. An edit wrongly accepted has already failed
    // the expectation above, and the loop goes on to the remaining cases.
    if (!accepted && !result) {
      EXPECT_EQ(result.error(), F::Record) << name;
    }
  }

  const std::string text = release_.release;
  // These faults are made in the text itself instead of in a Value. The literal with \xff is split
  // in two because the "b" that follows is a hex digit and would be read as part of the escape.
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"a repeated key", replaced(text, "\"product\": \"Zelk\"", "\"product\": \"Zelk\", \"product\": \"Zelk\"")},
      {"not JSON", text.substr(0, text.size() / 2)},
      {"a second document", text + "{}"},
      {"not UTF-8", replaced(text, "\"stable\"", "\"st\xff" "ble\"")},
  };
  for (const auto& [name, t] : texts) {
    auto result = check(with_record_text(t));
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), F::Record) << name;
  }
}

TEST_F(SignedReleaseTest, ChecksumListRules) {
  const std::string sums = release_.sums;
  // The exact line the list holds for the record: 64 hex digits, two spaces, the name and a line
  // feed. The cases below remove it or swap its digest.
  const std::string release_line = common::sha256_hex(byte_view(release_.release)) + "  release.json\n";
  // A well-formed digest for added lines, so that such a line can be refused only for its name.
  const std::string digest(64, '7');
  std::string crlf;
  // Puts a carriage return before every line feed; replaced() would change only the first.
  for (char c : sums) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Names are compared without regard to case, so "Release.json" repeats "release.json". Windows
  // device names are refused in either case and with an extension, as in "NUL.txt" and "com7",
  // although the package is for Linux.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"binary marker", replaced(sums, "  release.json", " *release.json")},
      {"one space", replaced(sums, "  release.json", " release.json")},
      {"Windows line ends", crlf},
      {"empty last line", sums + "\n"},
      {"no final line feed", sums.substr(0, sums.size() - 1)},
      {"release.json twice in two cases", sums + digest + "  Release.json\n"},
      {"release.json missing", replaced(sums, release_line, "")},
      {"release.json digest wrong", replaced(sums, release_line, digest + "  release.json\n")},
      {"digest upper-case", sums + std::string(64, 'A') + "  other.txt\n"},
      {"name with a space", sums + digest + "  my file.txt\n"},
      {"name beginning with a full stop", sums + digest + "  .hidden\n"},
      {"name ending with a full stop", sums + digest + "  name.\n"},
      {"two full stops", sums + digest + "  a..b\n"},
      {"device name", sums + digest + "  NUL.txt\n"},
      {"device name in lower case", sums + digest + "  com7\n"},
      {"name too long", sums + digest + "  " + std::string(241, 'a') + "\n"},
      {"path", sums + digest + "  dir/file\n"},
  };
  for (const auto& [name, text] : refused) {
    auto result = check(with_sums(text));
    // Must be fatal, because the next line reads error(), which exists only on a refusal.
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), F::Sums) << name;
  }
  // The reserved names stop at COM9, so a check on the prefix "COM1" alone would wrongly refuse
  // this one. It also shows that a list may name files the record does not mention.
  EXPECT_TRUE(check(with_sums(sums + digest + "  COM10.txt\n"))) << "COM10 is no device";
  // The longest name allowed; the table above refuses 241 characters.
  EXPECT_TRUE(check(with_sums(sums + digest + "  " + std::string(240, 'a') + "\n")));

  // The package's signature file must be listed too.
  auto unlisted = check(with_sums(replaced(sums, plan_.package_signature_sha256 + "  Zelk_2.4.1_amd64.deb.sig\n", "")));
  ASSERT_FALSE(unlisted.has_value());
  // The list is still well formed without that line, so the failure comes from matching the record
  // against it and is Record, not Sums.
  EXPECT_EQ(unlisted.error(), F::Record);
}

TEST_F(SignedReleaseTest, SignatureRules) {
  // Signs the untouched list again with the given key, comment and options, so these are the only
  // things that differ from the good release.
  const auto signed_by = [&](const fx::KeyPair& key, std::string_view comment, fx::SignOptions options = {}) {
    fx::DesktopRelease r = release_;
    r.signature = fx::sign_bytes(key, r.sums, comment, dir_.path(), options);
    return check(r);
  };
  const auto is_signature = [](const auto& result) {
    return !result.has_value() && result.error() == F::Signature;
  };
  // The signed comment must name the record's version exactly; a different version or one more
  // space is enough for a refusal.
  EXPECT_TRUE(is_signature(signed_by(fx::release_test_key(), "zelk-desktop 2.4.2"))) << "other version";
  EXPECT_TRUE(is_signature(signed_by(fx::release_test_key(), "zelk-desktop  2.4.1"))) << "extra space";
  EXPECT_TRUE(is_signature(signed_by(fx::generate_key(dir_.path(), "other"), "zelk-desktop 2.4.1")))
      << "another key";
  // Key and comment are the right ones here, so only the legacy option can cause the refusal.
  fx::SignOptions legacy;
  legacy.legacy = true;
  EXPECT_TRUE(is_signature(signed_by(fx::release_test_key(), "zelk-desktop 2.4.1", legacy))) << "legacy";

  fx::DesktopRelease edited = release_;
  // The added line follows the list rules, so the refusal shows that the signature covers the
  // whole list.
  edited.sums += std::string(64, '7') + "  other.txt\n";
  EXPECT_TRUE(is_signature(check(edited))) << "list changed after signing";
  fx::DesktopRelease relabelled = release_;
  relabelled.signature = replaced(relabelled.signature, "zelk-desktop 2.4.1", "zelk-desktop 2.4.2");
  EXPECT_TRUE(is_signature(check(relabelled))) << "comment edited after signing";
  fx::DesktopRelease crlf = release_;
  // Only the first line feed gets a carriage return; one is enough.
  crlf.signature = replaced(crlf.signature, "\n", "\r\n");
  EXPECT_TRUE(is_signature(check(crlf))) << "carriage return";
}

TEST_F(SignedReleaseTest, BoundsAndTarget) {
  const auto with = [&](std::string release, std::string sums, std::string signature) {
    return verify(byte_view(release), byte_view(sums), byte_view(signature), *runtime_);
  };
  const auto& r = release_;
  EXPECT_EQ(with("", r.sums, r.signature).error(), F::Size);
  EXPECT_EQ(with(r.release, "", r.signature).error(), F::Size);
  EXPECT_EQ(with(r.release, r.sums, "").error(), F::Size);
  // One byte over the limit is refused by size, before the content matters.
  EXPECT_EQ(with(std::string(kMaxReleaseBytes + 1, ' '), r.sums, r.signature).error(), F::Size);
  EXPECT_EQ(with(r.release, std::string(kMaxSumsBytes + 1, ' '), r.signature).error(), F::Size);
  EXPECT_EQ(with(r.release, r.sums, std::string(kMaxSignatureBytes + 1, ' ')).error(), F::Size);
  // At their bounds the inputs reach the later checks.
  EXPECT_EQ(with(std::string(kMaxReleaseBytes, ' '), r.sums, r.signature).error(), F::Sums);

  // A Windows runtime has no desktop release of this kind.
  fx::PayloadPlan windows;
  // The target and both program paths change together. The manifest must still verify, so the
  // refusal below is about the target and not a broken payload.
  windows.target = manifest::Target::windows_x64;
  windows.cli.path = "zelk.exe";
  windows.daemon.path = "zelkd.exe";
  auto payload = fx::build_payload(dir_ / "windows", windows);
  auto runtime = manifest::verify(byte_view(payload.manifest_bytes), byte_view(payload.signature));
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(verify(byte_view(r.release), byte_view(r.sums), byte_view(r.signature), *runtime).error(),
            F::Record);
}

TEST(ReleaseTarget, PackageNamesFollowTheVersion) {
  const auto plan = TargetSpec::for_target("2.4.1");
  EXPECT_EQ(plan.package_file, "Zelk_2.4.1_amd64.deb");
  EXPECT_EQ(plan.target_key, "linux-x86_64-deb");
  // The base has no slash at its end, so whatever is appended to it must begin with one.
  EXPECT_TRUE(release_download_base().ends_with("/zelk-releases"));
  EXPECT_TRUE(release_download_base().starts_with("https://"));
}

}  // namespace
}  // namespace zelk::bridge::desktop_release
