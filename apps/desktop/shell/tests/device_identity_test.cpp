/*
 * Runs the choice of a device id and key pair against a scratch folder and simulated hardware,
 * then checks the returned identity, the files left on disk and the log lines. An installation is
 * first arranged by writing pins, key files, session facts or a marker; `establish_identity` is
 * then called on its store, and the folder is read back. App files are wrapped in a record header,
 * while the daemon's files beside them are plain JSON. The later tests call the decision function
 * and the helpers directly, with readings and pins built by hand.
 */
#include "device/identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "device_support.hpp"
#include "support/scratch.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::device {
namespace {

using test_device::FakeSessionStore;
using test_device::HardwareRoot;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// Builds the bytes of an app file: the eight-character tag, one NUL byte, then the payload. The
// NUL is added as a char because a string literal "\0" would append nothing. The byte after the
// tag matters: a file with \x01 in that place is reported further down as protected with Windows
// DPAPI.
std::string record(std::string_view payload) { return std::string("ZELKSEC1") + '\0' + std::string(payload); }

// Compares whole messages, so a test using this pins the exact wording; a message that merely
// contains the text does not count.
bool logged(const common::log::Capture& logs, std::string_view text) {
  const auto m = logs.messages();
  return std::find(m.begin(), m.end(), text) != m.end();
}

// For messages whose tail carries parser detail that the test does not want to fix word for word.
bool logged_prefix(const common::log::Capture& logs, std::string_view prefix) {
  const auto m = logs.messages();
  return std::any_of(m.begin(), m.end(), [&](const std::string& s) { return s.starts_with(prefix); });
}

// One installation: a fixture computer, a data folder whose "device" folder serves as both the
// device store and the daemon device folder, and the session facts.
struct Installation {
  // The store is constructed before the body fills in the usual hardware files, so nothing may
  // take a reading from it until this constructor has finished.
  Installation() : base("identity"), store(base.path(), hardware) { test_device::usual_hardware(hardware); }

  // Goes through the store's own reading, so the expected values in the tests come from the same
  // source that `establish_identity` is given.
  HardwareIds readings() { return hardware_ids(store.hardware_reading()); }
  // Dereferences without a check, so it may be used only while the fixture hardware yields a
  // fingerprint. The test for missing readings builds its own hardware root and store instead.
  HardwareFingerprint fp() { return *fingerprint(readings()); }
  // The scope is the literal "uid:1000", which is what the fixture hardware reports as the OS
  // user, not the user running the test.
  std::string per_user_id() { return user_device_id(fp().hw_hash, "uid:1000"); }
  // A pin that fits this computer and OS user (its hw_hash is this computer's).
  DevicePin fitting_pin(std::string_view id, std::uint8_t v = 2) {
    // The fields go in by position: version, device id, hardware hash, machine id, pin time,
    // scope. Version 2 ties the pin to an OS user and so needs a scope; version 1 is machine-wide
    // and has none. The old fixed pin time lets a test tell this pin from one stamped during the
    // run.
    DevicePin p{v, std::string(id), fp().hw_hash, "0123abcd", "2024-01-01T00:00:00Z", std::nullopt};
    if (v == 2) p.scope = "uid:1000";
    return p;
  }
  std::filesystem::path dir() const { return store.folder(); }
  // Plain JSON plus a line feed, the same form in which the app offers its own pin to the daemon.
  void daemon_pin(const DevicePin& p) { write_file(dir() / "identity.json", encode_pin(p) + "\n"); }
  // The set number picks one of the fixed key records. Sets 1 and 2 have different keys, so a test
  // can make the app and the daemon agree or disagree.
  void daemon_keys(int set = 1) {
    write_file(dir() / "keys.json", std::string(encode_keys_file(test_device::keys_record(set)).view()));
  }
  // The same encoding as the daemon's pin, but inside the record header and without the final line
  // feed.
  void app_pin(const DevicePin& p) { write_file(dir() / "identity.bin", record(encode_pin(p))); }
  void app_keys(int set = 1) {
    write_file(dir() / "keys.bin", record(encode_keys_file(test_device::keys_record(set)).view()));
  }
  // Reads back from disk, not from the returned identity, so it shows what a restart would find.
  // `std::get` throws if the load gave a problem instead of a pin, which fails the test.
  DevicePin saved_pin() { return std::get<DevicePin>(load_pin(dir())); }
  // The public half of the signing key is enough to tell which key set is stored.
  std::string keys_sign_x() { return std::get<DeviceKeys>(load_keys(dir())).to_file().sign.x; }

  // The order of these three members matters: they are constructed from top to bottom, and the
  // store's initializer uses both the folder and the hardware. Destruction runs the other way, so
  // the store goes first.
  HardwareRoot hardware;
  ScratchDir base;
  FakeSessionStore store;
};

// With no keys and no pins at all, the id is derived from the hardware hash and the OS user, and
// saved as a version 2 pin.
TEST(IdentityEstablishment, FreshInstallationPinsPerUserIdOffersItAndKeepsItAcrossRestarts) {
  Installation inst;
  common::log::Capture logs;
  auto first = establish_identity(inst.store);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->device_id, inst.per_user_id());
  EXPECT_EQ(first->hw_hash, inst.fp().hw_hash);
  // The second part is the machine id, the third the disk serial. The text ends in a bar because
  // the last part is empty on this fixture.
  EXPECT_EQ(first->text, "linux|0123abcd|DISK-1|Test CPU|");

  const DevicePin saved = inst.saved_pin();
  EXPECT_EQ(saved.v, 2);
  EXPECT_EQ(saved.scope, "uid:1000");
  EXPECT_EQ(saved.machine_id, "0123abcd");
  // The same pin was offered to the daemon, as plain JSON with a final line feed.
  EXPECT_EQ(read_file(inst.dir() / "identity.json"), encode_pin(saved) + "\n");
  // The marker is a record like the other app files, with "1" as its payload. The interrupted
  // adoption test below depends on it.
  EXPECT_EQ(read_file(inst.dir() / "never-registered.bin"), record("1"));
  EXPECT_TRUE(logged(logs, "device keys generated in " + inst.dir().string()));
  EXPECT_TRUE(logged(logs, "device id " + first->device_id));
  const auto keys_bin = read_file(inst.dir() / "keys.bin");
  const auto pin_bin = read_file(inst.dir() / "identity.bin");

  // A restart (a new store, a new reading cache) gets the same id and keys and writes nothing.
  FakeSessionStore again(inst.base.path(), inst.hardware);
  // Same folder and hardware but nothing carried over in memory, so equal ids and keys can come
  // only from the files.
  auto second = establish_identity(again);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_EQ(second->keys.verifying_key, first->keys.verifying_key);
  EXPECT_EQ(second->keys.kx_public, first->keys.kx_public);
  EXPECT_TRUE(second->keys.signing_seed == first->keys.signing_seed);
  EXPECT_EQ(read_file(inst.dir() / "keys.bin"), keys_bin);
  EXPECT_EQ(read_file(inst.dir() / "identity.bin"), pin_bin);
  // Comparing the two runs would miss a pair that was wrong from the start, so the public key is
  // derived again from the seed.
  EXPECT_EQ(common::ed25519_public_from_seed(second->keys.signing_seed.span()).value(), second->keys.verifying_key);
}

// The marker claims that this device id cannot have been registered yet. A session, an unreadable
// session file or keys taken from the daemon each leave that in doubt, so one of them is enough to
// keep the marker from being written.
TEST(IdentityEstablishment, NeverRegisteredMarkerOnlyForAFirstInstallationWithoutSession) {
  struct Case {
    const char* name;
    bool loaded;
    bool unreadable;
    bool daemon_keys;
    bool marker;
  } cases[] = {
      {"fresh", false, false, false, true},
      {"session loaded", true, false, false, false},
      {"session file unreadable", false, true, false, false},
      {"keys taken over", false, false, true, false},
  };
  for (const auto& c : cases) {
    Installation inst;
    // The two flags are, in order, session loaded and session file unreadable. They must be set
    // before the identity is established.
    inst.store.state = {c.loaded, c.unreadable};
    if (c.daemon_keys) inst.daemon_keys();
    ASSERT_TRUE(establish_identity(inst.store)) << c.name;
    EXPECT_EQ(std::filesystem::exists(inst.dir() / "never-registered.bin"), c.marker) << c.name;
  }
}

// There are no key files here, so the installation counts as fresh and picks its per-user id. The
// daemon's pin is met when that id is offered, and the outcome depends on whether the pin fits.
TEST(IdentityEstablishment, DaemonPinnedFirstJustBeforeTheLink) {
  // Fits this machine and OS user: adopted, and the daemon's file is left as it was.
  {
    Installation inst;
    const auto theirs = inst.fitting_pin(test_device::kOtherDeviceId);
    inst.daemon_pin(theirs);
    const auto before = read_file(inst.dir() / "identity.json");
    common::log::Capture logs;
    auto id = establish_identity(inst.store);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->device_id, test_device::kOtherDeviceId);
    EXPECT_TRUE(logged(logs, "adopting the device id the daemon pinned first"));
    EXPECT_EQ(inst.saved_pin().device_id, test_device::kOtherDeviceId);
    // The adopted id is saved in a pin of the app's own with a new time, not as a copy of the
    // daemon's file.
    EXPECT_NE(inst.saved_pin().pinned_at, theirs.pinned_at);
    EXPECT_EQ(read_file(inst.dir() / "identity.json"), before);
  }
  // Another machine's pin: each keeps its own.
  {
    Installation inst;
    auto theirs = inst.fitting_pin(test_device::kOtherDeviceId);
    // The fixture's machine id is "0123abcd", so "ffff" makes the pin foreign although its
    // hardware hash still matches.
    theirs.machine_id = "ffff";
    inst.daemon_pin(theirs);
    const auto before = read_file(inst.dir() / "identity.json");
    auto id = establish_identity(inst.store);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->device_id, inst.per_user_id());
    EXPECT_EQ(inst.saved_pin().device_id, inst.per_user_id());
    EXPECT_EQ(read_file(inst.dir() / "identity.json"), before);
  }
  // A damaged daemon pin in the way stops the establishment; an unreadable one as well.
  {
    Installation inst;
    // Valid JSON but no pin, which counts as damage and not as a failure to read.
    write_file(inst.dir() / "identity.json", "{}");
    EXPECT_EQ(establish_identity(inst.store).error(), kPinDamagedText);
    // Stopping must leave no app pin behind; a saved one would settle the id on the next start
    // before the damage was dealt with.
    EXPECT_FALSE(std::filesystem::exists(inst.dir() / "identity.bin"));
  }
}

// A keys.json without app keys means the daemon was set up earlier, so its keys are imported and
// its pin is looked at before an id is chosen.
TEST(IdentityEstablishment, DaemonFirstRoadAdoptsItsPinAndTakesOverItsKeys) {
  Installation inst;
  // Set 2 differs from the default set, which makes the comparison of the signing key below
  // meaningful.
  inst.daemon_keys(2);
  const auto theirs = inst.fitting_pin(test_device::kOtherDeviceId);
  inst.daemon_pin(theirs);
  common::log::Capture logs;
  auto id = establish_identity(inst.store);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->device_id, test_device::kOtherDeviceId);
  // Written although the daemon's pin was kept as it is.
  EXPECT_EQ(inst.saved_pin().device_id, test_device::kOtherDeviceId);
  EXPECT_EQ(inst.keys_sign_x(), test_device::keys_record(2).sign.x);
  // The same folder is passed twice because this fixture uses one folder for the app's keys.bin
  // and the daemon's keys.json.
  EXPECT_TRUE(same_keys_as_daemon(inst.dir(), inst.dir()));
  EXPECT_TRUE(logged(logs, "device keys taken over from the daemon in " + inst.dir().string()));
  EXPECT_FALSE(std::filesystem::exists(inst.dir() / "never-registered.bin"));

  // keys.json alone, no daemon pin: a new machine-wide id (not fresh, so not the per-user one).
  Installation bare;
  // Imported keys make the installation not fresh. The id therefore comes from the hardware hash
  // alone and the pin is version 1, and it is not offered to the daemon.
  bare.daemon_keys();
  auto machine = establish_identity(bare.store);
  ASSERT_TRUE(machine) << machine.error();
  EXPECT_EQ(machine->device_id, bare.fp().device_id);
  EXPECT_EQ(bare.saved_pin().v, 1);
  EXPECT_FALSE(std::filesystem::exists(bare.dir() / "identity.json"));
}

TEST(IdentityEstablishment, DaemonPinProblemsOnTheDaemonFirstRoad) {
  {
    Installation inst;
    inst.daemon_keys();
    // A directory under the file's name makes the read fail for root too, which removing
    // permissions would not do.
    std::filesystem::create_directories(inst.dir() / "identity.json");
    common::log::Capture logs;
    EXPECT_EQ(establish_identity(inst.store).error(), kPinUnreadableText);
    EXPECT_TRUE(logged(logs, "the daemon's device id cannot be read (cannot read the daemon's device id: is a directory)"));
  }
  {
    Installation inst;
    inst.daemon_keys();
    // Well-formed JSON of the wrong shape is reported as damaged, while the directory above is
    // reported as unreadable. The two must stay apart because the caller gets a different error
    // text for each.
    write_file(inst.dir() / "identity.json", "[1]");
    common::log::Capture logs;
    EXPECT_EQ(establish_identity(inst.store).error(), kPinDamagedText);
    EXPECT_TRUE(logged(logs, "the daemon's device id is damaged (the daemon's device id file is not a device pin)"));
  }
}

// Sets up the state after the daemon's id won but the app's pin was not yet changed: both pins
// exist and name different ids. The app moves to the daemon's id only if the marker is present,
// both sides hold the same keys and the daemon's pin fits. Each of the last three rows breaks one
// of these conditions.
TEST(IdentityEstablishment, InterruptedAdoption) {
  struct Case {
    const char* name;
    bool marker;
    int daemon_key_set;
    std::string daemon_machine;
    bool adopted;
  } cases[] = {
      {"marker, fitting pin, same keys", true, 1, "0123abcd", true},
      {"no marker", false, 1, "0123abcd", false},
      {"keys differ", true, 2, "0123abcd", false},
      {"daemon pin of another machine", true, 1, "ffff", false},
  };
  for (const auto& c : cases) {
    Installation inst;
    inst.app_keys(1);
    inst.daemon_keys(c.daemon_key_set);
    // A version 1 pin that fits this machine, so without the adoption step it would simply be
    // kept. That is what the three refused rows expect.
    inst.app_pin(inst.fitting_pin(test_device::kDeviceId, 1));
    auto theirs = inst.fitting_pin(test_device::kOtherDeviceId);
    theirs.machine_id = c.daemon_machine;
    inst.daemon_pin(theirs);
    if (c.marker) write_file(inst.dir() / "never-registered.bin", record("1"));
    common::log::Capture logs;
    auto id = establish_identity(inst.store);
    ASSERT_TRUE(id) << c.name << ": " << id.error();
    EXPECT_EQ(id->device_id, c.adopted ? test_device::kOtherDeviceId : test_device::kDeviceId) << c.name;
    // The file must agree with the returned id, or the next start would come up with the other
    // one.
    EXPECT_EQ(inst.saved_pin().device_id, id->device_id) << c.name;
    EXPECT_EQ(logged(logs, "finishing an interrupted device id adoption"), c.adopted) << c.name;
  }
}

TEST(IdentityEstablishment, AccountIdAndSavedPins) {
  // An account id names the new pin when no pin is saved; no pin is offered to the daemon then.
  {
    Installation inst;
    // The folder is empty, so this would otherwise be a fresh installation with the per-user id;
    // the account id goes before that.
    inst.store.account_id = std::string(test_device::kOtherDeviceId);
    auto id = establish_identity(inst.store);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->device_id, test_device::kOtherDeviceId);
    EXPECT_EQ(inst.saved_pin().v, 1);  // not this OS user's derived id, so no scope
    EXPECT_FALSE(std::filesystem::exists(inst.dir() / "identity.json"));
  }
  // A saved pin that fits is kept and not written again; the account id plays no part.
  {
    Installation inst;
    // Existing keys and a fitting pin make this an ordinary restart.
    inst.app_keys();
    inst.app_pin(inst.fitting_pin(test_device::kDeviceId, 1));
    inst.store.account_id = std::string(test_device::kOtherDeviceId);
    const auto before = read_file(inst.dir() / "identity.bin");
    auto id = establish_identity(inst.store);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->device_id, test_device::kDeviceId);
    EXPECT_EQ(read_file(inst.dir() / "identity.bin"), before);
  }
  // A saved pin of another machine is replaced by the machine-wide id (key files exist).
  {
    Installation inst;
    inst.app_keys();
    // The id and hash stay as they were and only the machine id changes from "0123abcd" to "ffff",
    // so the mismatch of machine ids alone causes the replacement.
    auto other = inst.fitting_pin(test_device::kDeviceId, 1);
    other.machine_id = "ffff";
    inst.app_pin(other);
    auto id = establish_identity(inst.store);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->device_id, inst.fp().device_id);
    EXPECT_EQ(inst.saved_pin().device_id, inst.fp().device_id);
  }
}

TEST(IdentityEstablishment, SavedPinProblemsAndMissingFingerprint) {
  {
    Installation inst;
    // The record header is intact and only the payload is no pin. The file must survive unchanged,
    // because the error ends the run without replacing the saved id.
    write_file(inst.dir() / "identity.bin", record("{}"));
    common::log::Capture logs;
    EXPECT_EQ(establish_identity(inst.store).error(), kPinDamagedText);
    EXPECT_TRUE(logged(logs, "the saved device id cannot be read (not a device pin)"));
    EXPECT_EQ(read_file(inst.dir() / "identity.bin"), record("{}"));
  }
  {
    Installation inst;
    std::filesystem::create_directories(inst.dir() / "identity.bin");
    EXPECT_EQ(establish_identity(inst.store).error(), kPinUnreadableText);
  }
  {
    // A damaged app pin with an unreadable daemon pin is an input/output problem.
    Installation inst;
    write_file(inst.dir() / "identity.bin", record("{}"));
    std::filesystem::create_directories(inst.dir() / "identity.json");
    EXPECT_EQ(establish_identity(inst.store).error(), kPinUnreadableText);
  }
  {
    // With just a machine id there are too few readings for a fingerprint, so no new id can be
    // derived.
    HardwareRoot bare;
    bare.mode("empty");
    bare.file("/etc/machine-id", "abc\n");
    ScratchDir base("identity-bare");
    FakeSessionStore store(base.path(), bare);
    EXPECT_EQ(establish_identity(store).error(), kNoFingerprintText);
    // A fitting saved pin needs no fingerprint.
    DevicePin pin{1, std::string(test_device::kDeviceId), std::string(test_device::kHwHash), "abc", "t", std::nullopt};
    // The pin's machine id "abc" matches the reading "abc\n" once the line feed is trimmed. That
    // match is enough to keep the pin, and its stored hash serves in place of one that cannot be
    // computed.
    ASSERT_TRUE(save_pin(store.device_store(), pin));
    auto kept = establish_identity(store);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->device_id, test_device::kDeviceId);
    EXPECT_EQ(kept->text, "");
  }
}

// Unusable keys are replaced only after their bytes are kept under a name made from their own
// hash. The same damage therefore gives the same name, and a copy that is already there can be
// recognised.
TEST(IdentityEstablishment, UnusableKeyFileIsCopiedAsideAndReplaced) {
  Installation inst;
  const std::string damaged = record("{\"v\":1,\"sign\":");
  write_file(inst.dir() / "keys.bin", damaged);
  common::log::Capture logs;
  auto id = establish_identity(inst.store);
  ASSERT_TRUE(id) << id.error();
  // The hash covers the whole file, header included, and its first 16 hex digits go into the name.
  const std::string copy =
      "keys.damaged-" + common::sha256_hex(common::byte_view(damaged)).substr(0, 16) + ".bin";
  EXPECT_EQ(read_file(inst.dir() / copy), damaged);
  EXPECT_TRUE(logged_prefix(logs, "device keys file unusable ("));
  EXPECT_TRUE(std::holds_alternative<DeviceKeys>(load_keys(inst.dir())));

  // The same damage again: the copy is already there, so it goes on.
  write_file(inst.dir() / "keys.bin", damaged);
  ASSERT_TRUE(establish_identity(inst.store));
  // A different file under the copy's name stops it.
  write_file(inst.dir() / "keys.bin", damaged);
  // The name promises the damaged bytes but the content differs. Going on would lose the only copy
  // of the damaged keys, so establishment stops and keys.bin stays.
  write_file(inst.dir() / copy, "something else");
  EXPECT_EQ(establish_identity(inst.store).error(), "a different file is in the way of the backup");
  EXPECT_EQ(read_file(inst.dir() / "keys.bin"), damaged);

  // Keys whose public half does not match are damage too.
  auto mismatched = test_device::keys_record();
  // Both halves are well formed, but the public key belongs to set 2 and the private one to set 1.
  // Parsing succeeds, and the fault shows only when the public key is checked against the private
  // one.
  mismatched.sign.x = test_device::keys_record(2).sign.x;
  std::filesystem::remove(inst.dir() / copy);
  write_file(inst.dir() / "keys.bin", record(encode_keys_file(mismatched).view()));
  common::log::Capture again;
  ASSERT_TRUE(establish_identity(inst.store));
  EXPECT_TRUE(logged(again, "device keys file unusable (device keys file is inconsistent (public key mismatch)); "
                            "generated new device keys"));
}

// A whole JSON object with an integer version other than 1 may hold good keys written by another
// program version. Replacing them would lose the device's identity, so this is an error and not
// damage. The number need not fit a byte: 300 and -1 are refused in the same way, and the other
// fields need not have the known shape.
TEST(IdentityEstablishment, KeyFileOfAnotherVersionIsKeptAndRefused) {
  auto newer = test_device::keys_record();
  newer.v = 2;
  struct Case {
    std::string payload;
    std::string version;
  } cases[] = {
      {std::string(encode_keys_file(newer).view()), "2"},
      {"{\"v\":300}", "300"},
      {"{\"created_at\":\"t\",\"v\":0,\"keys\":[{\"alg\":\"ed25519\"}]}", "0"},
      {"{\"v\":-1}", "-1"},
  };
  for (const auto& c : cases) {
    Installation inst;
    write_file(inst.dir() / "keys.bin", record(c.payload));
    auto id = establish_identity(inst.store);
    ASSERT_FALSE(id) << c.payload;
    EXPECT_EQ(id.error(), "the device keys file " + (inst.dir() / "keys.bin").string() +
                              " is of a version or shape this app does not know (unsupported device keys version " +
                              c.version + "); it is kept as it is and no new keys are generated");
    EXPECT_EQ(read_file(inst.dir() / "keys.bin"), record(c.payload));
    // Not even a copy is made, since the original stays in place.
    for (const auto& e : std::filesystem::directory_iterator(inst.dir()))
      EXPECT_FALSE(e.path().filename().string().starts_with("keys.damaged-")) << e.path();
  }
}

// The counterpart of the test above: these payloads cannot be a sound file of another version, so
// they are copied aside and new keys are made. A 2 in the version field does not save a file that
// is cut short, gives the field twice or uses the array form.
TEST(IdentityEstablishment, PlainlyDamagedKeyFilesAreKeptAsideAndReplaced) {
  std::string renamed(encode_keys_file(test_device::keys_record()).view());
  // The replaced length of 4 covers the quotes around the name, so the result is still valid JSON
  // that lacks the field.
  renamed.replace(renamed.find("\"kx\""), 4, "\"kex\"");
  auto newer = test_device::keys_record();
  newer.v = 2;
  struct Case {
    std::string what;
    std::string payload;
    // Some rows give just the beginning, because the check is by prefix. Columns count from 1: in
    // {"v":"2"} the string's closing quote is character 8, and in [1,2 the 1 is taken as the
    // version, so the 2 at column 4 stands where a key pair is expected.
    std::string reason;  // how the log names the damage
  } cases[] = {
      {"not JSON", "not json", "invalid type: null, expected struct DeviceKeysFile"},
      {"an empty object", "{}", "missing field `v` at line 1 column 2"},
      {"a key field renamed", renamed, "missing field `kx`"},
      {"cut short", "[1,2", "invalid type: integer, expected struct KeyPairFile at line 1 column 4"},
      {"a version that is no integer", "{\"v\":\"2\"}", "invalid type: string, expected u8 at line 1 column 8"},
      {"a version with a fraction", "{\"v\":2.0}", "invalid type: floating point, expected u8 at line 1 column 8"},
      {"a version given twice", "{\"v\":2,\"v\":2}", "duplicate field `v` at line 1 column 11"},
      {"another version in the array form", "[2]", "invalid length"},
      {"a key of the wrong type, quoted nowhere", "{\"v\":1,\"sign\":\"SECRET-SEED\",\"kx\":{},\"created_at\":\"t\"}",
       "invalid type: string, expected struct KeyPairFile at line 1 column 27"},
      {"an object cut short after another version", "{\"v\":2,\"sign\":", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    Installation inst;
    write_file(inst.dir() / "keys.bin", record(c.payload));
    common::log::Capture logs;
    auto id = establish_identity(inst.store);
    ASSERT_TRUE(id) << c.what << ": " << id.error();
    const std::string copy = "keys.damaged-" + common::sha256_hex(common::byte_view(record(c.payload))).substr(0, 16) + ".bin";
    EXPECT_EQ(read_file(inst.dir() / copy), record(c.payload)) << c.what;
    EXPECT_TRUE(std::holds_alternative<DeviceKeys>(load_keys(inst.dir()))) << c.what;
    std::string lines;
    for (const auto& line : logs.lines()) {
      // Key files hold private seeds, so an error may name the type it found but must not quote
      // the value. The row with this marker text puts it where a key pair belongs.
      EXPECT_EQ(line.find("SECRET-SEED"), std::string::npos) << line;
      lines += line + "\n";
    }
    EXPECT_TRUE(logged_prefix(logs, "device keys file unusable (" + c.reason)) << c.what << ":\n" << lines;
  }
}

TEST(IdentityEstablishment, DaemonKeyProblems) {
  {
    Installation inst;
    // Readable JSON without the needed fields holds no keys to import, so new ones are generated
    // and startup goes on.
    write_file(inst.dir() / "keys.json", "{\"v\":1}");
    inst.daemon_pin(inst.fitting_pin(test_device::kOtherDeviceId));
    common::log::Capture logs;
    auto id = establish_identity(inst.store);
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(logged(logs, "daemon device keys not imported (keys.json is not the expected JSON shape); "
                             "generating new device keys"));
    EXPECT_NE(inst.keys_sign_x(), test_device::keys_record().sign.x);
  }
  {
    Installation inst;
    // A lone 0xff byte is not valid UTF-8. Unlike the case above this stops the run, and no
    // keys.bin may appear, since new keys would then differ from whatever the daemon holds.
    write_file(inst.dir() / "keys.json", "\xff");
    EXPECT_EQ(establish_identity(inst.store).error(),
              "the daemon's device keys cannot be read (keys.json is not valid text, so the daemon could not keep "
              "an exact copy); not generating new keys");
    EXPECT_FALSE(std::filesystem::exists(inst.dir() / "keys.bin"));
  }
  {
    Installation inst;
    // The tag is right but the next byte is \x01 and not NUL. It is recognised as a protected file
    // from another system, so it is neither treated as damage nor replaced.
    write_file(inst.dir() / "keys.bin", "ZELKSEC1\x01");
    EXPECT_EQ(establish_identity(inst.store).error(),
              "this file was protected with Windows DPAPI and cannot be read on this system");
  }
}

// Offering the pin to the daemon comes on top of the app's own pin, so a failure there must not
// cost the app its identity.
TEST(IdentityEstablishment, FailedOfferToTheDaemonIsOnlyLogged) {
  Installation inst;
  const auto daemon = inst.base.path() / "daemon-device";
  std::filesystem::create_directories(daemon);
  // Giving a folder to another user needs privileges, hence the skip. The group argument of -1
  // leaves the group as it is.
  if (::chown(daemon.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "needs root";
  inst.store.set_daemon_dir(daemon);
  common::log::Capture logs;
  auto id = establish_identity(inst.store);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->device_id, inst.per_user_id());
  EXPECT_TRUE(logged(logs, "cannot save the device id for the service (refusing the private folder " +
                               daemon.string() + ": it belongs to another user (uid " +
                               std::to_string(::geteuid() + 1) + "))"));
  EXPECT_FALSE(std::filesystem::exists(daemon / "identity.json"));
}

// Calls the decision without any files. A pin that fits is kept; otherwise a new id is chosen,
// from the account if no pin was given, then per user if fresh and the user is known, else
// machine-wide. Without a fingerprint and a fitting pin there is no choice at all.
TEST(PinDecision, Table) {
  HardwareRoot root;
  test_device::usual_hardware(root);
  HardwareReading cache(root.sources());
  const HardwareIds r = hardware_ids(cache);
  const auto f = *fingerprint(r);
  const std::string per_user = user_device_id(f.hw_hash, "uid:1000");
  HardwareIds no_scope = r;
  // A missing reading is not a mismatch: with the user or the machine id unknown, a pin naming
  // another one is still kept.
  no_scope.user_scope.reset();
  HardwareIds no_machine = r;
  no_machine.machine_id.reset();
  // A machine id and a user alone are too little for a fingerprint, though enough to check whether
  // a pin fits.
  HardwareIds sparse{.machine_id = "0123abcd", .user_scope = "uid:1000"};

  auto pin = [](std::uint8_t v, std::string machine, std::optional<std::string> scope) {
    // The pin carries a fixed hash and not the one computed from the readings, so the hash in the
    // result reveals whether the pin was kept or a new one made.
    return DevicePin{v, std::string(test_device::kDeviceId), std::string(test_device::kHwHash), std::move(machine),
                     "t", std::move(scope)};
  };
  const std::string kept(test_device::kDeviceId);
  struct Case {
    const char* name;
    std::optional<DevicePin> pin;
    HardwareIds readings;
    std::optional<std::string> account;
    bool fresh;
    std::optional<std::string> id;  // none: no choice
    bool is_new;
  } cases[] = {
      {"fitting machine-wide pin", pin(1, "0123abcd", std::nullopt), r, std::nullopt, false, kept, false},
      {"pin without machine id", pin(1, "", std::nullopt), r, std::nullopt, false, kept, false},
      {"no machine id reading", pin(1, "ffff", std::nullopt), no_machine, std::nullopt, false, kept, false},
      {"machine-wide pin of any user", pin(1, "0123abcd", std::nullopt), r, std::nullopt, true, kept, false},
      {"this user's pin", pin(2, "0123abcd", "uid:1000"), r, std::nullopt, false, kept, false},
      {"another user's pin", pin(2, "0123abcd", "uid:0"), r, std::nullopt, false, f.device_id, true},
      {"another user's pin, fresh", pin(2, "0123abcd", "uid:0"), r, std::nullopt, true, per_user, true},
      {"another user's pin, user unknown", pin(2, "0123abcd", "uid:0"), no_scope, std::nullopt, false, kept, false},
      {"another machine's pin", pin(1, "ffff", std::nullopt), r, std::nullopt, false, f.device_id, true},
      {"pin given: account ignored", pin(1, "ffff", std::nullopt), r, std::string(test_device::kOtherDeviceId),
       false, f.device_id, true},
      {"account id", std::nullopt, r, std::string(test_device::kOtherDeviceId), true,
       std::string(test_device::kOtherDeviceId), true},
      {"account id of 25 characters", std::nullopt, r, std::string(test_device::kOtherDeviceId).substr(1), true,
       per_user, true},
      {"fresh, user known", std::nullopt, r, std::nullopt, true, per_user, true},
      {"fresh, user unknown", std::nullopt, no_scope, std::nullopt, true, f.device_id, true},
      {"not fresh", std::nullopt, r, std::nullopt, false, f.device_id, true},
      {"no fingerprint, no pin", std::nullopt, sparse, std::nullopt, true, std::nullopt, false},
      {"no fingerprint, fitting pin", pin(1, "0123abcd", std::nullopt), sparse, std::nullopt, true, kept, false},
      {"no fingerprint, unfitting pin", pin(1, "ffff", std::nullopt), sparse, std::nullopt, true, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    // A null pointer stands for no saved pin. This matters beyond the fit check, because the
    // account id is considered only in that case.
    auto got = decide_pin(c.pin ? &*c.pin : nullptr, c.readings, c.account, c.fresh);
    ASSERT_EQ(got.has_value(), c.id.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->device_id, *c.id) << c.name;
    EXPECT_EQ(got->is_new, c.is_new) << c.name;
    // A kept pin brings its stored hash along; a new choice takes the hash of the current
    // readings.
    EXPECT_EQ(got->hw_hash, c.is_new ? f.hw_hash : std::string(test_device::kHwHash)) << c.name;
    // The text describes the present readings even when the pin is kept, and is empty when they
    // give no fingerprint.
    EXPECT_EQ(got->text, fingerprint_text(c.readings).value_or("")) << c.name;
  }
}

// This check is stricter than the decision about the app's own pin: what is unknown counts against
// the daemon's pin, and its id must equal the one the daemon reported.
TEST(PinDecision, DaemonPinCheck) {
  HardwareRoot root;
  test_device::usual_hardware(root);
  HardwareReading cache(root.sources());
  const HardwareIds r = hardware_ids(cache);
  HardwareIds no_scope = r;
  no_scope.user_scope.reset();
  const DevicePin good{2, std::string(test_device::kDeviceId), std::string(test_device::kHwHash), "0123abcd", "t",
                       "uid:1000"};
  DevicePin empty_machine = good;
  empty_machine.machine_id = "";
  DevicePin other_user = good;
  other_user.scope = "uid:0";
  EXPECT_EQ(check_daemon_pin(good, r, test_device::kDeviceId)->device_id, test_device::kDeviceId);
  EXPECT_EQ(check_daemon_pin(good, r, test_device::kOtherDeviceId).error(),
            "the daemon's pin is not the id it reported");
  EXPECT_EQ(check_daemon_pin(empty_machine, r, test_device::kDeviceId).error(),
            "the daemon's pin and this machine do not share a machine id");
  // The same pin with an empty machine id passes here, which shows that the two functions differ
  // on purpose.
  EXPECT_TRUE(decide_pin(&empty_machine, r, std::nullopt, false).has_value());
  EXPECT_EQ(check_daemon_pin(good, no_scope, test_device::kDeviceId).error(), "the OS user of this app is unknown");
  EXPECT_EQ(check_daemon_pin(other_user, r, test_device::kDeviceId).error(),
            "the daemon's pin does not fit this machine or OS user");
}

// The order is the saved ids first, then the derived ones, per user before machine-wide. An id
// found twice is listed at its first place.
TEST(IdentityHelpers, CandidatesInOrderEachOnce) {
  Installation inst;
  inst.store.account_id = std::string(test_device::kDeviceId);
  inst.app_pin(inst.fitting_pin(test_device::kDeviceId, 1));  // the same id as the account's
  inst.daemon_pin(inst.fitting_pin(test_device::kOtherDeviceId));
  const std::string h = inst.fp().hw_hash;
  // Uses the real user id of the test process, unlike `per_user_id` with its fixed "uid:1000".
  const std::string per_user = user_device_id(h, "uid:" + std::to_string(::getuid()));
  const std::string machine = *device_id_from_hw_hash(h);
  EXPECT_EQ(candidate_device_ids(inst.store, h, {}),
            (std::vector<std::string>{std::string(test_device::kDeviceId), std::string(test_device::kOtherDeviceId),
                                      per_user, machine}));
  // Exclusion works on the value, wherever the id came from: one of these is the daemon's pin and
  // the other is derived. The rest keep their order.
  const std::vector<std::string> excluded{std::string(test_device::kOtherDeviceId), machine};
  EXPECT_EQ(candidate_device_ids(inst.store, h, excluded),
            (std::vector<std::string>{std::string(test_device::kDeviceId), per_user}));
  // Broken pin files are passed over.
  write_file(inst.dir() / "identity.bin", "junk");
  write_file(inst.dir() / "identity.json", "junk");
  inst.store.account_id.reset();
  EXPECT_EQ(candidate_device_ids(inst.store, h, {}), (std::vector<std::string>{per_user, machine}));
}

TEST(IdentityHelpers, SameKeysAsDaemon) {
  Installation inst;
  // With neither key file present the answer is no; two missing files do not count as equal keys.
  EXPECT_FALSE(same_keys_as_daemon(inst.dir(), inst.dir()));
  inst.app_keys(1);
  inst.daemon_keys(1);
  EXPECT_TRUE(same_keys_as_daemon(inst.dir(), inst.dir()));
  inst.daemon_keys(2);
  EXPECT_FALSE(same_keys_as_daemon(inst.dir(), inst.dir()));
}

// The copy is named after the file's stem, the given stamp and 16 hex digits of the content's
// hash. Since the hash identifies the content, a repeated call with a later stamp finds the
// earlier copy and returns its path.
TEST(IdentityHelpers, DamagedCopyIsKeptOnce) {
  ScratchDir dir("damaged-copy");
  write_file(dir / "identity.json", "broken pin");
  auto first = keep_damaged_copy(dir / "identity.json", "json", "2025-03-01_09-30-00");
  ASSERT_TRUE(first) << first.error();
  const std::string h = common::sha256_hex(common::byte_view("broken pin")).substr(0, 16);
  EXPECT_EQ(first->filename(), "identity.damaged-2025-03-01_09-30-00-" + h + ".json");
  EXPECT_EQ(read_file(*first), "broken pin");
  auto second = keep_damaged_copy(dir / "identity.json", "json", "2026-01-01_00-00-00");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  // Two entries: the damaged file, which stays where it is, and its single copy.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  EXPECT_EQ(keep_damaged_copy(dir / "missing.bin", "bin", "s").error(),
            "cannot open the damaged file to keep a copy: entity not found");
  // One byte more than 1 MiB (1024 * 1024 = 1048576), so just over the limit.
  write_file(dir / "huge.bin", std::string(1048577, 'x'));
  EXPECT_EQ(keep_damaged_copy(dir / "huge.bin", "bin", "s").error(), "the damaged file is too large to keep a copy of");
  // A bare file name has no parent folder, so there is nowhere to put the copy.
  EXPECT_EQ(keep_damaged_copy("identity.bin", "bin", "s").error(), "no folder to keep a backup in");
}

// Repairs the daemon's file without overriding a valid id: a missing or damaged file is written,
// one with the same id is left alone, and one with another id is an error.
TEST(IdentityHelpers, RepairedPinForTheDaemon) {
  ScratchDir dir("replace-daemon-pin");
  const auto pin = test_device::pin(1);
  // Absent: written.
  ASSERT_TRUE(replace_daemon_pin(dir.path(), pin, "s"));
  EXPECT_EQ(read_file(dir / "identity.json"), encode_pin(pin) + "\n");
  // The same id already there: nothing is written.
  write_file(dir / "identity.json", encode_pin(test_device::pin(1, test_device::kDeviceId, "other")));
  ASSERT_TRUE(replace_daemon_pin(dir.path(), pin, "s"));
  // The file there has the same id but the machine id "other". Finding "other" afterwards proves
  // that the file was not rewritten with the given pin.
  EXPECT_EQ(std::get<DevicePin>(read_daemon_pin(dir.path())).machine_id, "other");
  // Another id: refused.
  write_file(dir / "identity.json", encode_pin(test_device::pin(1, test_device::kOtherDeviceId)));
  EXPECT_EQ(replace_daemon_pin(dir.path(), pin, "s").error(),
            "the background service now holds a different device id than the app");
  // Damaged: a copy is kept, then it is replaced.
  write_file(dir / "identity.json", "damaged");
  ASSERT_TRUE(replace_daemon_pin(dir.path(), pin, "stamp"));
  EXPECT_EQ(read_file(dir / "identity.json"), encode_pin(pin) + "\n");
  // Stays false if no file with the expected prefix turns up, so a missing copy fails the test as
  // surely as one with the wrong content.
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("identity.damaged-stamp-")) kept = read_file(e.path()) == "damaged";
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace zelk::desktop::device
