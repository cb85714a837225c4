// Taking the daemon's device identity or key pair, over a real device store and a daemon device
// folder laid out as the daemon keeps it: what each road writes, what every refusal leaves
// untouched, and that after a refused install the files are back and agree with memory.
#include <gtest/gtest.h>

#include <future>

#include "adoption_support.hpp"
#include "signin/daemon_adoption.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::signin {
namespace {

using namespace testing;
namespace td = device::test_device;

// Each test builds an AdoptionHome holding the app's store and a daemon folder, arranges the
// daemon's pin and key files, runs one adoption and then compares three things: the result as one
// line of text, a snapshot of the files taken beforehand, and the identity in memory. The identity
// road replaces the device id and, where they differ, the keys; the key road keeps the id. Hooks
// on the home's file operations fail a chosen replace, or act just after it, so the roll-backs run
// on real files. Snapshots must therefore be taken after arranging and before adopting.
constexpr std::string_view kDaemonId = td::kOtherDeviceId;

// The adoption expects both locks to be held already and takes them as arguments. try_lock does
// not wait, so a lock still in use ends the test with an exception instead of hanging it. Both
// stay held until the result has been built.
IdentityAdoption adopt_identity(AdoptionHome& home, std::string_view id, std::string_view sign_pub) {
  auto handover = home.sessions().handover_lock().try_lock();
  auto gate = home.sessions().refresh_gate().try_lock();
  if (!handover || !gate) throw std::runtime_error("the store's locks are taken");
  return adopt_daemon_identity(home.sessions(), id, sign_pub, *handover, *gate);
}

// Runs the key adoption coroutine to its end on a runtime of its own and hands the result back to
// the calling thread through a promise. The id and key are taken by value because they are moved
// into the coroutine, which goes on after co_spawn has returned.
KeyAdoption adopt_keys(AdoptionHome& home, std::string id, std::string sign_pub) {
  webshell::AsyncRuntime runtime(1, 1);
  std::promise<KeyAdoption> done;
  auto result = done.get_future();
  boost::asio::co_spawn(runtime.io_context(), adopt_daemon_keys(home.sessions(), std::move(id), std::move(sign_pub)),
                        [&done](std::exception_ptr e, KeyAdoption r) {
                          // Exactly one of the two is set: a coroutine that ended with an
                          // exception passes it here, and r then holds no real result.
                          if (e) done.set_exception(e);
                          else done.set_value(std::move(r));
                        });
  // The minute is an upper bound for a stuck coroutine; the wait ends as soon as the promise is
  // set.
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("key adoption never finished");
  // Rethrows here whatever exception the coroutine ended with, so the test sees the real cause.
  auto r = result.get();
  runtime.shutdown();
  return r;
}

// The prefix keeps a refusal and a failure apart, so a test that compares this one string checks
// the kind of result as well as its text.
std::string reason_of(const IdentityAdoption& r) {
  if (const auto* x = std::get_if<IdentityRefused>(&r)) return "refused: " + x->reason;
  if (const auto* x = std::get_if<IdentityFailed>(&r)) return "failed: " + x->cause;
  return "adopted";
}

// The name comes from the fingerprint of the pair being replaced. It has to be worked out before
// the adoption or from a copy, because current() gives the new pair afterwards.
std::string backup_of(const device::DeviceKeys& keys) { return key_backup_name(session::kx_fingerprint(keys)); }

// The daemon signed in first under its own id and key pair (set 2).
void daemon_signed_in(AdoptionHome& home) {
  // The last argument is the machine id; the refusal table below shows that "feedbeef" in its
  // place is turned down.
  home.daemon_pin(td::pin(1, kDaemonId, "0123abcd"));
  home.daemon_keys(2);
}

// The full road: id and keys both change, the old pair becomes a backup and the marker goes.
TEST(DaemonIdentityAdoption, NeverRegisteredAppTakesTheDaemonsIdAndKeys) {
  AdoptionHome home;
  daemon_signed_in(home);
  // Identity adoption is only open to an install with this marker. Without the check, a home that
  // lacked it would show up below as a puzzling refusal.
  ASSERT_TRUE(home.has(device::kNeverRegisteredFile));
  const std::string old_backup = backup_of(home.current().keys);
  // Held as bytes, since keys.bin is about to be overwritten and the backup must equal what it
  // held.
  const std::string old_keys = home.files().at("keys.bin");

  auto r = adopt_identity(home, kDaemonId, AdoptionHome::sign_pub_of(2));
  ASSERT_TRUE(std::holds_alternative<IdentityAdopted>(r)) << reason_of(r);

  EXPECT_EQ(home.current().device_id, kDaemonId);
  EXPECT_EQ(home.current().keys.verifying_key, AdoptionHome::keys_of(2).verifying_key);
  auto pin = device::load_pin(home.folder());
  ASSERT_TRUE(std::holds_alternative<device::DevicePin>(pin));
  EXPECT_EQ(std::get<device::DevicePin>(pin).device_id, kDaemonId);
  EXPECT_EQ(std::get<device::DevicePin>(pin).machine_id, "0123abcd");
  EXPECT_EQ(std::get<device::DevicePin>(pin).v, 1);
  // The replaced pair is the backup, byte for byte what keys.bin held.
  ASSERT_TRUE(home.has(old_backup));
  EXPECT_EQ(home.files().at(old_backup), old_keys);
  // With the marker gone, a further identity adoption on this install would be refused as an older
  // install.
  EXPECT_FALSE(home.has(device::kNeverRegisteredFile));
  EXPECT_TRUE(home.files_match_memory());
}

TEST(DaemonIdentityAdoption, TakesWhatTheDaemonStandinKeepsInItsHome) {
  AdoptionHome home;
  const DaemonDevice daemon = home.daemon_identity(std::string(kDaemonId));
  // A real copy is needed: the pair in memory is replaced by the adoption, and the old fingerprint
  // is what names the backup.
  const auto old_keys = home.current().keys.copy();
  auto r = adopt_identity(home, kDaemonId, daemon.sign_pub);
  ASSERT_TRUE(std::holds_alternative<IdentityAdopted>(r)) << reason_of(r);
  EXPECT_EQ(home.current().device_id, kDaemonId);
  EXPECT_EQ(common::base64_encode(home.current().keys.verifying_key), daemon.sign_pub);
  EXPECT_EQ(session::kx_fingerprint(home.current().keys), daemon.kx_fingerprint);
  EXPECT_TRUE(home.has(backup_of(old_keys)));
  EXPECT_TRUE(home.files_match_memory());
  // The daemon's own files are read, never changed.
  EXPECT_EQ(home.daemon_identity(std::nullopt).sign_pub, daemon.sign_pub);
}

// The daemon reports the app's own signing key, so there is no pair to take. No keys.json is laid
// out here, which shows that this road works without one.
TEST(DaemonIdentityAdoption, SameKeyWritesOnlyTheDeviceId) {
  AdoptionHome home;
  home.daemon_pin(td::pin(1, kDaemonId, "0123abcd"));
  const auto before = home.files();

  auto r = adopt_identity(home, kDaemonId, home.own_sign_pub());
  ASSERT_TRUE(std::holds_alternative<IdentityAdopted>(r)) << reason_of(r);
  const auto after = home.files();
  EXPECT_EQ(after.at("keys.bin"), before.at("keys.bin"));
  EXPECT_NE(after.at("identity.bin"), before.at("identity.bin"));
  // No pair was replaced, so no backup may appear either.
  for (const auto& [name, bytes] : after) EXPECT_FALSE(name.starts_with("keys.prev-")) << name;
  EXPECT_EQ(home.current().device_id, kDaemonId);
  EXPECT_TRUE(home.files_match_memory());
}

// Each case starts from a daemon that could be adopted and spoils one thing, so the reason given
// points to that one check.
TEST(DaemonIdentityAdoption, RefusalsLeaveEveryFileAsItWas) {
  struct Case {
    const char* name;
    std::function<void(AdoptionHome&)> arrange;
    // Empty stands for the app's own id, which is known only once the case's home has been built.
    std::string id;
    std::string reason;
  };
  const std::string daemon_id(kDaemonId);
  // The malformed id has 26 letters like a good one but in lower case. In the row with the wrong
  // key, keys.json holds set 1 while the daemon reports set 2.
  const std::vector<Case> cases = {
      {"registered before", [](AdoptionHome& h) { std::filesystem::remove(h.folder() / device::kNeverRegisteredFile); },
       daemon_id, "no never-registered marker (an older install)"},
      {"a sign-in started before",
       [](AdoptionHome& h) { session::testing::put_json(h.folder(), "auth-install.bin", session::testing::install_json()); },
       daemon_id,
       "a sign-in was started on this install before"},
      {"a daemon sign-out owed",
       [](AdoptionHome& h) { h.sessions().with_state([](session::SessionState& s) { s.daemon_logout_owed = true; }); },
       daemon_id, "a sign-out is owed or a session exists"},
      {"same device id", [](AdoptionHome&) {}, "", "same device id"},
      {"malformed id", [](AdoptionHome&) {}, "abcdefghijklmnopqrstuvwxyz", "the daemon's device id is malformed"},
      {"no daemon pin", [](AdoptionHome& h) { std::filesystem::remove(h.daemon_dir() / device::kDaemonPinFile); },
       daemon_id, "the daemon has no device pin"},
      {"daemon pin of another id", [](AdoptionHome& h) { h.daemon_pin(td::pin(1, td::kDeviceId, "0123abcd")); },
       daemon_id, "the daemon's pin is not the id it reported"},
      {"daemon pin of another machine", [](AdoptionHome& h) { h.daemon_pin(td::pin(1, kDaemonId, "feedbeef")); },
       daemon_id, "the daemon's pin and this machine do not share a machine id"},
      {"daemon pin of another OS user",
       [](AdoptionHome& h) { h.daemon_pin(td::pin(2, kDaemonId, "0123abcd", std::string("uid:4242"))); }, daemon_id,
       "the daemon's pin does not fit this machine or OS user"},
      {"daemon pin that is no pin", [](AdoptionHome& h) { h.daemon_file(device::kDaemonPinFile, "[1,2]"); }, daemon_id,
       "the daemon's device pin cannot be used (the daemon's device id file is not a device pin)"},
      {"keys.json not the reported key", [](AdoptionHome& h) { h.daemon_keys(1); }, daemon_id,
       "the daemon's keys cannot be taken (the daemon's keys.json is not the key the running daemon reported)"},
      {"no keys.json", [](AdoptionHome& h) { std::filesystem::remove(h.daemon_dir() / device::kDaemonKeysFile); },
       daemon_id, "the daemon's keys cannot be taken (the daemon has no keys.json)"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so that a removed marker or an owed sign-out does not decide the
    // next one.
    AdoptionHome home;
    daemon_signed_in(home);
    // Runs after daemon_signed_in because several cases overwrite or remove what that laid out.
    c.arrange(home);
    // Taken after arranging, since some cases change the app's own files themselves.
    const auto before = home.files();
    const std::string id = c.id.empty() ? home.own_device_id() : c.id;
    auto r = adopt_identity(home, id, AdoptionHome::sign_pub_of(2));
    EXPECT_EQ(reason_of(r), "refused: " + c.reason) << c.name;
    EXPECT_EQ(home.files(), before) << c.name;
    EXPECT_EQ(home.current().device_id, home.own_device_id()) << c.name;
  }
}

// keys.bin is replaced before identity.bin, so a failure on the second file finds the new keys
// already on disk. The whole snapshot is compared, so a backup left behind by the undone step
// would show as well.
TEST(DaemonIdentityAdoption, PinSaveFailurePutsTheKeysBack) {
  AdoptionHome home;
  daemon_signed_in(home);
  const auto before = home.files();
  home.ops().fail_replace_of = "identity.bin";
  auto r = adopt_identity(home, kDaemonId, AdoptionHome::sign_pub_of(2));
  EXPECT_EQ(reason_of(r), "refused: the device id cannot be saved (injected replace failure); the app's keys are back");
  EXPECT_EQ(home.files(), before);
  home.ops().fail_replace_of.clear();
  EXPECT_TRUE(home.files_match_memory());
}

TEST(DaemonIdentityAdoption, RefusedInstallPutsTheFilesBack) {
  AdoptionHome home;
  daemon_signed_in(home);
  const auto before = home.files();
  // The identity is closed just as identity.bin lands, so the new snapshot cannot go in.
  home.ops().after_replace_of = "identity.bin";
  // At this moment both files hold the daemon's identity while memory still holds the app's. The
  // roll-back has to undo two files, not one.
  home.ops().after_replace = [&home] { home.sessions().identity_chain().close(); };
  auto r = adopt_identity(home, kDaemonId, AdoptionHome::sign_pub_of(2));
  home.ops().after_replace = nullptr;
  // The result is a failure and not a refusal, unlike a pin that could not be saved, even though
  // the files are back in both cases.
  EXPECT_EQ(reason_of(r), "failed: the device identity is not loaded; identity.bin and keys.bin are back");
  EXPECT_EQ(home.files(), before);
  EXPECT_EQ(home.current().device_id, home.own_device_id());
  EXPECT_TRUE(home.files_match_memory());
}

// Here the undo itself breaks, so files and memory can no longer be trusted to agree and the
// identity has to stop being handed out.
TEST(DaemonIdentityAdoption, RollbackThatFailsDisablesTheIdentity) {
  AdoptionHome home;
  daemon_signed_in(home);
  home.ops().after_replace_of = "identity.bin";
  home.ops().after_replace = [&home] {
    home.sessions().identity_chain().close();
    // Set from inside the hook on purpose: by now the forward write of keys.bin has gone through,
    // so only the roll-back's write meets the fault. Set earlier, it would stop the adoption
    // before there was anything to roll back.
    home.ops().fail_replace_of = "keys.bin";
  };
  auto r = adopt_identity(home, kDaemonId, AdoptionHome::sign_pub_of(2));
  home.ops().after_replace = nullptr;
  // Only the start is compared; the detail that follows is left open.
  EXPECT_TRUE(reason_of(r).starts_with("failed: the device identity is not loaded; and the files could not be put back"))
      << reason_of(r);
  auto id = home.sessions().device_id();
  // The id is withheld with an error rather than served from the old snapshot, and the text says
  // that this lasts until a restart.
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "the device identity is unusable until the app restarts (a device key write failed)");
}

// --- key adoption ----------------------------------------------------------------------------

std::string word_of(const KeyAdoption& r) {
  // The word alone tells the outcome; where the result carries a detail it follows after a colon,
  // so one comparison covers both.
  std::string out(result_word(r));
  if (const auto* x = std::get_if<KeysNotAdoptable>(&r)) out += ": " + x->reason;
  if (const auto* x = std::get_if<KeysUnreadable>(&r)) out += ": " + x->cause;
  if (const auto* x = std::get_if<KeysWriteFailed>(&r)) out += ": " + x->cause;
  // A note is added only when there is one: an owed sign-out gives plain "busy", a rolled-back
  // install gives "busy: " and its explanation.
  if (const auto* x = std::get_if<KeysBusy>(&r); x && !x->note.empty()) out += ": " + x->note;
  return out;
}

// Adopts twice in a row. The device id and identity.bin must not move, and no daemon pin is laid
// out, so this road works without one.
TEST(DaemonKeyAdoption, ExactCopyReplacesTheKeysAndKeepsEachReplacedPair) {
  AdoptionHome home;
  // Copied because the backup's name is needed after this pair has left memory.
  const auto first_old = home.current().keys.copy();
  const std::string pin_before = home.files().at("identity.bin");
  home.daemon_keys(2);
  auto r = adopt_keys(home, home.own_device_id(), AdoptionHome::sign_pub_of(2));
  ASSERT_EQ(word_of(r), "adopted");
  EXPECT_EQ(home.current().keys.verifying_key, AdoptionHome::keys_of(2).verifying_key);
  EXPECT_EQ(home.current().device_id, home.own_device_id());
  EXPECT_EQ(home.files().at("identity.bin"), pin_before);
  EXPECT_TRUE(home.has(backup_of(first_old)));
  EXPECT_TRUE(home.files_match_memory());

  // The daemon moved on to another pair: a second backup, of the pair just replaced.
  home.daemon_keys(1);
  ASSERT_EQ(word_of(adopt_keys(home, home.own_device_id(), AdoptionHome::sign_pub_of(1))), "adopted");
  // The first backup must survive the second adoption. Names made from fingerprints keep the two
  // from overwriting each other.
  EXPECT_TRUE(home.has(backup_of(first_old)));
  EXPECT_TRUE(home.has(backup_of(AdoptionHome::keys_of(2))));
  EXPECT_NE(backup_of(first_old), backup_of(AdoptionHome::keys_of(2)));
  EXPECT_EQ(home.current().keys.verifying_key, AdoptionHome::keys_of(1).verifying_key);
  EXPECT_TRUE(home.files_match_memory());
}

TEST(DaemonKeyAdoption, FollowsTheDaemonStandinThroughAKeyChange) {
  AdoptionHome home;
  const auto own = home.current().keys.copy();
  const DaemonDevice first = home.daemon_identity(std::nullopt);
  // The app passes its own id each time; another id would end as id_changed.
  ASSERT_EQ(word_of(adopt_keys(home, home.own_device_id(), first.sign_pub)), "adopted");
  EXPECT_EQ(session::kx_fingerprint(home.current().keys), first.kx_fingerprint);
  // The daemon replaces its pair (keeping its own keys.prev-*.json); the next adoption follows.
  const DaemonDevice second = home.daemon_identity(std::nullopt, true);
  EXPECT_TRUE(std::filesystem::exists(home.daemon_dir() / ("keys.prev-" + first.kx_fingerprint + ".json")));
  // The key the daemon reported before is no longer what its keys.json holds.
  EXPECT_EQ(word_of(adopt_keys(home, home.own_device_id(), first.sign_pub)),
            "not_adoptable: the daemon's keys.json is not the key the running daemon reported");
  ASSERT_EQ(word_of(adopt_keys(home, home.own_device_id(), second.sign_pub)), "adopted");
  EXPECT_EQ(session::kx_fingerprint(home.current().keys), second.kx_fingerprint);
  EXPECT_TRUE(home.has(backup_of(own)));
  // The refused call in between changed nothing, so the pair replaced last is the first one taken
  // from the daemon, and its fingerprint names this backup.
  EXPECT_TRUE(home.has(key_backup_name(first.kx_fingerprint)));
  EXPECT_TRUE(home.files_match_memory());
}

// The expected words separate a key that is missing or does not match (not_adoptable) from a file
// that cannot be understood (unreadable), a store that is not free (busy) and a failed write.
TEST(DaemonKeyAdoption, OtherRoadsLeaveTheFilesAlone) {
  struct Case {
    const char* name;
    std::function<void(AdoptionHome&)> arrange;
    // True passes the daemon's id in place of the app's own.
    bool other_id;
    std::string word;
  };
  const std::vector<Case> cases = {
      {"another device id", [](AdoptionHome& h) { h.daemon_keys(2); }, true, "id_changed"},
      {"keys.json not the reported key", [](AdoptionHome& h) { h.daemon_keys(1); }, false,
       "not_adoptable: the daemon's keys.json is not the key the running daemon reported"},
      {"no keys.json", [](AdoptionHome&) {}, false, "not_adoptable: the daemon has no keys.json"},
      {"keys.json of another shape", [](AdoptionHome& h) { h.daemon_file(device::kDaemonKeysFile, R"({"v":1})"); },
       false, "unreadable: keys.json is not the expected JSON shape"},
      {"a daemon sign-out owed",
       [](AdoptionHome& h) {
         // The keys are good ones, so the owed sign-out alone accounts for "busy".
         h.daemon_keys(2);
         h.sessions().with_state([](session::SessionState& s) { s.daemon_logout_owed = true; });
       },
       false, "busy"},
      {"keys.bin cannot be written",
       [](AdoptionHome& h) {
         h.daemon_keys(2);
         // The pair passes its checks first; the fault strikes only when keys.bin is to be
         // replaced.
         h.ops().fail_replace_of = "keys.bin";
       },
       false, "write_failed: injected replace failure"},
  };
  for (const auto& c : cases) {
    AdoptionHome home;
    c.arrange(home);
    const auto before = home.files();
    // The reported key is set 2 in each case, so a keys.json holding set 1 is a mismatch.
    auto r = adopt_keys(home, c.other_id ? std::string(kDaemonId) : home.own_device_id(), AdoptionHome::sign_pub_of(2));
    EXPECT_EQ(word_of(r), c.word) << c.name;
    EXPECT_EQ(home.files(), before) << c.name;
    // Memory is checked too: a road that left the files alone but swapped the pair in memory would
    // pass the line above.
    EXPECT_EQ(common::base64_encode(home.current().keys.verifying_key), home.own_sign_pub()) << c.name;
  }
}

TEST(DaemonKeyAdoption, RefusedInstallPutsKeysBinBack) {
  AdoptionHome home;
  home.daemon_keys(2);
  const auto before = home.files();
  // A copy of the value, not a reference, so it still holds the old key after the adoption.
  const auto own = home.current().keys.verifying_key;
  home.ops().after_replace_of = "keys.bin";
  home.ops().after_replace = [&home] {
    home.ops().after_replace = nullptr;  // the roll-back's own write must not close it again
    home.sessions().identity_chain().close();
  };
  auto r = adopt_keys(home, home.own_device_id(), AdoptionHome::sign_pub_of(2));
  // The write itself succeeded and was undone, so the word is "busy" and not "write_failed".
  EXPECT_EQ(word_of(r), "busy: the device identity is not loaded; keys.bin is back");
  EXPECT_EQ(home.files(), before);
  EXPECT_EQ(home.current().keys.verifying_key, own);
  EXPECT_TRUE(home.files_match_memory());
}

}  // namespace
}  // namespace zelk::desktop::signin
