// The evidence of this computer's device id: what counts in each tier, what refuses, and the pin
// derived from agreeing evidence. Real key records, real hash and id derivations; the session
// facts are either given directly or copied from a session store over a fixture folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "device_support.hpp"
#include "session/pin_repair.hpp"
#include "session_support.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::pin_repair {
namespace {

namespace fs = std::filesystem;
namespace td = device::test_device;
using common::byte_view;

// Without hardware just the user scope remains, which models a computer whose identifiers cannot
// be read. The machine id is in upper case on purpose of comparison: derived pins carry it as
// "0123abcd".
device::HardwareIds readings(bool with_hardware = true) {
  device::HardwareIds r;
  if (with_hardware) {
    r.machine_id = "0123ABCD";
    r.cpu_model = "Test CPU";
    r.disk_serial = "DISK-1";
  }
  r.user_scope = "uid:1000";
  return r;
}
std::string current_hash() { return device::fingerprint(readings())->hw_hash; }
// One hardware hash yields two ids, this machine-wide one from the hash alone and the per-user one
// below from the hash and the user scope. The tests put one against the other to make evidence
// disagree.
std::string machine_id() { return *device::device_id_from_hw_hash(current_hash()); }
std::string user_id() { return device::user_device_id(current_hash(), "uid:1000"); }

device::DeviceKeys keys(int set = 1) { return *device::keys_from_file(td::keys_record(set)); }

// Key set 1 is this computer's, as collect() passes keys() with its default; set 2 plays another
// registration. The token's claim is left empty, so a test has to add it when it wants a second
// witness.
SessionFacts browser_facts(std::string id, int key_set = 1, std::string hw = std::string(td::kHwHash)) {
  auto k = keys(key_set);
  return SessionFacts{RegisteredDevice{std::move(id), common::base64_encode(k.verifying_key),
                                       common::base64_encode(k.kx_public), std::move(hw)},
                      std::nullopt};
}

struct Folder {
  test_support::ScratchDir dir{"evidence"};
  // The daemon's keys.json, private as the daemon keeps it.
  void daemon_keys(int set) {
    auto text = device::encode_keys_file(td::keys_record(set));
    test_support::write_file(dir.path() / "keys.json", text.view());
    ::chmod((dir.path() / "keys.json").c_str(), 0600);
  }
  const fs::path& path() const { return dir.path(); }
};

// The app's pin is fixed as absent and the keys as set 1, so a case varies the session facts, the
// daemon's side, the readings and the damaged bytes.
std::expected<PinEvidence, RepairRefusal> collect(const SessionFacts& facts, const device::PinLoad& daemon_pin,
                                                  const Folder& folder, const device::HardwareIds& r = readings(),
                                                  std::optional<std::string> app_bytes = std::nullopt,
                                                  std::optional<std::string> daemon_bytes = std::nullopt) {
  // The spans point into the by-value string parameters and are good until collect() returns. A
  // missing file stays nullopt, which keeps it apart from a file that is present but empty.
  auto span_of = [](const std::optional<std::string>& s) -> std::optional<std::span<const std::uint8_t>> {
    if (!s) return std::nullopt;
    return byte_view(*s);
  };
  return collect_evidence(facts, keys(), device::Absent{}, daemon_pin, folder.path(), r, span_of(app_bytes),
                          span_of(daemon_bytes));
}

// Built from the current hash and readings, so the pin fits this computer until a test alters a
// field.
device::DevicePin daemon_pin_of(std::string id) { return build_pin(std::move(id), current_hash(), readings(), "2026-01-02T03:04:05Z"); }

TEST(PinEvidence, TheBrowserSessionProvesOnlyWithThisComputersKeys) {
  Folder f;
  auto proven = collect(browser_facts(machine_id()), device::Absent{}, f);
  ASSERT_TRUE(proven);
  EXPECT_EQ(proven->proof, (std::vector<EvidenceItem>{{machine_id(), std::string(td::kHwHash), "browser session"}}));

  // Registered with other keys: refused although the token and the daemon's pin agree.
  f.daemon_keys(1);
  // The token, the daemon's pin and the daemon's keys all speak for machine_id() here. The
  // registration's foreign keys still lead to Conflict, so agreement elsewhere does not outvote
  // them.
  SessionFacts other = browser_facts(machine_id(), 2);
  other.dev_claim = machine_id();
  auto refused = collect(other, daemon_pin_of(machine_id()), f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RepairRefusal::Conflict);

  // Only the key-agreement key differs: still someone else's registration.
  SessionFacts mixed = browser_facts(machine_id(), 1);
  mixed.registered->kx_pub = common::base64_encode(keys(2).kx_public);
  EXPECT_EQ(collect(mixed, device::Absent{}, f).error(), RepairRefusal::Conflict);
}

TEST(PinEvidence, TheDaemonsPinCountsOnlyWithTheSameKeysAndAPinThatFitsThisComputer) {
  // Shows first that a pin can be decided from these readings at all, so that an empty result
  // below comes from the case and not from the readings.
  ASSERT_TRUE(device::decide_pin(nullptr, readings(), std::nullopt, false));
  struct Case {
    const char* what;
    int daemon_keys;  // 0: no keys.json
    device::DevicePin pin;
    bool counts;
  };
  device::DevicePin foreign_machine = daemon_pin_of(machine_id());
  // The id and the hash still match this computer; the differing machine id alone is enough to
  // disqualify the pin.
  foreign_machine.machine_id = "ffffffff";
  const Case cases[] = {
      {"same keys, fitting pin", 1, daemon_pin_of(machine_id()), true},
      {"no keys.json", 0, daemon_pin_of(machine_id()), false},
      {"other keys", 2, daemon_pin_of(machine_id()), false},
      {"another machine's pin", 1, foreign_machine, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    if (c.daemon_keys) f.daemon_keys(c.daemon_keys);
    auto evidence = collect(SessionFacts{}, c.pin, f);
    // A daemon pin that does not count is left out without a refusal: collecting succeeds and the
    // list is empty.
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->corroborated.size(), c.counts ? 1u : 0u);
    if (c.counts) {
      EXPECT_EQ(evidence->corroborated[0], (EvidenceItem{machine_id(), current_hash(), "daemon pin"}));
    }
  }
}

TEST(PinEvidence, IdsAreSalvagedFromDamagedBytesOnlyWhenAHashExplainsThem) {
  const std::string found_hash(td::kHwHash);
  const std::string found_id = *device::device_id_from_hw_hash(found_hash);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<EvidenceItem> salvaged;
  };
  // An id is kept when it can be derived from a hash found in the same bytes or from the current
  // hardware's hash, machine-wide or for this user. With "hw_hash=00zz" the file's hash is
  // useless, so the per-user id is matched against current_hash(), which the item then carries.
  // The 26 letters have a good hash beside them but do not derive from it, and one "X" in front of
  // a real id makes a longer run that is not searched for ids inside.
  const Case cases[] = {
      {"its id and hash survive", "\x01{\"v\":1,\"device_id\":\"" + found_id + "\",\"hw_hash\":\"" + found_hash + "\"\xff",
       {{found_id, found_hash, "damaged file"}}},
      {"hash digits destroyed, the per-user id of this hardware", "device_id=" + user_id() + ";hw_hash=00zz",
       {{user_id(), current_hash(), "damaged file"}}},
      {"the machine-wide id of this hardware", "\x80\x80" + machine_id() + "\x80", {{machine_id(), current_hash(), "damaged file"}}},
      {"an id nothing explains", "ABCDEFGHIJKLMNOPQRSTUVWXYZ " + found_hash, {}},
      {"the same id three times counts once", user_id() + "," + user_id() + "\n" + user_id(),
       {{user_id(), current_hash(), "damaged file"}}},
      {"an id inside a longer run is no id", "X" + user_id(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(salvage_ids(byte_view(c.bytes), current_hash(), std::string("uid:1000")), c.salvaged);
  }
  // Without readable hardware only hashes found in the file explain ids.
  EXPECT_TRUE(salvage_ids(byte_view(user_id()), std::nullopt, std::string("uid:1000")).empty());

  // The same id in both damaged files gives two agreeing items, the app's first.
  Folder f;
  auto evidence = collect(SessionFacts{}, device::Invalid{"damaged"}, f, readings(), "x" + std::string(" ") + user_id(),
                          user_id());
  ASSERT_TRUE(evidence);
  ASSERT_EQ(evidence->salvaged.size(), 2u);
  // Two items naming the same id agree and do not conflict. Nothing stronger than salvage is
  // present, so that is the tier reported.
  auto derived = derive_pin(*evidence, readings(), "2026-01-02T03:04:05Z");
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->second, EvidenceTier::salvaged);
}

TEST(PinEvidence, DerivingThePin) {
  const device::HardwareIds none = readings(false);
  auto item = [](std::string id, std::optional<std::string> hash, std::string_view source) {
    return EvidenceItem{std::move(id), std::move(hash), source};
  };
  // When refusal is set, the expected hash and tier are not looked at; otherwise both must match
  // the derived pin.
  struct Case {
    const char* what;
    PinEvidence evidence;
    device::HardwareIds r;
    std::optional<RepairRefusal> refusal;
    std::string hw_hash;
    EvidenceTier tier = EvidenceTier::proof;
  };
  // The three lists in each evidence value are proof, corroborated and salvaged, and a differing
  // id in any two of them is a conflict, even salvage against proof. In the last case the proof
  // and the token carry no hash and the hardware is unreadable, so the damaged file supplies the
  // hash while the tier stays proof.
  const Case cases[] = {
      {"nothing at all", {}, readings(), RepairRefusal::NoEvidence},
      {"only the token: the current hardware's hash", {{}, {item(user_id(), {}, "access token")}, {}}, readings(),
       std::nullopt, current_hash(), EvidenceTier::corroborated},
      {"only the token and no hardware", {{}, {item(user_id(), {}, "access token")}, {}}, none, RepairRefusal::NoHardware},
      {"token against the daemon's pin",
       {{}, {item(machine_id(), current_hash(), "daemon pin"), item(user_id(), {}, "access token")}, {}}, readings(),
       RepairRefusal::Conflict},
      {"salvage against the proof",
       {{item(user_id(), std::string(td::kHwHash), "browser session")}, {}, {item(machine_id(), current_hash(), "damaged file")}},
       readings(), RepairRefusal::Conflict},
      {"the first item with a hash gives it",
       {{item(user_id(), {}, "browser session")}, {item(user_id(), {}, "access token")}, {item(user_id(), std::string(td::kHwHash), "damaged file")}},
       none, std::nullopt, std::string(td::kHwHash), EvidenceTier::proof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto derived = derive_pin(c.evidence, c.r, "2026-01-02T03:04:05Z");
    if (c.refusal) {
      ASSERT_FALSE(derived);
      EXPECT_EQ(derived.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->first.hw_hash, c.hw_hash);
    EXPECT_EQ(derived->second, c.tier);
    EXPECT_EQ(derived->first.pinned_at, "2026-01-02T03:04:05Z");
  }

  // The per-user id of its hash for this OS user is pinned to that user; any other id machine-wide.
  PinEvidence per_user{{}, {item(user_id(), current_hash(), "app pin")}, {}};
  auto pinned = derive_pin(per_user, readings(), "t");
  ASSERT_TRUE(pinned);
  // The per-user pin has 2 as its first field and carries the user's scope; the machine-wide one
  // below has 1 and no scope. In both, the machine id "0123ABCD" from the readings ends up in
  // lower case.
  EXPECT_EQ(pinned->first, (device::DevicePin{2, user_id(), current_hash(), "0123abcd", "t", "uid:1000"}));
  PinEvidence machine_wide{{}, {item(machine_id(), current_hash(), "app pin")}, {}};
  pinned = derive_pin(machine_wide, readings(), "t");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->first, (device::DevicePin{1, machine_id(), current_hash(), "0123abcd", "t", std::nullopt}));
}

TEST(PinEvidence, RefusalsBecomeTheRepairsErrorsAndAreLogged) {
  struct Case {
    RepairRefusal refusal;
    const char* code;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {RepairRefusal::Conflict, "device.pin_unrepairable", "the evidence for this computer's device id conflicts; contact support",
       "device pin repair refused: Conflict"},
      {RepairRefusal::NoEvidence, "device.pin_unproven",
       "Zelk cannot safely work out this computer's device id, so nothing was changed; contact support",
       "device pin repair refused: NoEvidence"},
      {RepairRefusal::NoHardware, "device.pin_unproven",
       "Zelk cannot safely work out this computer's device id, so nothing was changed; contact support",
       "device pin repair refused: NoHardware"},
  };
  for (const auto& c : cases) {
    common::log::Capture capture;
    // Building the error also writes the log line. NoEvidence and NoHardware give the user the
    // same code and message, so the log is where the two can be told apart.
    const auto error = refusal_error(c.refusal);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.status, 0);
    EXPECT_FALSE(error.details);
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].level, common::log::Level::Error);
    EXPECT_EQ(capture.entries()[0].target, "zelk_desktop_lib::session");
    EXPECT_EQ(capture.entries()[0].message, c.line);
  }
}

// The facts come from the loaded session: its registered device and its access token's claim.
TEST(PinEvidence, TheSessionStoresFactsAreCopiedFromTheLoadedSession) {
  session::testing::StoreFixture fixture;
  // The session file has to be in place before open(), because the facts come from the session the
  // manager has loaded.
  session::testing::put_json(fixture.folder(), "session.bin", session::testing::browser_json());
  auto sessions = fixture.open();
  const SessionFacts facts = copy_session_facts(*sessions);
  ASSERT_TRUE(facts.registered);
  EXPECT_EQ(facts.registered->device_id, td::kDeviceId);
  EXPECT_EQ(facts.registered->kx_pub, session::testing::kx_pub());
  EXPECT_EQ(facts.dev_claim, std::string(td::kDeviceId));

  auto evidence = collect_evidence(*sessions, keys(), device::Absent{}, device::Absent{}, readings(), std::nullopt, std::nullopt);
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->proof.size(), 1u);
  // A token names an id but no hardware hash, so the item's hash is empty and derive_pin has to
  // take one from another item or from the hardware.
  EXPECT_EQ(evidence->corroborated, (std::vector<EvidenceItem>{{std::string(td::kDeviceId), std::nullopt, "access token"}}));
}

}  // namespace
}  // namespace zelk::desktop::pin_repair
