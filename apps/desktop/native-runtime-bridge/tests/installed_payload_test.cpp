/*
 * Builds signed payload trees on disk, changes them or the process that runs from them, and checks
 * how verification answers. A typical case goes from build to one of the verify functions, for a
 * launch, for the current process or for a remote daemon, and some then call assert_current on the
 * verified value after a change. Refusals are mostly matched through Expected and refused_as, so a
 * case can fail on a wrong reason and not only on acceptance. The last two tests call the read,
 * hash and error-mapping helpers directly.
 */
#include "core/installed_files/installed_payload.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/errors/runtime_error.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/payload_fixture.hpp"
#include "fixtures/process.hpp"
#include "support/children.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::bridge::installed_files {
namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
using manifest::Target;

// Path of a built helper program, set by the build. Tests run it where it lies, or copied into a
// tree, to get processes with the same bytes but different image files.
const fs::path kProbe = ZELK_PAYLOAD_PROBE;

// What a refusal must be: a typed refusal with its code and detail, or a fixed message.
struct Expected {
  // When set, refused_as compares code and detail and ignores message; when empty, only kind and
  // message count.
  std::optional<RuntimeErrorCode> code;
  // Compared for equality, so nullopt is no wildcard: a refusal that carries a detail then fails
  // the match.
  std::optional<std::string> detail;
  ErrorKind kind = ErrorKind::PermissionDenied;
  // An empty text means that only the kind is checked. This is a view, so the text passed in must
  // outlive the Expected; the callers here pass literals or a constant.
  std::string_view message;

  static Expected typed(RuntimeErrorCode code, std::optional<std::string> detail = std::nullopt) {
    // The kind is derived from the code, so a typed expectation also pins the mapping done by
    // code_kind.
    return {code, std::move(detail), code_kind(code), {}};
  }
  static Expected fixed(std::string_view message, ErrorKind kind = ErrorKind::PermissionDenied) {
    return {std::nullopt, std::nullopt, kind, message};
  }
};

::testing::AssertionResult refused_as(const IoError& error, const Expected& expected) {
  // The kind is compared first and for both forms of expectation, so a right code under a wrong
  // kind still fails.
  if (error.kind() != expected.kind) {
    return ::testing::AssertionFailure() << "kind of " << error.debug();
  }
  if (expected.code) {
    const RuntimeCheckError* typed = error.check_error();
    // The null test must come first, since an error without a typed refusal gives no code or
    // detail to read.
    if (typed == nullptr || typed->code != *expected.code || typed->detail != expected.detail) {
      return ::testing::AssertionFailure() << "refusal " << error.debug();
    }
  } else if (!expected.message.empty() && !error.is(expected.kind, expected.message)) {
    return ::testing::AssertionFailure() << "message " << error.debug();
  }
  return ::testing::AssertionSuccess();
}

template <class T>
::testing::AssertionResult refused_as(const IoResult<T>& result, const Expected& expected) {
  // An accepted result has no error to look at, so it fails here before result.error() is called.
  if (result) return ::testing::AssertionFailure() << "accepted";
  return refused_as(result.error(), expected);
}

// Both programs become copies of the same probe. Tests that start zelkd or zelk need real
// executables, and the equal bytes let them show that identity depends on the file and not on its
// content.
fx::PayloadPlan probe_plan() {
  fx::PayloadPlan plan;
  plan.daemon.copy_from = kProbe;
  plan.cli.copy_from = kProbe;
  return plan;
}

class InstalledPayloadTest : public ::testing::Test {
 protected:
  fx::Payload build(const fx::PayloadPlan& plan = {}) {
    // The counter gives a new folder per call, payload0, then payload1 and so on, so damage done
    // to one tree can't leak into the next case of the same test.
    return fx::build_payload(dir_ / ("payload" + std::to_string(count_++)), plan);
  }

  // Parent of the trees built in one test. It lies outside any payload root, so other test files
  // can be put here without counting as unlisted entries.
  fx::FixtureDir dir_{"installed-payload"};
  int count_ = 0;
};

TEST_F(InstalledPayloadTest, LaunchCheckOfAGeneratedPayload) {
  const auto payload = build(probe_plan());
  auto verified = verify_daemon_launch(payload.root.string());
  ASSERT_TRUE(verified) << verified.error().debug();
  EXPECT_EQ(verified->version(), "2.4.1");
  EXPECT_EQ(verified->daemon_path(), payload.root.string() + "/zelkd");
  EXPECT_EQ(verified->role_file_path(), verified->daemon_path());
  EXPECT_EQ(verified->role(), PayloadRole::Daemon);
  // A launch check looks at files before any process exists, so there is no process to hold as
  // witness.
  EXPECT_TRUE(verified->witness().is_none());
  EXPECT_EQ(verified->manifest().record(), payload.manifest);
  EXPECT_EQ(verified->manifest_sha256(), fx::file_sha256(payload.manifest_path()));
  // The five are the two programs plus lib/daemon.js and the two .node files. The programs come
  // first in the list.
  ASSERT_EQ(verified->files().size(), 5u);
  EXPECT_EQ(verified->files()[0].path, "zelk");
  EXPECT_EQ(verified->files()[1].path, "zelkd");
  EXPECT_TRUE(verified->assert_current()) << "re-check of an unchanged tree";
}

TEST_F(InstalledPayloadTest, TamperedTreesAreRefused) {
  using Tamper = std::function<void(fx::Payload&)>;
  const auto typed = [](RuntimeErrorCode code, std::optional<std::string> detail = std::nullopt) {
    return Expected::typed(code, std::move(detail));
  };
  // Same code and detail as typed, but the kind is set to PermissionDenied in place of the one
  // code_kind would give.
  const auto tagged = [](RuntimeErrorCode code, std::optional<std::string> detail = std::nullopt) {
    auto e = Expected::typed(code, std::move(detail));
    e.kind = ErrorKind::PermissionDenied;
    return e;
  };
  // Expected for faults in the shape or protection of the tree, such as unlisted entries, group
  // write permission or a second hard link. It carries no path, so the cases can't tell which
  // entry was refused.
  const Expected unprotected = Expected::fixed("unprotected runtime path");
  const Expected unavailable = Expected::fixed(kPayloadUnavailable);
  // Signs the edited manifest again. Without this the case would stop at the signature and never
  // reach the comparison of the listed values with the files.
  const auto resign = [](fx::Payload& p) { p.write_manifest(); };

  const std::vector<std::tuple<const char*, Tamper, Expected>> cases = {
      {"changed byte",
       [](auto& p) { fx::write_file(p.root / "lib/daemon.js", "console.log('daemoN');\n"); },
       typed(RuntimeErrorCode::PayloadTampered, "lib/daemon.js")},
      {"longer file",
       [](auto& p) { fx::write_file(p.root / "lib/daemon.js", "console.log('daemon');\n\n"); },
       typed(RuntimeErrorCode::PayloadTampered, "lib/daemon.js")},
      {"extra file in the root", [](auto& p) { fx::write_file(p.root / "extra", "x"); }, unprotected},
      {"extra file in a folder", [](auto& p) { fx::write_file(p.root / "lib/x.js", "x"); }, unprotected},
      {"extra empty folder", [](auto& p) { fs::create_directory(p.root / "empty"); }, unprotected},
      {"missing file", [](auto& p) { fs::remove(p.root / "lib/daemon.js"); },
       typed(RuntimeErrorCode::PayloadMissing, "lib/daemon.js")},
      {"renamed file",
       [](auto& p) { fs::rename(p.root / "lib/daemon.js", p.root / "lib/daemon2.js"); },
       typed(RuntimeErrorCode::PayloadMissing, "lib/daemon.js")},
      {"missing daemon", [](auto& p) { fs::remove(p.root / "zelkd"); },
       typed(RuntimeErrorCode::PayloadMissing, "zelkd")},
      {"missing manifest", [](auto& p) { fs::remove(p.manifest_path()); },
       typed(RuntimeErrorCode::PayloadMissing, "runtime-manifest.json")},
      {"missing signature", [](auto& p) { fs::remove(p.signature_path()); },
       typed(RuntimeErrorCode::PayloadMissing, "runtime-manifest.json.minisig")},
      {"bits 0700 listed as 0755", [](auto& p) { ::chmod((p.root / "zelkd").c_str(), 0700); },
       typed(RuntimeErrorCode::PayloadTampered, "zelkd")},
      {"group-writable file", [](auto& p) { ::chmod((p.root / "zelkd").c_str(), 0775); }, unprotected},
      {"file replaced by a link",
       [](auto& p) {
         // The real file stays in the tree and the link leads to it, so the content is still
         // reachable and the refusal is about the link itself. The moved file is also an unlisted
         // entry, yet the expected kind is the loop error, so the link must be reported first.
         fs::rename(p.root / "lib/daemon.js", p.root / "daemon.js.real");
         // A relative target is resolved from the folder of the link, so ../ leads from lib back
         // to the root.
         fs::create_symlink("../daemon.js.real", p.root / "lib/daemon.js");
       },
       Expected::fixed("", ErrorKind::FilesystemLoop)},
      {"hard link between listed files",
       [](auto& p) {
         // The old name has to go first, because creating a hard link fails when the destination
         // exists. Afterwards no listed name is missing and none is extra, but two names share one
         // inode.
         fs::remove(p.root / "zelk_runtime_bridge.node");
         fs::create_hard_link(p.root / "better_sqlite3.node", p.root / "zelk_runtime_bridge.node");
       },
       unprotected},
      {"non-canonical manifest",
       [](auto& p) { p.write_manifest(fx::release_test_key(), p.manifest_bytes + "\n"); },
       typed(RuntimeErrorCode::SignatureInvalid)},
      {"wrong trusted comment",
       [](auto& p) {
         // The key is the right one and the manifest is not edited; only the signed comment
         // disagrees, naming 2.4.2 where the manifest says 2.4.1.
         p.write_manifest(fx::release_test_key(), std::nullopt,
                          "zelk-runtime-manifest/v1 2.4.2 linux-x64");
       },
       typed(RuntimeErrorCode::SignatureInvalid)},
      {"signature by another key",
       [](auto& p) { p.write_manifest(fx::generate_key(p.root.parent_path(), "other")); },
       typed(RuntimeErrorCode::SignatureInvalid)},
      {"manifest edited after signing",
       [](auto& p) {
         // Swaps the last byte for a space and keeps the length, while the signature file stays as
         // it was, so it no longer covers these bytes.
         fx::write_file(p.manifest_path(), p.manifest_bytes.substr(0, p.manifest_bytes.size() - 1) + " ");
       },
       typed(RuntimeErrorCode::SignatureInvalid)},
      // A proof file that cannot be read within its bounds keeps the read's own kind.
      {"empty signature file", [](auto& p) { fx::write_file(p.signature_path(), ""); },
       tagged(RuntimeErrorCode::SignatureInvalid)},
      {"oversized manifest",
       [](auto& p) { fx::write_file(p.manifest_path(), std::string(16385, ' ')); },
       tagged(RuntimeErrorCode::PayloadTampered, "runtime-manifest.json")},
      {"listed size differs",
       [&](auto& p) {
         // Entry 1 is lib/daemon.js, as the expected detail shows. The file is left alone and the
         // listed size becomes one byte too large.
         p.manifest.resources[1].size += 1;
         resign(p);
       },
       typed(RuntimeErrorCode::PayloadTampered, "lib/daemon.js")},
      {"listed digest differs",
       [&](auto& p) {
         // 64 hex digits is the proper length for a SHA-256, so the entry is well formed and fails
         // on comparison with the file.
         p.manifest.resources[1].sha256 = std::string(64, '0');
         resign(p);
       },
       typed(RuntimeErrorCode::PayloadTampered, "lib/daemon.js")},
      {"one folder in two letter cases",
       [&](auto& p) {
         // Needs a file system that tells letter case apart; otherwise LIB and lib would be the
         // same folder.
         fs::create_directory(p.root / "LIB");
         ::chmod((p.root / "LIB").c_str(), 0755);
         fx::write_file(p.root / "LIB/other.js", "x");
         // The file must already be written, since its entry is made from it. Upper-case letters
         // sort before lower-case ones in byte order, so the front is the sorted place. The new
         // file is then listed and signed, leaving the clash of LIB with lib as the reason for
         // refusal.
         p.manifest.resources.insert(p.manifest.resources.begin(),
                                     fx::file_ref(p.root, "LIB/other.js"));
         resign(p);
       },
       unavailable},
  };
  for (const auto& [name, tamper, expected] : cases) {
    // A new tree per case keeps the changes apart. The default plan is enough because a launch
    // check starts no program.
    auto payload = build();
    tamper(payload);
    EXPECT_TRUE(refused_as(verify_daemon_launch(payload.root.string()), expected)) << name;
  }

  // With the root itself absent, the detail is the full path of the root and not a name inside the
  // tree.
  const std::string absent = (dir_ / "absent").string();
  EXPECT_TRUE(refused_as(verify_daemon_launch(absent),
                         typed(RuntimeErrorCode::PayloadMissing, absent)));
}

TEST_F(InstalledPayloadTest, WindowsManifestIsRefusedAsTarget) {
  fx::PayloadPlan plan;
  // The program names follow the target, so the tree is consistent in itself and is refused for
  // its target alone.
  plan.target = Target::windows_x64;
  plan.cli.path = "zelk.exe";
  plan.daemon.path = "zelkd.exe";
  auto payload = build(plan);
  EXPECT_TRUE(refused_as(verify_daemon_launch(payload.root.string()),
                         Expected::typed(RuntimeErrorCode::VersionMismatch, "target")));
}

TEST_F(InstalledPayloadTest, ChangesAfterVerificationAreCaughtByTheRecheck) {
  using Change = std::function<void(fx::Payload&)>;
  // Several of these would pass a check of content alone: a touched file keeps its bytes, and the
  // other manifest is properly signed. The re-check must compare with what was seen at
  // verification, not just verify again.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"file replaced by a new one",
       [](auto& p) {
         // Writing aside and renaming puts a different inode under the same path and leaves no
         // extra entry behind.
         fx::write_file(p.root / "lib/.new", "console.log('daemon');\n");
         fs::rename(p.root / "lib/.new", p.root / "lib/daemon.js");
       }},
      {"file rewritten in place", [](auto& p) { fx::write_file(p.root / "zelkd", "#!/bin/false\nthe daemoN\n", 0755); }},
      {"file touched", [](auto& p) { fs::last_write_time(p.root / "zelk", fs::file_time_type::clock::now() + std::chrono::hours(1)); }},
      {"extra file", [](auto& p) { fx::write_file(p.root / "lib/x.js", "x"); }},
      {"file removed", [](auto& p) { fs::remove(p.root / "better_sqlite3.node"); }},
      {"manifest replaced by another signed one",
       [](auto& p) {
         // Moves from 2.4.1 to 2.4.2 and signs again, so the new manifest is valid but is not the
         // one that was verified.
         p.manifest.app_version = "2.4.2";
         p.write_manifest();
       }},
      {"folder renamed", [](auto& p) { fs::rename(p.root / "lib", p.root / "lib2"); }},
  };
  for (const auto& [name, change] : changes) {
    auto payload = build();
    auto verified = verify_daemon_launch(payload.root.string());
    // Has to stop the test on failure, because the lines below use the verified value.
    ASSERT_TRUE(verified) << name << ": " << verified.error().debug();
    change(payload);
    auto again = verified->assert_current();
    EXPECT_FALSE(again) << name;
    if (!again) {
      // The re-check reports one kind for this whole table, removed and renamed entries included;
      // code and detail are left open.
      EXPECT_EQ(again.error().kind(), ErrorKind::PermissionDenied) << name << again.error().debug();
    }
  }
}

TEST_F(InstalledPayloadTest, CurrentProcessWitness) {
  const auto payload = build(probe_plan());
  const std::string root = payload.root.string();
  // Run from inside the tree, the copy of the probe is the daemon (or the command-line program).
  for (const auto& [file, role] : {std::pair{"zelkd", "daemon"}, std::pair{"zelk", "cli"}}) {
    // The started copy verifies its own process against the tree it lies in. The output must show
    // both the verification and a later re-check, with the path of the file for that role.
    const auto run = fx::run_command({(payload.root / file).string(), "verify-role", root, role});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output, "verified 2.4.1 " + root + "/" + file + "\ncurrent\n");
  }
  // The daemon file as command-line program is another file of the tree.
  const auto crossed = fx::run_command({(payload.root / "zelkd").string(), "verify-role", root, "cli"});
  EXPECT_NE(crossed.exit_code, 0);
  // A non-zero exit could also mean that the probe failed to start, so the text is checked as
  // well. zelk and zelkd hold the same bytes here, which leaves the identity of the running file
  // as the only difference.
  EXPECT_NE(crossed.output.find("current image is not the signed leaf"), std::string::npos)
      << crossed.output;
  // Neither is the build's own probe, nor this test program.
  const auto outside = fx::run_command({kProbe.string(), "verify-role", root, "daemon"});
  EXPECT_NE(outside.output.find("current image is not the signed leaf"), std::string::npos)
      << outside.output;
  // Called in this process, whose image is the test binary and so lies outside the tree.
  EXPECT_TRUE(refused_as(verify_role(root, PayloadRole::Daemon),
                         Expected::fixed("current image is not the signed leaf")));
}

TEST_F(InstalledPayloadTest, RemoteDaemonWitnessLatches) {
  const auto payload = build(probe_plan());
  const std::string root = payload.root.string();
  auto daemon = zelk::test::Child::exec({(payload.root / "zelkd").string(), "wait"});
  auto observed = proc::ObservedProcess::from_pid(daemon.pid());
  ASSERT_TRUE(observed);
  // The test and the verified value share one observation, so a latch set through either is seen
  // by both. Latching works through the const pointer.
  auto shared = std::make_shared<const proc::ObservedProcess>(std::move(*observed));

  auto verified = verify_remote_daemon(root, shared);
  ASSERT_TRUE(verified) << verified.error().debug();
  EXPECT_NE(verified->witness().observed_process(), nullptr);
  EXPECT_TRUE(verified->assert_current());

  daemon.kill_now();
  // Waiting for the exit removes a race: a check made right after the kill could still find the
  // process running.
  daemon.wait_exited();
  EXPECT_TRUE(refused_as(verified->assert_current(), Expected::fixed(kPayloadUnavailable)));
  EXPECT_TRUE(shared->latched());
  // The second call shows that a refusal doesn't clear the latch.
  EXPECT_TRUE(refused_as(verified->assert_current(), Expected::fixed(kPayloadUnavailable)));

  // A process that runs another copy of the same program does not run this tree's daemon.
  auto stranger = zelk::test::Child::exec({kProbe.string(), "wait"});
  // This observation is new, its process is alive and the tree is unchanged, so the refusal comes
  // from the image being a file outside the tree.
  auto other = proc::ObservedProcess::from_pid(stranger.pid());
  ASSERT_TRUE(other);
  EXPECT_TRUE(refused_as(
      verify_remote_daemon(root, std::make_shared<const proc::ObservedProcess>(std::move(*other))),
      Expected::fixed(kPayloadUnavailable)));
}

TEST_F(InstalledPayloadTest, LatchedObservationIsNeverTrustedAgain) {
  const auto payload = build(probe_plan());
  auto daemon = zelk::test::Child::exec({(payload.root / "zelkd").string(), "wait"});
  auto observed = proc::ObservedProcess::from_pid(daemon.pid());
  ASSERT_TRUE(observed);
  auto shared = std::make_shared<const proc::ObservedProcess>(std::move(*observed));
  auto verified = verify_remote_daemon(payload.root.string(), shared);
  ASSERT_TRUE(verified) << verified.error().debug();
  // Shows that the value is good before the latch is set, so the refusals below can only come from
  // the latch.
  ASSERT_TRUE(verified->assert_current());

  // Another holder of the observation saw it fail once; the daemon itself is still running
  // the verified file and would pass a fresh check.
  shared->latch();
  EXPECT_TRUE(refused_as(verified->assert_current(), Expected::fixed(kPayloadUnavailable)));
  EXPECT_TRUE(refused_as(verified->assert_current(), Expected::fixed(kPayloadUnavailable)));
  auto fresh = proc::ObservedProcess::from_pid(daemon.pid());
  ASSERT_TRUE(fresh);
  // A new observation of the same pid passes the image check, which proves that the daemon still
  // runs the verified file and that the old observation alone is refused.
  EXPECT_TRUE(fresh->assert_image_file(*verified->payload().member(verified->role_path())));
  // A complete new verification doesn't help either when it is given the latched observation.
  EXPECT_TRUE(refused_as(verify_remote_daemon(payload.root.string(), shared),
                         Expected::fixed(kPayloadUnavailable)));
}

TEST_F(InstalledPayloadTest, BoundedAndStreamedReads) {
  const fs::path file = dir_ / "data";
  const std::string content(200000, 'z');
  fx::write_file(file, content);
  // One descriptor serves the calls below without being rewound. After the first hash has read to
  // the end, later reads can succeed only if they don't continue from that position.
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);

  auto digest = streamed_hash(fd.get(), content.size());
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, common::sha256(common::byte_view(content)));
  // A file longer than listed (one that grew after its size was taken) or shorter is refused.
  EXPECT_TRUE(refused_as(streamed_hash(fd.get(), content.size() - 1), Expected::fixed(kPayloadUnavailable)));
  // The size must match exactly: for 200000 bytes, both 199999 and 200001 are refused.
  EXPECT_TRUE(refused_as(streamed_hash(fd.get(), content.size() + 1), Expected::fixed(kPayloadUnavailable)));

  // Here the number is an upper limit that includes itself: 200000 is accepted and 199999 is
  // refused.
  EXPECT_TRUE(bounded_bytes(fd.get(), content.size()));
  EXPECT_TRUE(refused_as(bounded_bytes(fd.get(), content.size() - 1), Expected::fixed(kPayloadUnavailable)));
  fx::write_file(dir_ / "empty", "");
  common::UniqueFd empty(::open((dir_ / "empty").c_str(), O_RDONLY | O_CLOEXEC));
  // Zero bytes are within the limit of 10, so this refusal is for the file being empty.
  EXPECT_TRUE(refused_as(bounded_bytes(empty.get(), 10), Expected::fixed(kPayloadUnavailable)));
}

TEST(PayloadMissing, OnlyNotFoundBecomesMissing) {
  EXPECT_TRUE(refused_as(missing(IoError::os(ENOENT), "lib/a.js"),
                         Expected::typed(RuntimeErrorCode::PayloadMissing, "lib/a.js")));
  // Any other system error must keep its errno; a permission failure reported as a missing file
  // would hide the real cause.
  const IoError other = missing(IoError::os(EACCES), "lib/a.js");
  EXPECT_EQ(other.os_error(), EACCES);
}

}  // namespace
}  // namespace zelk::bridge::installed_files
