// The session store's start over fixture folders: the four outcomes of reading the session file
// with their warnings, the install fence, the markers turned into flags, and the origin.
#include <gtest/gtest.h>

#include "fixtures/special_files.hpp"
#include "session_support.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::session {
namespace {

using namespace testing;
namespace log = common::log;
namespace fixtures = zelk::test::fixtures;

// Lays files out in a fixture folder, opens a session store over them and checks what the store
// concludes: whether a session is loaded, which sign-out flags are raised, what is logged and
// which files remain. The files must be in place before the opening, because that is when the
// store reads them and turns markers into flags. Where warnings are checked, the log capture
// begins after the layout and before the opening, so it holds the messages of the start alone. A
// fresh fixture for each case keeps markers written by one start out of the next.
bool logged(const log::Capture& capture, std::string_view text) {
  for (const auto& m : capture.messages())
    if (m == text) return true;
  return false;
}

TEST(SessionStart, EachOutcomeOfReadingTheSessionFile) {
  // An absent file and a refused one both leave nothing loaded; the unknown flag is what tells
  // them apart, so the two are listed separately.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> lay_out;
    bool loaded;
    bool unknown;
    std::string warning;  // empty: none; a prefix otherwise
    std::string ending = {};  // how the warning ends, when the prefix is not enough
  };
  const Case cases[] = {
      {"absent", [](const fs::path&) {}, false, false, ""},
      {"not a secret store file",
       [](const fs::path& f) { test_support::write_file(f / "session.bin", "plain text"); }, false, true,
       "cannot read the session file: not an Zelk secret store file; Events principal is unknown"},
      {"a folder where the file should be", [](const fs::path& f) { fs::create_directories(f / "session.bin"); }, false,
       true, "cannot read the session file: cannot read "},
      {"garbage payload", [](const fs::path& f) { put(f, "session.bin", "{not json"); }, false, true,
       "session file unreadable; Events principal is unknown"},
      // Refused on its size, before a byte of it is read.
      {"a huge file",
       [](const fs::path& f) {
         // The planted content begins with the store's own magic, so a wrong header cannot explain
         // the refusal. The ending pins both numbers of the warning: 2147483648 bytes found
         // against a limit of 1048585.
         fixtures::plant(f / "session.bin", fixtures::Planted::huge, {}, std::string(common::secret_store::kMagic) + '\0' + "{");
       },
       false, true, "cannot read the session file: cannot read ",
       "session.bin: it holds 2147483648 bytes, more than the 1048585 this file can hold; Events principal is unknown"},
      {"inconsistent record",
       [](const fs::path& f) {
         // This is the password session that loads in the last case with its version changed from
         // 1 to 3, so the version alone accounts for the refusal.
         auto v = password_json();
         v["v"] = 3;
         put_json(f, "session.bin", v);
       },
       false, true, "session file has unsupported version 3; ignoring it"},
      {"password session", [](const fs::path& f) { put_json(f, "session.bin", password_json()); }, true, false, ""},
  };
  for (const auto& c : cases) {
    StoreFixture fixture;
    c.lay_out(fixture.folder());
    log::Capture capture;
    auto manager = fixture.open();
    EXPECT_EQ(manager->is_loaded(), c.loaded) << c.what;
    EXPECT_EQ(manager->principal_unknown(), c.unknown) << c.what;
    // A file that could not be used owes a daemon sign-out, without writing the marker.
    EXPECT_EQ(manager->daemon_logout_owed(), c.unknown) << c.what;
    // payload_of gives nothing for an unreadable file as well as for a missing one, so this says
    // that no usable marker exists.
    EXPECT_FALSE(payload_of(fixture.folder(), kDaemonLogoutOwedFile)) << c.what;
    EXPECT_FALSE(manager->sign_out_pending() || manager->was_removed()) << c.what;
    const auto messages = capture.messages();
    if (c.warning.empty()) {
      EXPECT_TRUE(messages.empty()) << c.what << ": " << (messages.empty() ? "" : messages.front());
    } else {
      // The size is asserted because the lines below index the first message; a failure here ends
      // the whole test, including the cases still to come.
      ASSERT_EQ(messages.size(), 1u) << c.what;
      // Searching backwards from position 0 can match at the start only, which makes this a prefix
      // test.
      EXPECT_EQ(messages[0].rfind(c.warning, 0), 0u) << c.what << ": " << messages[0];
      // An empty ending matches any message, so this adds a check for the huge file alone.
      EXPECT_TRUE(messages[0].ends_with(c.ending)) << c.what << ": " << messages[0];
      EXPECT_EQ(capture.entries()[0].target, "zelk_desktop_lib::session");
    }
    // Nothing refused is deleted or rewritten.
    if (c.unknown) { EXPECT_TRUE(fs::exists(fixture.folder() / "session.bin")) << c.what; }
  }
}

TEST(SessionStart, TheInstallFenceDecidesWhetherABrowserSessionIsSettled) {
  struct Case {
    const char* what;
    std::optional<json::Value> install;
    bool settled;
  };
  // The epoch is erased before the table copies the value, so the case gets a record that has an
  // install id and nothing to compare the epoch with.
  auto no_epoch = install_json();
  no_epoch.erase("authority_epoch");
  const Case cases[] = {
      {"matching record", install_json(), true},
      {"epoch advanced by a sign-out", install_json(kOtherEpoch), false},
      {"record without epoch", no_epoch, false},
      {"no record", std::nullopt, false},
  };
  for (const auto& c : cases) {
    StoreFixture fixture;
    put_json(fixture.folder(), "session.bin", browser_json());
    // With nullopt the install file is never written, which is the "no record" case.
    if (c.install) put_json(fixture.folder(), kInstallFile, *c.install);
    auto manager = fixture.open();
    // A failed fence does not unload the session: it stays loaded with its sign-out pending, so
    // the flags below must be consulted as well.
    EXPECT_TRUE(manager->is_loaded()) << c.what;
    EXPECT_EQ(manager->sign_out_pending(), !c.settled) << c.what;
    EXPECT_EQ(manager->was_removed(), !c.settled) << c.what;
    // A sign-out left to finish owes the daemon's sign-out, and says so on disk.
    EXPECT_EQ(manager->daemon_logout_owed(), !c.settled) << c.what;
    // Unlike a session file that could not be read, an unfinished sign-out is written to disk as a
    // marker.
    EXPECT_EQ(payload_of(fixture.folder(), kDaemonLogoutOwedFile).has_value(), !c.settled) << c.what;
  }
}

TEST(SessionStart, TheDaemonLogoutMarker) {
  struct Case {
    const char* what;
    bool session;
    std::string marker;
    bool owed;
    std::vector<std::string> warnings;
    bool kept;
  };
  const std::string stale = "ignoring a stale daemon logout marker: a settled session is signed in";
  const std::string damaged = "daemon logout marker damaged; treating the logout as owed";
  // A settled session outranks the marker whatever its payload: the debt is dropped and the marker
  // removed. Without a session, even the damaged "11" counts as owed and is kept.
  const Case cases[] = {
      {"owed, no session", false, "1", true, {}, true},
      {"owed, settled session", true, "1", false, {stale}, false},
      {"damaged, no session", false, "11", true, {damaged}, true},
      {"damaged, settled session", true, "11", false, {damaged, stale}, false},
  };
  for (const auto& c : cases) {
    StoreFixture fixture;
    if (c.session) put_json(fixture.folder(), "session.bin", password_json());
    put(fixture.folder(), kDaemonLogoutOwedFile, c.marker);
    log::Capture capture;
    auto manager = fixture.open();
    EXPECT_EQ(manager->daemon_logout_owed(), c.owed) << c.what;
    // Comparing whole vectors fixes the order too: for "11" with a session, the damage is reported
    // first and the staleness second.
    EXPECT_EQ(capture.messages(), c.warnings) << c.what;
    EXPECT_EQ(payload_of(fixture.folder(), kDaemonLogoutOwedFile).has_value(), c.kept) << c.what;
  }

  // An unreadable marker is owed too.
  StoreFixture fixture;
  // Written raw instead of through put, so the same "1" lacks the store's framing and fails as a
  // file, not as a payload.
  test_support::write_file(fixture.folder() / kDaemonLogoutOwedFile, "1");
  log::Capture capture;
  EXPECT_TRUE(fixture.open()->daemon_logout_owed());
  EXPECT_TRUE(logged(capture, "cannot read the daemon logout marker: not an Zelk secret store file; treating it as owed"));
}

TEST(SessionStart, TheCommandLineLogoutMarker) {
  {
    StoreFixture fixture;
    put(fixture.folder(), kCliLogoutFile, "1");
    auto manager = fixture.open();
    // With no session there is nothing for the command-line path to finish, so the start itself
    // drops the marker.
    EXPECT_FALSE(manager->cli_logout_pending());
    EXPECT_FALSE(fs::exists(fixture.folder() / kCliLogoutFile));
  }
  {
    // With a session whose sign-out was left unfinished, the command-line path finishes it: the
    // store does not count it as removed, and the file stays until that path is done.
    StoreFixture fixture;
    // No install record is written, so the fence cannot match and the sign-out counts as
    // unfinished.
    put_json(fixture.folder(), "session.bin", browser_json());
    // The payload is not "1" here and the marker still counts, so its presence matters and not its
    // text.
    put(fixture.folder(), kCliLogoutFile, "anything");
    auto manager = fixture.open();
    EXPECT_TRUE(manager->cli_logout_pending());
    EXPECT_TRUE(manager->sign_out_pending());
    // The same unsettled session without this marker reports true, as the fence test shows.
    EXPECT_FALSE(manager->was_removed());
    EXPECT_TRUE(fs::exists(fixture.folder() / kCliLogoutFile));
    manager->clear_cli_logout_marker();
    EXPECT_FALSE(manager->cli_logout_pending());
    EXPECT_FALSE(fs::exists(fixture.folder() / kCliLogoutFile));
  }
}

TEST(SessionStart, OriginLosesEveryTrailingSlashAndThePinIsReadOnce) {
  StoreFixture fixture;
  // The pin is saved before the store opens, so the device id is expected without any key record
  // in the folder.
  ASSERT_TRUE(device::save_pin(ss::SecretStore::on_disk(fixture.folder()), device::test_device::pin(1)));
  auto manager = fixture.open(nullptr, "https://cloud.test//");
  EXPECT_EQ(manager->cloud()->origin, "https://cloud.test");
  EXPECT_EQ(manager->cloud()->user_agent, "ZelkDesktop/0.3.21 (linux)");
  EXPECT_EQ(manager->pinned_device_id(), device::test_device::kDeviceId);
  EXPECT_EQ(manager->status().device_id, device::test_device::kDeviceId);
}

}  // namespace
}  // namespace zelk::desktop::session
