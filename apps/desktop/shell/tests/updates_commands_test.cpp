// The update commands through the program's command handler, over its real managed states: the
// supervisor with the daemon stand-in as its child (which answers the channel), the settings
// store, and the release host named to the program as a test build is told of it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.hpp"
#include "support/command_rig.hpp"
#include "updates/commands.hpp"
#include "updates_support.hpp"

namespace us = zelk::desktop::update_security;
namespace ust = zelk::desktop::update_security::testing;
namespace fx = zelk::test::fixtures;
namespace fs = std::filesystem;
using zelk::desktop::daemon::testing::DaemonRig;
using zelk::desktop::testing::CommandRig;

namespace {

class UpdateCommands : public ::testing::Test {
 protected:
  ust::ReleaseHost host;
  DaemonRig zelkd{"update-commands"};
  std::optional<CommandRig> rig;
  std::shared_ptr<us::UpdateSecurity> security = std::make_shared<us::UpdateSecurity>();

  void SetUp() override {
    ::setenv("ZELK_TEST_RELEASE_HOST", host.cloud().origin().c_str(), 1);
    ::setenv("ZELK_TEST_CLOUD_CA", host.ca_file().c_str(), 1);
    const auto started = zelkd.start();
    ASSERT_EQ(started.state, zelk::desktop::daemon::DaemonState::Running) << started.serialize();
    rig.emplace(zelkd);
    rig->app().manage(security);
  }
  void TearDown() override {
    ::unsetenv("ZELK_TEST_RELEASE_HOST");
    ::unsetenv("ZELK_TEST_CLOUD_CA");
  }
};

TEST_F(UpdateCommands, CheckDownloadAndPrepareThroughTheDispatcher) {
  host.publish({{"version", "0.4.0"}, {"notes", "Faster start."}});
  EXPECT_EQ(rig->invoke("update_install_signed").text(), "Linux installation is manual");
  EXPECT_EQ(rig->invoke("prepare_for_update").text(), "no verified update is pending");

  auto checked = rig->invoke("update_check_signed");
  ASSERT_TRUE(checked.ok) << checked.body;
  EXPECT_EQ(checked.body, R"({"version":"0.4.0","notes":"Faster start.","action":"manual","channel":"stable"})");
  // The channel came from the daemon.
  EXPECT_EQ(rig->requests_to("/v1/beta/channel").size(), 1u);
  EXPECT_EQ(rig->invoke("prepare_for_update").text(), "download the verified package first");

  auto downloaded = rig->invoke("update_download_signed");
  ASSERT_TRUE(downloaded.ok) << downloaded.body;
  const fs::path file = downloaded.value()["file"].get<std::string>();
  // <XDG data>/<application identifier>/updates, as the rig's environment names the data folder.
  EXPECT_EQ(file.parent_path(), us::app_data_folder(zelk::desktop::config::builtin_identifier()).value() / "updates");
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(rig->invoke("update_install_signed").text(), "Linux installation is manual");

  // Preparing the installation stops the daemon and marks the pending update.
  auto prepared = rig->invoke("prepare_for_update");
  ASSERT_TRUE(prepared.ok) << prepared.body;
  EXPECT_EQ(prepared.body, "null");
  EXPECT_TRUE(zelkd.wait_for_status(
      [](const auto& s) { return s.state == zelk::desktop::daemon::DaemonState::Stopped; }));
  auto guard = security->lock();
  ASSERT_TRUE(guard && guard->pending());
  EXPECT_TRUE(guard->pending()->prepared);
}

TEST_F(UpdateCommands, ChannelChangeByTheDaemonDiscardsThePendingUpdate) {
  host.publish({{"version", "0.4.0"}});
  host.publish({{"version", "0.5.0-beta.2"}, {"channel", "beta"}});
  ASSERT_TRUE(rig->invoke("update_check_signed").ok);
  zelkd.control(R"({"update_channel":"beta"})");
  EXPECT_EQ(rig->invoke("update_download_signed").text(), "the update channel changed; check for updates again");
  EXPECT_EQ(rig->invoke("update_download_signed").text(), "check for a verified update first");
  auto beta = rig->invoke("update_check_signed");
  ASSERT_TRUE(beta.ok) << beta.body;
  EXPECT_EQ(beta.value()["version"], "0.5.0-beta.2");
  EXPECT_EQ(beta.value()["channel"], "beta");
  // The daemon's answer is cached in the settings file.
  EXPECT_NE(fx::read_file(rig->settings_file()).find("\"update_channel\": \"beta\""), std::string::npos);
}

}  // namespace
