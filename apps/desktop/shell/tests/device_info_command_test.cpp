// The device info: its reply over a fixture device store, its error codes, and the command through
// the program's dispatcher answering while the hardware reading waits on an lsblk that hangs, with
// the window's other commands answering meanwhile.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/device_commands.hpp"
#include "session_support.hpp"
#include "support/command_rig.hpp"

namespace zelk::desktop::app {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using session::testing::StoreFixture;

TEST(DeviceInfo, TheIdentityInUseWithPaddedKeysInItsOrder) {
  StoreFixture fixture;
  auto sessions = fixture.open();
  auto info = read_device_info(*sessions);
  ASSERT_TRUE(info) << info.error().message;
  const auto identity = sessions->device_id().value();
  const json::Value v = *json::read_value(*info);
  EXPECT_EQ(info->substr(0, 14), "{\"device_id\":\"");
  const std::vector<std::string> order = {"device_id", "hw_hash", "platform", "sign_pub",
                                          "kx_pub",    "keys_created_at", "store_dir", "app_version"};
  std::size_t at = 0;
  for (const auto& key : order) {
    const auto found = info->find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(v["device_id"], identity->device_id);
  EXPECT_EQ(v["hw_hash"], identity->hw_hash);
  EXPECT_EQ(v["platform"], "linux");
  for (const char* key : {"sign_pub", "kx_pub"}) {
    const std::string text = v[key].get<std::string>();
    EXPECT_EQ(text.size(), 44u) << key;
    EXPECT_EQ(text.back(), '=') << key;
  }
  EXPECT_EQ(v["kx_pub"], common::base64_encode(identity->keys.kx_public));
  EXPECT_EQ(v["keys_created_at"], identity->keys.created_at);
  EXPECT_EQ(v["store_dir"], fixture.folder().string());
  EXPECT_EQ(v["app_version"], std::string(sessions->version()));
}

TEST(DeviceInfo, FailuresCarryTheCodeOfTheirCause) {
  {
    SCOPED_TRACE("a damaged saved id");
    StoreFixture fixture;
    session::testing::put(fixture.folder(), "identity.bin", "not a pin");
    auto info = read_device_info(*fixture.open());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().code, "device.pin_damaged");
    EXPECT_EQ(info.error().message, "the saved device id is damaged and can be repaired");
    EXPECT_EQ(info.error().status, 0);
  }
  {
    SCOPED_TRACE("too few hardware readings and no saved id");
    StoreFixture fixture;
    const fs::path root = fixture.hardware().sources().root;
    fs::remove(root / "etc/machine-id");
    fs::remove(root / "sys/block/sda/device/serial");
    fixture.hardware().mode("empty");
    auto info = read_device_info(*fixture.open());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().code, "internal");
    EXPECT_EQ(info.error().message, device::kNoFingerprintText);
  }
}

// The identity is first established here, and the root disk's serial comes only from an lsblk
// that never ends: the command waits on the blocking pool until the reader gives up on it, while
// the dispatcher goes on answering.
TEST(DeviceInfo, AnswersWhileLsblkHangsWithoutHoldingUpOtherCommands) {
  daemon::testing::DaemonRig daemon("device-info-hang");
  StoreFixture fixture;
  fs::remove(fixture.hardware().sources().root / "sys/block/sda/device/serial");
  fixture.hardware().mode("hang");
  session::ManagerOptions options = fixture.options();
  options.hardware.lsblk_limit = std::chrono::seconds(10);
  auto sessions = session::SessionManager::create(
      common::secret_store::SecretStore{fixture.folder(), common::secret_store::real_file_ops()}, "https://cloud.test",
      options);
  testing::CommandRig::Options rig_options;
  rig_options.sessions = sessions;
  testing::CommandRig rig(daemon, rig_options);

  auto info = std::async(std::launch::async, [&rig] { return rig.invoke("device_info"); });
  // Wait for the event itself: the stand-in lsblk has started.
  for (int i = 0; i < 1200 && fixture.hardware().runs().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_FALSE(fixture.hardware().runs().empty()) << "lsblk never ran";

  const testing::Answer status = rig.invoke("daemon_status", "{}", std::chrono::seconds(5));
  EXPECT_TRUE(status.handled && status.ok) << status.body;
  const testing::Answer pins = rig.invoke("device_pin_status", "{}", std::chrono::seconds(5));
  EXPECT_TRUE(pins.ok) << pins.body;
  EXPECT_EQ(pins.value()["state"], "ok");
  EXPECT_EQ(info.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "device_info answered before the hanging lsblk was given up";

  const testing::Answer answered = info.get();
  ASSERT_TRUE(answered.ok) << answered.body;
  EXPECT_EQ(answered.value()["device_id"], sessions->device_id().value()->device_id);
}

}  // namespace
}  // namespace zelk::desktop::app
