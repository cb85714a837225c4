// The repair's decision and writes in the session store, over a fixture device store whose
// identity the real establishment made first: which pin pair is repaired at all, what the device
// keys and the stored session allow, where the chosen pin comes from, and what a failed save
// leaves (the sign-out it began withdrawn, or owed).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "device/identity.hpp"
#include "session/pin_repair.hpp"
#include "session_support.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::session {
namespace {

namespace fs = std::filesystem;
namespace ss = common::secret_store;
namespace json = common::json;
namespace td = device::test_device;
using testing::put;
using testing::put_json;

// Fails only the replacement that puts `identity.bin` in place.
class PinSaveFails final : public ss::FileOps {
 public:
  // Off at first, so the establishment in Store's constructor can save its pin; a test arms it
  // just before the repair.
  std::atomic<bool> armed{false};
  ss::FileResult write_new(const fs::path& path, std::span<const std::uint8_t> bytes) override {
    return ss::write_new_file(path, bytes);
  }
  ss::FileResult replace(const fs::path& from, const fs::path& to) override {
    // Matching the target name lets the copy of the damaged file and the other store files
    // through, so the failure hits exactly the step that would put the new pin in place.
    if (armed.load() && to.filename() == device::kPinFile) return std::unexpected(std::string("injected replace failure"));
    return ss::replace(from, to);
  }
  ss::FileResult sync_dir(const fs::path& dir) override { return ss::sync_dir(dir); }
};

// Members are destroyed in reverse order, so the session manager is released before the fixture
// that owns its folder.
struct Store {
  testing::StoreFixture fixture;
  std::shared_ptr<PinSaveFails> ops = std::make_shared<PinSaveFails>();
  std::shared_ptr<SessionManager> sessions;
  std::string id;  // the established device id

  // Anything that must exist at the first open goes into before_open. device_id() then makes the
  // identity, and the pins it writes are what the tests damage; a failure is thrown so the test
  // does not go on without them.
  explicit Store(std::function<void(const fs::path&)> before_open = {}) {
    if (before_open) before_open(folder());
    sessions = fixture.open(ops);
    auto identity = sessions->device_id();
    if (!identity) throw std::runtime_error(identity.error());
    id = (*identity)->device_id;
  }
  // A store opened again over the same files, as the program after a restart.
  void reopen() { sessions = fixture.open(ops); }
  fs::path folder() const { return fixture.folder(); }
  void damage_app_pin(std::string_view bytes = "not a pin") { put(folder(), "identity.bin", bytes); }
  void damage_daemon_pin(std::string_view bytes = "{\"v\": 1, \"device") { test_support::write_file(folder() / "identity.json", bytes); }
  // The callback returns the reason why the daemon may not be stopped, or nothing when it may. The
  // owed flag says that an earlier repair still has a sign-out to finish.
  std::expected<PinRepairPlan, CommandError> plan(bool owed = false, std::optional<std::string> daemon_refusal = std::nullopt) {
    return sessions->plan_pin_repair(owed, [&] { return daemon_refusal; });
  }
  device::DevicePin app_pin() const { return std::get<device::DevicePin>(device::load_pin(folder())); }
  std::vector<std::string> copies() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder()))
      if (e.path().filename().string().starts_with("identity.damaged-")) out.push_back(e.path().filename().string());
    return out;
  }
};

void expect_error(const std::expected<PinRepairPlan, CommandError>& plan, std::string_view code, std::string_view message) {
  // A fatal assertion in a helper leaves the helper, not the calling test, so the caller's checks
  // after it still run. Reading error() below needs this guard.
  ASSERT_FALSE(plan) << "a plan was made";
  EXPECT_EQ(plan.error().code, code);
  EXPECT_EQ(plan.error().message, message);
  EXPECT_EQ(plan.error().status, 0);
}

TEST(PinRepairStore, WhichPinPairsAreRepaired) {
  struct Case {
    const char* what;
    std::function<void(Store&)> lay_out;
    std::optional<std::string> error_code;  // none: nothing to repair
    std::string warning;
  };
  // A missing file beside a valid or missing one is no damage and leaves nothing to repair. If
  // either file cannot be read, the repair stops with device.pin_io even though the other is
  // plainly damaged, since the unread one might hold something that matters.
  const Case cases[] = {
      {"both valid", [](Store&) {}, std::nullopt, ""},
      {"both absent", [](Store& s) { fs::remove(s.folder() / "identity.bin"); fs::remove(s.folder() / "identity.json"); },
       std::nullopt, ""},
      {"app absent, daemon valid", [](Store& s) { fs::remove(s.folder() / "identity.bin"); }, std::nullopt, ""},
      {"app valid, daemon absent", [](Store& s) { fs::remove(s.folder() / "identity.json"); }, std::nullopt, ""},
      {"app unreadable, daemon damaged",
       [](Store& s) {
         fs::remove(s.folder() / "identity.bin");
         fs::create_directory(s.folder() / "identity.bin");
         s.damage_daemon_pin();
       },
       "device.pin_io", "device pin repair: a file cannot be read now ("},
      {"app damaged, daemon unreadable",
       [](Store& s) {
         s.damage_app_pin();
         fs::remove(s.folder() / "identity.json");
         fs::create_directory(s.folder() / "identity.json");
       },
       "device.pin_io", "device pin repair: a file cannot be read now ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store s;
    c.lay_out(s);
    const auto before = s.copies();
    common::log::Capture capture;
    auto plan = s.plan();
    if (!c.error_code) {
      ASSERT_TRUE(plan) << plan.error().message;
      EXPECT_TRUE(plan->nothing_to_repair);
      // Finding nothing to repair is silent, whereas an unreadable file gives exactly one log
      // line.
      EXPECT_TRUE(capture.messages().empty());
    } else {
      expect_error(plan, *c.error_code, "the saved device id cannot be read");
      ASSERT_EQ(capture.messages().size(), 1u);
      EXPECT_TRUE(capture.messages()[0].starts_with(c.warning)) << capture.messages()[0];
    }
    EXPECT_EQ(s.copies(), before);
  }
}

TEST(PinRepairStore, TheDeviceKeysAndTheStoredSessionMustBeUsable) {
  {
    SCOPED_TRACE("keys.bin not a store file");
    Store s;
    s.damage_app_pin();
    test_support::write_file(s.folder() / "keys.bin", "plain text");
    common::log::Capture capture;
    expect_error(s.plan(), "device.pin_unrepairable", "the device keys are damaged too; contact support");
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"device pin repair refused: the device keys are unusable (keys.bin is not a valid store file)"});
  }
  {
    SCOPED_TRACE("keys.bin of another shape");
    Store s;
    s.damage_app_pin();
    // The wrapping is valid this time and the content is wrong, an array where the keys are
    // expected. The user sees the same error as before and the log names the difference.
    put(s.folder(), "keys.bin", "[1, 2]");
    common::log::Capture capture;
    expect_error(s.plan(), "device.pin_unrepairable", "the device keys are damaged too; contact support");
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"device pin repair refused: the device keys are unusable (keys.bin is not the expected JSON shape)"});
  }
  {
    SCOPED_TRACE("keys.bin unreadable");
    Store s;
    s.damage_app_pin();
    fs::remove(s.folder() / "keys.bin");
    // Keys that cannot be read now are an I/O error and not damage, so the message does not send
    // the user to support.
    fs::create_directory(s.folder() / "keys.bin");
    expect_error(s.plan(), "device.pin_io", "the saved device id cannot be read");
  }
  {
    SCOPED_TRACE("a session.bin that is not loaded");
    Store s;
    s.damage_app_pin();
    // Written after the store was opened, so the file exists but the manager holds no session from
    // it. Its evidence cannot be used, and the repair refuses before it makes a copy.
    put_json(s.folder(), "session.bin", testing::password_json());
    common::log::Capture capture;
    expect_error(s.plan(), "device.pin_unproven",
                 "Zelk cannot safely work out this computer's device id, so nothing was changed; contact support");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"device pin repair refused: the stored session cannot be relied on"});
    EXPECT_TRUE(s.copies().empty());
  }
}

// Without keys.bin the evidence is not consulted: the id is decided as on a first install. Damage
// to the pin alone, with the keys still there, takes the stricter path of the next test.
TEST(PinRepairStore, NoDeviceKeysRepairsByTheNewInstallRules) {
  Store s;
  const device::DevicePin before = s.app_pin();
  s.damage_app_pin();
  fs::remove(s.folder() / "keys.bin");
  common::log::Capture capture;
  auto plan = s.plan();
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->source, "new-install rules");
  EXPECT_TRUE(plan->rewrites_app_pin);
  EXPECT_FALSE(plan->proven_id);
  // The daemon's file was not damaged here, so the plan carries no pin for the daemon step to
  // write.
  EXPECT_FALSE(plan->daemon_pin);
  // The same computer and OS user: the same id as before the damage, with a fresh pinned time.
  const device::DevicePin after = s.app_pin();
  EXPECT_EQ(after.device_id, before.device_id);
  EXPECT_EQ(after.scope, before.scope);
  EXPECT_NE(after.pinned_at, "");
  const auto copies = s.copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"device pin repair: kept a copy of the damaged device id as " + copies[0],
                                      "device pin repair: saved device id " + before.device_id + " (from new-install rules)"}));
  // The copy begins with the store file's own header, so it holds the damaged file as it lay on
  // disk and not just the payload decoded from it.
  EXPECT_EQ(test_support::read_file(s.folder() / copies[0]).substr(0, 8), "ZELKSEC1");
}

TEST(PinRepairStore, WithDeviceKeysThePinComesFromTheEvidence) {
  {
    SCOPED_TRACE("nothing names the id");
    Store s;
    s.damage_app_pin();
    const auto before = s.copies();
    // The daemon's pin is still valid at this point but does not settle the id, because a daemon
    // pin counts only together with a keys.json holding the same keys.
    expect_error(s.plan(), "device.pin_unproven",
                 "Zelk cannot safely work out this computer's device id, so nothing was changed; contact support");
    EXPECT_EQ(s.copies(), before);
  }
  {
    SCOPED_TRACE("the damaged file still holds its id");
    Store s;
    // The text breaks off after the id, inside the next key. The id survives whole between its
    // quotes, but the hash is lost, so the current hardware has to explain the id.
    s.damage_app_pin("{\"v\":2,\"device_id\":\"" + s.id + "\",\"hw_h");
    auto plan = s.plan();
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->source, "salvaged");
    EXPECT_EQ(s.app_pin().device_id, s.id);
    EXPECT_FALSE(plan->proven_id);
    EXPECT_EQ(s.sessions->device_id().value()->device_id, s.id);
  }
}

TEST(PinRepairStore, AValidAppPinMustAgreeWithTheEvidenceAndGoesToTheDaemon) {
  {
    SCOPED_TRACE("agreeing");
    Store s;
    const device::DevicePin app = s.app_pin();
    s.damage_daemon_pin();
    auto plan = s.plan();
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->source, "the app's pin");
    EXPECT_FALSE(plan->rewrites_app_pin);
    EXPECT_FALSE(plan->proven_id);
    ASSERT_TRUE(plan->daemon_pin);
    EXPECT_EQ(plan->daemon_pin->device_id, app.device_id);
    EXPECT_EQ(s.app_pin(), app);  // unchanged
  }
  {
    SCOPED_TRACE("a token naming another id");
    Store s([](const fs::path&) {});
    s.damage_daemon_pin();
    json::Value claims = testing::shell_claims();
    claims["dev"] = std::string(td::kOtherDeviceId);
    json::Value session = testing::password_json();
    session["access"] = testing::token(claims);
    put_json(s.folder(), "session.bin", session);
    // Opened again so that the session just written is loaded; otherwise the plan would stop
    // earlier, with the session that cannot be relied on, and the conflict would not be reached.
    s.reopen();
    const auto before = test_support::read_file(s.folder() / "identity.json");
    common::log::Capture capture;
    expect_error(s.plan(), "device.pin_unrepairable", "the evidence for this computer's device id conflicts; contact support");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"device pin repair refused: Conflict"});
    EXPECT_EQ(test_support::read_file(s.folder() / "identity.json"), before);
  }
  {
    SCOPED_TRACE("a daemon that may not be stopped");
    Store s;
    s.damage_daemon_pin();
    common::log::Capture capture;
    // The refusal comes while planning, before anything is written, and its text is passed on
    // unchanged as the error's message.
    expect_error(s.plan(false, "the background service was not started by this app; stop it first"), "device.pin_daemon",
                 "the background service was not started by this app; stop it first");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{
                                      "device pin repair refused: the background service was not started by this app; stop it first"});
    // Owed a sign-out from an earlier repair, the daemon's check is left to the daemon step.
    EXPECT_TRUE(s.plan(true, "the background service was not started by this app; stop it first"));
  }
}

// A failed save withdraws a sign-out this repair began; one it found begun stays, and is owed.
TEST(PinRepairStore, AFailedSaveWithdrawsItsOwnSignOutOrOwesIt) {
  for (const bool pending_before : {false, true}) {
    SCOPED_TRACE(pending_before ? "a sign-out already pending" : "no sign-out pending");
    Store s;
    put_json(s.folder(), "session.bin", testing::password_json());
    s.reopen();
    ASSERT_TRUE(s.sessions->is_loaded());
    if (pending_before) s.sessions->begin_local_sign_out();
    // The id stands as a word of its own and can be salvaged, so the plan gets as far as the save;
    // the default damage would be refused before it.
    s.damage_app_pin("id " + s.id);
    s.ops->armed = true;
    common::log::Capture capture;
    auto plan = s.plan();
    expect_error(plan, "device.pin_repair_failed", "injected replace failure");
    // Both flags end up equal to pending_before. With no sign-out pending, the one begun for the
    // repair is taken back and nothing is owed; with one pending, it stays and is recorded as
    // owed.
    EXPECT_EQ(s.sessions->sign_out_pending(), pending_before);
    EXPECT_EQ(s.sessions->pin_repair_signout_owed(), pending_before);
    // The failed step was the replacement itself, so the damaged file is still in its place and a
    // later repair can start from it.
    EXPECT_TRUE(std::holds_alternative<device::Invalid>(device::load_pin(s.folder())));
    EXPECT_EQ(s.copies().size(), 1u);  // the copy stays beside the damaged file
    EXPECT_EQ(capture.messages().back(), "device pin repair stopped: cannot save the device id (injected replace failure)");
  }
}

TEST(PinRepairStore, TheRepairedPinMustApplyToThisComputer) {
  Store s;
  // A copy of the keys is handed to install_repaired_pin, which compares them with the store's
  // own; the same call with key set 2 below is refused.
  const auto keys = s.sessions->device_id().value()->keys.copy();
  device::DevicePin pin = s.app_pin();
  // Another id than the store's identity: the identity follows it.
  pin.device_id = std::string(td::kOtherDeviceId);
  ASSERT_TRUE(s.sessions->install_repaired_pin(pin, &keys));
  EXPECT_EQ(s.sessions->device_id().value()->device_id, td::kOtherDeviceId);
  // Keys that are not the store's are refused.
  const auto other = *device::keys_from_file(td::keys_record(2));
  common::log::Capture capture;
  auto refused = s.sessions->install_repaired_pin(pin, &other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "device.pin_repair_failed");
  EXPECT_EQ(refused.error().message, "the device keys changed during the repair");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"device pin repair: the device keys changed"});
}

TEST(PinRepairStore, CompactStamps) {
  // The value 253402300799 is the last second of the year 9999. One second more would need a
  // five-digit year, so it falls back to the stamp of second 0, as does the negative value -5.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "19700101T000000Z"}, {1767323045, "20260102T030405Z"}, {253402300799, "99991231T235959Z"},
      {253402300800, "19700101T000000Z"}, {-5, "19700101T000000Z"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(compact_utc_stamp(seconds), text) << seconds;
}

}  // namespace
}  // namespace zelk::desktop::session
