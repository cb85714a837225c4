// The native transport's install id adoption over the real account session store: the install
// record is created once with a new authority epoch, then compared, never overwritten.
#include "native_transport/session_link.hpp"

#include <gtest/gtest.h>

#include "session_support.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::native_transport {
namespace {

using session::testing::Emitted;
using session::testing::StoreFixture;

TEST(NativeTransportInstall, TheStoresRecordIsCreatedOnceThenCompared) {
  StoreFixture fixture;
  Emitted emitted;
  ManagerSession link(fixture.open(), emitted.emitter());
  EXPECT_EQ(link.daemon_device_folder(), fixture.folder());
  const std::string id = "3f2a6c1e-9b4d-4e8a-a1c3-5d7e9f0b2c4d";

  ASSERT_TRUE(ensure_install_id(link, id));
  auto record = link.read_install_file();
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->install_id, id);
  EXPECT_TRUE(common::is_uuid_v4_text((*record)->authority_epoch));
  const auto bytes = session::testing::payload_of(fixture.folder(), "auth-install.bin");

  EXPECT_TRUE(ensure_install_id(link, id));
  EXPECT_EQ(ensure_install_id(link, "0a1b2c3d-0000-4000-8000-000000000000"),
            std::unexpected(NativeErrorCode::key_conflict));
  EXPECT_EQ(session::testing::payload_of(fixture.folder(), "auth-install.bin"), bytes) << "never rewritten";

  link.publish_status();
  EXPECT_EQ(emitted.payloads.size(), 1u);
}

// The pairing checks the daemon's device folder, which follows the data folder through every move
// of a run, while the install record stays in the store's own folder.
TEST(NativeTransportInstall, TheDaemonsDeviceFolderFollowsTheDataFolder) {
  StoreFixture fixture;
  Emitted emitted;
  auto sessions = fixture.open();
  ManagerSession link(sessions, emitted.emitter());
  for (const char* data : {"first", "moved", "first"}) {
    sessions->set_daemon_device_dir(fixture.base() / data / "device");
    EXPECT_EQ(link.daemon_device_folder(), fixture.base() / data / "device");
  }
  ASSERT_TRUE(ensure_install_id(link, "3f2a6c1e-9b4d-4e8a-a1c3-5d7e9f0b2c4d"));
  EXPECT_TRUE(std::filesystem::exists(fixture.folder() / "auth-install.bin"));
}

}  // namespace
}  // namespace zelk::desktop::native_transport
