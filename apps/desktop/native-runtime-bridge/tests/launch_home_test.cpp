// The desktop's checks before it launches a daemon on a data folder, and the reading of the
// bridge's refusal report from a daemon's own words.
#include "core/registration/launch_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/errors/unavailable_report.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/payload_fixture.hpp"

namespace zelk::bridge {
namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
using runtime_error::parse_unavailable_report;
using runtime_error::UnavailableReport;

// One table drives the parser: each text is given with the exact report expected, or nullopt for a
// refusal. The kind, os, registered and installed keys are accepted but have no place in the
// compared struct. With two reports in one text the later one wins, as the runtimeClose case
// shows.
TEST(UnavailableReport, ReadsTheLastWellFormedReport) {
  // Ends with the opening bracket, so a case adds its fields and the closing bracket; one case
  // leaves the bracket open and expects a refusal.
  const std::string m = "Verified native runtime is unavailable. [";
  struct Case {
    std::string text;
    std::optional<UnavailableReport> expected;
  };
  // Two neighbouring cases differ in how a class counts. The name runtime.nope is passed over, so
  // the class after it fills the field, but runtime.unknown is taken as a class, so a second one
  // makes the report malformed, just as a repeated op does. A value with a space, as in
  // "permission denied", leaves a piece without an equals sign, and a space before the closing
  // bracket is refused too.
  const std::vector<Case> cases = {
      {"zelkd: failed: " + m + "op=runtimeSetup check=home.setup class=runtime.home_unprotected reason=home_not_private os=13 kind=PermissionDenied]\n",
       UnavailableReport{"runtimeSetup", "home.setup", "runtime.home_unprotected", "home_not_private"}},
      {m + "op=runtimeSetup kind=permission denied]", std::nullopt},
      {m + "op=runtimePrepare class=runtime.nope class=runtime.home_repair_failed]",
       UnavailableReport{"runtimePrepare", std::nullopt, "runtime.home_repair_failed", std::nullopt}},
      {m + "op=runtimePrepare class=runtime.unknown class=runtime.home_repair_failed]", std::nullopt},
      {m + "op=nothing]", std::nullopt},
      {m + "class=runtime.unknown]", std::nullopt},
      {m + "op=runtimeSetup] then " + m + "op=runtimeClose registered=1 installed=2]",
       UnavailableReport{"runtimeClose", std::nullopt, std::nullopt, std::nullopt}},
      {m + "op=runtimeSetup ]", std::nullopt},
      {m + "op=runtimeSetup op=runtimeSetup]", std::nullopt},
      {m + "op=runtimeSetup color=red]", std::nullopt},
      {m + "op=runtimeSetup", std::nullopt},
      {"no report here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unavailable_report(c.text), c.expected) << c.text;
}

// Builds and verifies a payload before each test, so a test starts from a launch that was good at
// that moment and then changes the home folder or the payload.
class LaunchHome : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, which is why the tests dereference
  // verified_ without a check of their own.
  void SetUp() override {
    payload_ = fx::build_payload(dir_ / "payload");
    auto verified = installed_files::verify_daemon_launch((dir_ / "payload").string());
    ASSERT_TRUE(verified) << verified.error().debug();
    verified_.emplace(std::move(*verified));
  }
  // The folder that holds the record and the folder the record names are separate arguments, so a
  // test can place a record that speaks of another home. The chmod calls set 0700 whatever the
  // umask of the test run is.
  void registration(const fs::path& home, std::string_view named_home, std::string_view lifecycle) {
    fs::create_directories(home / "local");
    ::chmod(home.c_str(), 0700);
    ::chmod((home / "local").c_str(), 0700);
    // The values go into the JSON text unescaped, so a home path must hold no quote or backslash.
    // The digest is a filler of 64 letters and is not taken from the payload built in SetUp.
    const std::string record = std::string(R"({"schema":"zelk-runtime/v1","install_id":"0a1b2c3d-0000-4000-8000-000000000000",)") +
                               R"("app_version":"2.4.1","target":"linux-x64","manifest_path":"/x/runtime-manifest.json",)" +
                               R"("manifest_sha256":")" + std::string(64, 'a') + R"(","home":")" + std::string(named_home) +
                               R"(","protocol":"zelk-runtime/v1","auth_protocol":"zelk-native-auth/v1","lifecycle":")" +
                               std::string(lifecycle) + R"("})";
    fx::write_file(home / "local" / "runtime.json", record, 0600);
  }

  // Declared first, so it exists before the members filled from it and is destroyed after them.
  fx::FixtureDir dir_{"launch-home"};
  fx::Payload payload_;
  std::optional<installed_files::VerifiedInstalledPayload> verified_;
};

TEST_F(LaunchHome, UnregisteredFolders) {
  EXPECT_TRUE(protected_files::home_unregistered((dir_ / "missing").string()));
  fs::create_directories(dir_ / "empty" / "local");
  EXPECT_TRUE(protected_files::home_unregistered((dir_ / "empty").string()));
  // The link leads to the very folder that was accepted one step earlier, so it is the link itself
  // that is refused.
  fs::create_directory_symlink(dir_ / "empty", dir_ / "link");
  EXPECT_FALSE(protected_files::home_unregistered((dir_ / "link").string()));
  EXPECT_FALSE(protected_files::home_unregistered("relative/home"));
  // This record names its own home and the desktop lifecycle. The launch check below accepts such
  // a record, but here its presence alone settles the answer.
  registration(dir_ / "taken", (dir_ / "taken").string(), "desktop");
  EXPECT_FALSE(protected_files::home_unregistered((dir_ / "taken").string()));
  // A record that cannot be examined may be a registration.
  fs::create_directories(dir_ / "loop" / "local");
  // The link names itself, so following it fails with a loop error instead of "not found", and the
  // folder must not pass for unregistered.
  fs::create_symlink("runtime.json", dir_ / "loop" / "local" / "runtime.json");
  EXPECT_FALSE(protected_files::home_unregistered((dir_ / "loop").string()));
}

TEST_F(LaunchHome, OwnDesktopRegistrationPassesOthersAreRefused) {
  const fs::path home = dir_ / "home";
  // The home folder does not exist yet, so a first launch passes without any record.
  EXPECT_TRUE(registration::assert_launch_home(*verified_, home.string()));
  registration(home, home.string(), "desktop");
  EXPECT_TRUE(registration::assert_launch_home(*verified_, home.string()));
  // Each pair spoils one value of the accepted record: first the lifecycle, then the named home.
  for (auto [named, lifecycle] : {std::pair{home.string(), "persistent"}, std::pair{(dir_ / "other").string(), "desktop"}}) {
    registration(home, named, lifecycle);
    auto refused = registration::assert_launch_home(*verified_, home.string());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::PermissionDenied, "runtime unavailable")) << refused.error().debug();
  }
}

TEST_F(LaunchHome, AChangedPayloadIsCaughtFirst) {
  // The payload was verified in SetUp, so the check has to look at the files again to notice this
  // change. The home is never created and would pass by itself, as the test above shows.
  fx::write_file(dir_ / "payload" / "zelkd", "#!/bin/false\nchanged\n", 0755);
  auto refused = registration::assert_launch_home(*verified_, (dir_ / "home").string());
  ASSERT_FALSE(refused);
  // The error must differ from the one given for a foreign registration; that is how the test
  // tells which check answered.
  EXPECT_FALSE(refused.error().is(ErrorKind::PermissionDenied, "runtime unavailable")) << refused.error().debug();
}

}  // namespace
}  // namespace zelk::bridge
