// The update channel asked of the real daemon stand-in (GET /v1/beta/channel) through the
// supervisor and the daemon API client, within its 3-second deadline, with the settings cache.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/client.hpp"
#include "fixtures/fixture_dir.hpp"
#include "support/daemon_rig.hpp"
#include "updates/channel.hpp"
#include "zelk/common/log.hpp"

namespace us = zelk::desktop::update_security;
namespace fx = zelk::test::fixtures;
namespace zlog = zelk::common::log;
using zelk::desktop::daemon::testing::DaemonRig;
using zelk::desktop::settings::SettingsStore;
using zelk::desktop::settings::UpdateChannel;

namespace {

class UpdateChannelTest : public ::testing::Test {
 protected:
  DaemonRig zelkd{"update-channel"};
  fx::FixtureDir dir{"update-channel-settings"};
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<const zelk::desktop::api::ApiClient> client = std::make_shared<zelk::desktop::api::ApiClient>();

  void SetUp() override {
    store = std::make_shared<SettingsStore>(SettingsStore::load(dir / "settings.json"));
  }
  void start() {
    const auto started = zelkd.start();
    ASSERT_EQ(started.state, zelk::desktop::daemon::DaemonState::Running) << started.serialize();
  }
  UpdateChannel resolve() { return zelkd.runtime().block_on(us::resolve_channel(zelkd.shared(), client, store)); }
  bool file_says_beta() const {
    return std::filesystem::exists(dir / "settings.json") &&
           fx::read_file(dir / "settings.json").find("\"update_channel\": \"beta\"") != std::string::npos;
  }
  static bool logged(const zlog::Capture& capture, std::string_view text) {
    auto messages = capture.messages();
    return std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m == text; });
  }
};

TEST_F(UpdateChannelTest, DaemonAnswerIsUsedAndCached) {
  zelkd.control(R"({"update_channel":"beta"})");
  start();
  EXPECT_EQ(resolve(), UpdateChannel::Beta);
  EXPECT_TRUE(file_says_beta());
  EXPECT_EQ(store->get().update_channel, UpdateChannel::Beta);

  // An answer equal to the cached channel leaves the file alone.
  std::filesystem::remove(dir / "settings.json");
  EXPECT_EQ(resolve(), UpdateChannel::Beta);
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST_F(UpdateChannelTest, UnusableAnswersFallBackToTheCachedChannel) {
  start();
  EXPECT_EQ(resolve(), UpdateChannel::Stable);  // the stand-in's own answer
  // Cache beta first, then break the answers one by one: each resolves to the cached beta.
  zelkd.control(R"({"update_channel":"beta"})");
  ASSERT_EQ(resolve(), UpdateChannel::Beta);
  struct Case {
    const char* name;
    std::string control;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"capitalised", R"({"replies":{"GET /v1/beta/channel":{"text":"{\"channel\":\"Beta\"}"}}})",
       "using cached beta update channel: unreadable daemon update channel"},
      {"null", R"({"replies":{"GET /v1/beta/channel":{"text":"{\"channel\":null}"}}})",
       "using cached beta update channel: unreadable daemon update channel"},
      {"missing", R"({"replies":{"GET /v1/beta/channel":{"text":"{\"other\":1}"}}})",
       "using cached beta update channel: unreadable daemon update channel"},
      {"status 204", R"({"replies":{"GET /v1/beta/channel":{"status":204,"text":""}}})",
       "using cached beta update channel: daemon answered 204"},
      {"status 500", R"({"replies":{"GET /v1/beta/channel":{"status":500,"text":"{\"channel\":\"stable\"}"}}})",
       "using cached beta update channel: daemon answered 500"},
      // The head and the body arrive at once, the end of the reply only after 3.5 s.
      {"answer after 3.5 s",
       R"({"replies":{"GET /v1/beta/channel":{"text":"{\"channel\":\"stable\"}","chunked":true,"slow_ms":3500}}})",
       "using cached beta update channel: daemon did not answer in time"},
      {"no answer at all", R"({"reply_fault":"none","reply_fault_route":"GET /v1/beta/channel"})",
       "using cached beta update channel: daemon did not answer in time"},
  };
  for (const auto& c : cases) {
    zelkd.control(c.control);
    zlog::Capture capture;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve(), UpdateChannel::Beta) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << c.name;
    EXPECT_TRUE(logged(capture, c.logged)) << c.name;
  }
  // Other members beside the channel are the daemon's own.
  zelkd.control(R"({"replies":{"GET /v1/beta/channel":{"text":"{\"channel\":\"stable\",\"since\":3}"}}})");
  EXPECT_EQ(resolve(), UpdateChannel::Stable);
  EXPECT_FALSE(file_says_beta());
}

TEST_F(UpdateChannelTest, NoDaemonMeansTheStoredChannel) {
  // A fresh installation whose daemon is not running resolves to stable.
  zlog::Capture capture;
  EXPECT_EQ(resolve(), UpdateChannel::Stable);
  auto messages = capture.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.back().starts_with("using cached stable update channel: ")) << messages.back();
  EXPECT_EQ(zelkd.runtime().block_on(us::resolve_channel(nullptr, client, store)), UpdateChannel::Stable);
  EXPECT_TRUE(logged(capture, "using cached stable update channel: daemon supervisor unavailable"));
  EXPECT_EQ(zelkd.runtime().block_on(us::resolve_channel(zelkd.shared(), nullptr, store)), UpdateChannel::Stable);
  EXPECT_TRUE(logged(capture, "using cached stable update channel: daemon client unavailable"));
}

TEST_F(UpdateChannelTest, UnwritableSettingsStillUseTheAnswer) {
  // The settings file's folder is a file: the write fails, the answer is used, memory keeps stable.
  fx::write_file(dir / "blocked", "", 0600);
  store = std::make_shared<SettingsStore>(SettingsStore::load(dir / "blocked" / "settings.json"));
  zelkd.control(R"({"update_channel":"beta"})");
  start();
  zlog::Capture capture;
  EXPECT_EQ(resolve(), UpdateChannel::Beta);
  EXPECT_EQ(store->get().update_channel, UpdateChannel::Stable);
  EXPECT_TRUE(logged(capture, "update channel not cached: cannot persist the update channel"));
}

}  // namespace
