// The device identity in the session store: the chain under concurrent pushes, the cached
// establishment failure and its retry delays, and the registration record with its error codes.
#include <thread>

#include <gtest/gtest.h>

#include "session_support.hpp"

namespace zelk::desktop::session {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Exercises the device identity on two levels. The first tests drive the identity chain directly,
// with makers handed to ensure, a hand-moved clock for the retry delays and several threads
// pushing at once. The later ones lay a pin and keys in a scratch folder, open a session manager
// over it and check what establishing yields: the registration record, an error code, or a new id
// after a key conflict. Files have to be in place before the manager opens. Changes of id append
// to the chain, so its length shows how many moves took place.
device::DeviceIdentity snapshot(std::string id) {
  device::DeviceIdentity identity;
  identity.device_id = std::move(id);
  identity.hw_hash = std::string(device::test_device::kHwHash);
  identity.keys = *device::keys_from_file(device::test_device::keys_record(1));
  return identity;
}

TEST(IdentityChain, RetryDelaysDoubleToTheCap) {
  // Counts 0 and 1 share the first delay, and after that it is 2000 ms doubled count - 1 times: 3
  // gives 2000 * 4 = 8000 and 5 gives 32000. Count 6 would give 64000, so the 60000 cap applies.
  // The counts 40 and UINT32_MAX must land on the cap too, where a plain shift by the count would
  // overflow.
  const std::pair<std::uint32_t, long> cases[] = {{0, 2000},  {1, 2000},  {2, 4000},  {3, 8000},
                                                  {5, 32000}, {6, 60000}, {40, 60000}, {UINT32_MAX, 60000}};
  for (auto [count, ms] : cases) EXPECT_EQ(identity_retry_delay(count).count(), ms) << count;
  // A second argument far above the usual cap comes back unchanged: it is neither cut to 60 s nor
  // pushed past the range of int64 by doubling.
  EXPECT_EQ(identity_retry_delay(30, std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max() / 2)).count(),
            std::numeric_limits<std::int64_t>::max() / 2);
}

TEST(IdentityChain, AFailureIsCachedUntilItsDelayHasPassed) {
  common::ManualClock clock;
  IdentityChain chain(clock.monotonic());
  int attempts = 0;
  // Counts its own runs, so the test can tell an answer from the cache (same error, count
  // unchanged) from a real new attempt.
  auto failing = [&]() -> std::expected<device::DeviceIdentity, std::string> {
    ++attempts;
    return std::unexpected(std::string("no readings"));
  };
  EXPECT_EQ(chain.ensure(failing).error(), "no readings");
  EXPECT_EQ(chain.ensure(failing).error(), "no readings");
  EXPECT_EQ(attempts, 1);
  // The limit is exact: 1999 ms after the failure the cached error still answers, and at 2000 ms
  // the maker runs again.
  clock.advance(1999ms);
  (void)chain.ensure(failing);
  EXPECT_EQ(attempts, 1);
  clock.advance(1ms);
  (void)chain.ensure(failing);
  EXPECT_EQ(attempts, 2);
  // 4, 8, 16, 32 s, then 60 s for good.
  for (auto wait : {4000ms, 8000ms, 16000ms, 32000ms, 60000ms, 60000ms}) {
    clock.advance(wait - 1ms);
    (void)chain.ensure(failing);
    // Read after the call made 1 ms early. An attempt made too soon would already be in this
    // number and would restart the delay, so the call 1 ms later would add nothing and the check
    // below would fail.
    const int before = attempts;
    clock.advance(1ms);
    (void)chain.ensure(failing);
    EXPECT_EQ(attempts, before + 1) << wait.count();
  }
  // The sixth wait ended in another failure, so a full 60 s has to pass before ensure will run the
  // maker that succeeds.
  clock.advance(60000ms);
  auto made = chain.ensure([] { return std::expected<device::DeviceIdentity, std::string>(snapshot("AAAAAAAAAAAAAAAAAAAAAAAAAA")); });
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->device_id, "AAAAAAAAAAAAAAAAAAAAAAAAAA");
  // Compares pointers: ensure hands out the identity held in the chain, not a separate copy.
  EXPECT_EQ(chain.current(), *made);
}

TEST(IdentityChain, PushesWaitForTheFirstIdentityAndNeverLoseOne) {
  IdentityChain chain;
  // An empty chain gives the identity back to the caller, so a push that comes before the first
  // establishment is not silently dropped. An empty result means the push was accepted, which is
  // why the writers below count on the negated result.
  auto refused = chain.push(snapshot("BBBBBBBBBBBBBBBBBBBBBBBBBB"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->device_id, "BBBBBBBBBBBBBBBBBBBBBBBBBB");
  ASSERT_TRUE(chain.ensure([] { return std::expected<device::DeviceIdentity, std::string>(snapshot("AAAAAAAAAAAAAAAAAAAAAAAAAA")); }));
  // Kept across all the pushes below to show that linking new entries neither moves nor frees an
  // older one.
  const device::DeviceIdentity* first = chain.current();

  constexpr int kThreads = 8, kEach = 50;
  // Holds the writers back until every thread exists; otherwise the early ones could finish their
  // 50 pushes before the last had started, and little would overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  std::atomic<int> accepted{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // rest is captured by reference, which holds because the threads are joined before those
    // locals go away.
    writers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        if (!chain.push(snapshot("T" + std::to_string(t) + "-" + std::to_string(i)))) ++accepted;
        // Readers walk while writers link.
        EXPECT_NE(chain.current(), nullptr);
      }
    });
  }
  go.store(true);
  for (auto& w : writers) w.join();
  EXPECT_EQ(accepted.load(), kThreads * kEach);
  // One established identity plus 8 * 50 = 400 pushes makes 401. A smaller number would mean that
  // two writers had linked over each other.
  EXPECT_EQ(chain.length(), 1u + kThreads * kEach);
  // The first identity stays where a reader left it.
  EXPECT_EQ(first->device_id, "AAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_NE(chain.current(), first);
}

TEST(DeviceIdentityInStore, TheRegistrationRecordAndTheMarkerItClears) {
  StoreFixture fixture;
  const auto store = ss::SecretStore::on_disk(fixture.folder());
  ASSERT_TRUE(device::save_pin(store, device::test_device::pin(1)));
  ASSERT_TRUE(device::save_keys(store, device::test_device::keys_record(1)));
  put(fixture.folder(), device::kNeverRegisteredFile, "1");
  auto manager = fixture.open();
  EXPECT_EQ(manager->known_device_id(), device::test_device::kDeviceId);  // the pin, before any establishment
  // Knowing the id from the pin is not yet establishing: the signing key stays absent from the
  // status until the call below has loaded the keys.
  EXPECT_EQ(manager->status().sign_pub, std::nullopt);
  auto registration = manager->require_saved_device_id();
  ASSERT_TRUE(registration) << registration.error().message;
  // Compared as text, so the order of the members and their spelling are fixed along with the
  // values.
  EXPECT_EQ(std::string(cloud::registration_json(*registration).view()),
            R"({"device_id":")" + std::string(device::test_device::kDeviceId) + R"(","sign_pub":")" + sign_pub() +
                R"(","kx_pub":")" + kx_pub() + R"(","hw_hash":")" + std::string(device::test_device::kHwHash) +
                R"(","platform":"linux","app_version":"0.3.21","kx_guard":true})");
  EXPECT_FALSE(fs::exists(fixture.folder() / device::kNeverRegisteredFile));
  EXPECT_EQ(manager->status().sign_pub, sign_pub());

  auto context = manager->load_device_identity();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->identity->device_id, device::test_device::kDeviceId);
  // Keys replaced behind the store's back no longer match the identity it holds.
  ASSERT_TRUE(device::save_keys(store, device::test_device::keys_record(2)));
  EXPECT_EQ(manager->load_device_identity().error(), NativeErrorCode::key_conflict);
}

TEST(DeviceIdentityInStore, EstablishmentFailuresMapToTheirCodes) {
  struct Case {
    // Runs before the manager opens and leaves the folder, or the hardware readings, in the one
    // state that should lead to the code beside it.
    const char* what;
    std::function<void(StoreFixture&)> lay_out;
    std::string code;
  };
  const Case cases[] = {
      {"damaged pin",
       [](StoreFixture& f) { test_support::write_file(f.folder() / "identity.bin", "not a store file"); },
       "device.pin_damaged"},
      {"keys of another version",
       [](StoreFixture& f) {
         auto keys = device::test_device::keys_record(1);
         keys.v = 7;
         ASSERT_TRUE(device::save_keys(ss::SecretStore::on_disk(f.folder()), keys));
       },
       "device.keys_unsupported"},
      {"no hardware readings",
       [](StoreFixture& f) {
         // Both routes to a reading have to go: the files under the fake root are removed, and the
         // hardware helper is switched to its failing mode.
         std::filesystem::remove_all(f.hardware().sources().root / "etc");
         std::filesystem::remove_all(f.hardware().sources().root / "proc");
         std::filesystem::remove_all(f.hardware().sources().root / "sys");
         f.hardware().mode("fail");
       },
       "device.fingerprint_unavailable"},
  };
  for (const auto& c : cases) {
    StoreFixture fixture;
    c.lay_out(fixture);
    auto manager = fixture.open();
    auto registration = manager->require_saved_device_id();
    ASSERT_FALSE(registration) << c.what;
    EXPECT_EQ(registration.error().code, c.code) << c.what << ": " << registration.error().message;
    // The status is 0 in each case, so a caller can tell these failures apart only by their code.
    EXPECT_EQ(registration.error().status, 0) << c.what;
  }
  StoreFixture fixture;
  auto manager = fixture.open();
  // The flag alone makes the identity unusable: nothing in the folder was damaged, yet device_id
  // answers with the error instead of establishing.
  manager->set_device_key_write_failed();
  EXPECT_EQ(manager->device_id().error(),
            "the device identity is unusable until the app restarts (a device key write failed)");
}

}  // namespace
}  // namespace zelk::desktop::session

namespace zelk::desktop::session {
namespace {

using namespace testing;

// Writes the given pin with the first key record, opens the manager and establishes, so the chain
// holds one identity on return and callers may dereference current(). It uses EXPECT because the
// ASSERT macros return without a value, which a function returning a pointer cannot do.
std::shared_ptr<SessionManager> established(StoreFixture& fixture, const device::DevicePin& pin) {
  const auto store = ss::SecretStore::on_disk(fixture.folder());
  EXPECT_TRUE(device::save_pin(store, pin));
  EXPECT_TRUE(device::save_keys(store, device::test_device::keys_record(1)));
  auto manager = fixture.open();
  EXPECT_TRUE(manager->device_id());
  return manager;
}

TEST(KeyConflicts, ThisUserMovesToItsOwnIdOnlyFromAMachineWidePin) {
  {
    StoreFixture fixture;
    auto manager = established(fixture, device::test_device::pin(1));
    // This reference is still used after the move: the new identity is appended, so the old entry
    // stays where it is.
    const auto& identity = *manager->identity_chain().current();
    auto moved = manager->resolve_foreign_user_key(identity);
    ASSERT_TRUE(moved);
    // The per-user id is derived from the hardware hash and the OS user together, so the expected
    // value is built from the uid the test really runs under.
    const std::string mine = device::user_device_id(identity.hw_hash, "uid:" + std::to_string(::getuid()));
    EXPECT_EQ(moved->device_id, mine);
    EXPECT_EQ(manager->identity_chain().current()->device_id, mine);
    EXPECT_EQ(manager->identity_chain().length(), 2u);
    auto saved = device::load_pin(fixture.folder());
    ASSERT_TRUE(std::holds_alternative<device::DevicePin>(saved));
    // The move also reaches the disk: the pin is rewritten as version 2 with the new id, so a
    // restart would find the same id as the chain.
    EXPECT_EQ(std::get<device::DevicePin>(saved).v, 2);
    EXPECT_EQ(std::get<device::DevicePin>(saved).device_id, mine);
  }
  {
    StoreFixture fixture;
    // Per-user already (for the OS user the fixture readings name).
    auto manager = established(fixture, device::test_device::pin(2, device::test_device::kDeviceId, "0123abcd", "uid:1000"));
    ASSERT_EQ(std::get<device::DevicePin>(device::load_pin(fixture.folder())).v, 2);
    // An id that is already per-user has nowhere further to move, so the call yields nothing and
    // the chain keeps its single entry.
    EXPECT_FALSE(manager->resolve_foreign_user_key(*manager->identity_chain().current()));
    EXPECT_EQ(manager->identity_chain().length(), 1u);
  }
}

TEST(KeyConflicts, AdoptingTheIdTheCloudKnowsAndRestoringAfterTheSearch) {
  StoreFixture fixture;
  auto manager = established(fixture, device::test_device::pin(1));
  const auto& identity = *manager->identity_chain().current();
  auto adopted = manager->resolve_key_under_other_id(identity, device::test_device::kOtherDeviceId);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->device_id, device::test_device::kOtherDeviceId);
  EXPECT_EQ(std::get<device::DevicePin>(device::load_pin(fixture.folder())).scope, std::nullopt);

  // A settled search leaves the id as it is; an unsettled one goes back to the first id tried.
  manager->record_kx_walk({std::string(device::test_device::kDeviceId)}, true);
  manager->restore_device_id(false);
  EXPECT_EQ(manager->identity_chain().current()->device_id, device::test_device::kOtherDeviceId);
  manager->record_kx_walk({std::string(device::test_device::kDeviceId)}, false);
  manager->restore_device_id(false);
  EXPECT_EQ(manager->identity_chain().current()->device_id, device::test_device::kDeviceId);
  // The record was taken: a second restore does nothing.
  manager->restore_device_id(false);
  // The first identity, the adopted one and the restored one. Going back to an earlier id appends
  // an entry as well; nothing is taken off the chain.
  EXPECT_EQ(manager->identity_chain().length(), 3u);
}

TEST(KeyHelpers, FingerprintBackupsAndKeyCopies) {
  auto keys = *device::keys_from_file(device::test_device::keys_record(1));
  const std::string fp = kx_fingerprint(keys);
  // The fingerprint is the hex SHA-256 of the raw X25519 public key bytes, not of their hex text,
  // hence the unhex before hashing.
  EXPECT_EQ(fp, common::hex_encode(common::Sha256Digest([&] {
              common::Sha256 sha;
              sha.update(device::test_device::unhex(device::test_device::kX25519PublicHex));
              return sha.finish();
            }())));
  auto copy = keys_from_pair(keys);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->verifying_key, keys.verifying_key);
  // Different buffers show that the seed was copied, so the copy does not depend on the lifetime
  // of the original keys.
  EXPECT_NE(copy->signing_seed.data(), keys.signing_seed.data());

  test_support::ScratchDir store("keys"), daemon("daemon-keys");
  EXPECT_FALSE(key_backup_path(store.path(), daemon.path(), fp));
  // A backup in either folder is enough: the store's folder is still empty here, and the file in
  // the daemon's folder, with its own .json ending, is found.
  test_support::write_file(daemon / ("keys.prev-" + fp + ".json"), "{}");
  EXPECT_TRUE(key_backup_path(store.path(), daemon.path(), fp));
  std::string upper = fp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  test_support::write_file(store / ("keys.prev-" + upper + ".bin"), "x");
  // The file with this exact name exists, so the refusal comes from the uppercase fingerprint
  // itself and not from a missing file.
  EXPECT_FALSE(key_backup_path(store.path(), daemon.path(), upper));
}

}  // namespace
}  // namespace zelk::desktop::session
