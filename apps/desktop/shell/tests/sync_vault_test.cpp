// The sync vault's states over a scripted store: every store and random-source answer becomes
// its reason, the key comes from the record or the creation that won, the user's lock holds until
// a ceremony allows loading again, a load blocked in the store leaves the state lock (and the
// session state lock above it) free and loses to an unload or user lock made meanwhile, and the
// hand-over body is built only for a ready browser session with a known identity.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "session_support.hpp"
#include "sync_vault/vault.hpp"
#include "zelk/common/encoding.hpp"

namespace zelk::desktop::sync_vault {
namespace {

using namespace std::chrono_literals;

const std::string kKey(32, 'k');
// A well-formed record is eight magic bytes followed by the 32 key bytes, 40 in all. The malformed
// cases below are cut from this string, so its length and prefix decide what they prove.
const std::string kRecord = "ZELKSVK1" + kKey;
// A second valid record with its own key byte. A key made of 'w' can then have come only from the
// creator that won, never from the bytes this vault offered.
const std::string kWinner = "ZELKSVK1" + std::string(32, 'w');

common::SecretBuffer bytes(std::string_view s) { return common::SecretBuffer(common::byte_view(s)); }

// Each call is counted before its script runs, so a refused or failed call still shows in the
// counters. Unless a test replaces the scripts, the store is empty and accepts a new record.
class ScriptedStore final : public VaultStore {
 public:
  std::function<VaultLoad()> on_load = [] { return VaultLoad{VaultAbsent{}}; };
  std::function<VaultCreate(std::span<const std::uint8_t>)> on_create = [](auto) { return VaultCreate{VaultStored{}}; };
  int loads = 0;
  int creates = 0;
  std::string created;
  VaultLoad load() override {
    ++loads;
    return on_load();
  }
  VaultCreate load_or_create(std::span<const std::uint8_t> record) override {
    ++creates;
    // The bytes are copied because the span only borrows the caller's memory, while the test reads
    // them after the call has returned.
    created.assign(record.begin(), record.end());
    return on_create(record);
  }
};

class ScriptedRandom final : public RandomSource {
 public:
  bool fail = false;
  // The fixed 'r' bytes differ from the 'k' and 'w' of the two records, so the loaded key shows
  // whether it was generated, read or adopted from another creator.
  std::expected<std::array<std::uint8_t, kKeySize>, VaultErrorKind> fill32() override {
    if (fail) return std::unexpected(VaultErrorKind::unavailable);
    std::array<std::uint8_t, kKeySize> out{};
    out.fill('r');
    return out;
  }
};

// The vault owns the store and the random source. The two raw pointers are borrowed for scripting
// and counting, and are valid only while the vault lives.
struct Built {
  std::unique_ptr<SyncVault> vault;
  ScriptedStore* store;
  ScriptedRandom* random;
};
Built build() {
  auto store = std::make_unique<ScriptedStore>();
  auto random = std::make_unique<ScriptedRandom>();
  // The raw pointers must be taken before the moves below, which leave both unique_ptrs null.
  Built b{nullptr, store.get(), random.get()};
  b.vault = std::make_unique<SyncVault>(std::move(store), std::move(random));
  return b;
}

// The word for a missing key cannot be mistaken for a real one, since 32 key bytes encode to 44
// characters.
std::string key_of(const SyncVault& vault) {
  auto key = vault.key_base64();
  return key ? std::string(key->view()) : "none";
}
std::string b64(std::string_view raw) { return common::base64_encode(common::byte_view(raw)); }

TEST(SyncVaultLoad, EveryStoreAnswerBecomesItsStateAndKey) {
  struct Case {
    const char* what;
    std::function<VaultLoad()> load;
    std::function<VaultCreate(std::span<const std::uint8_t>)> create;
    bool random_fails;
    // This one field decides three expectations: the result of ensure_loaded, the locked flag of
    // the state and the reason text beside it.
    std::optional<std::string> reason;  // none: loaded
    std::string key;
  };
  // The inner lambdas capture by value because they are stored in the case table and run long
  // after these helper calls have returned.
  auto error = [](VaultErrorKind k) { return [k] { return VaultLoad{VaultError{k}}; }; };
  auto record = [](std::string r) { return [r] { return VaultLoad{VaultRecord{bytes(r)}}; }; };
  auto absent = [] { return VaultLoad{VaultAbsent{}}; };
  auto stored = [](auto) { return VaultCreate{VaultStored{}}; };
  // The malformed records isolate one check each: 39 and 41 bytes keep the right magic at a wrong
  // length, while "ZELKSVK0" keeps the length of 40 and fails on the magic alone. Dropping the
  // first character of the winner's record breaks both at once, and shows that a record handed
  // back by creation is checked as strictly as a loaded one.
  const std::vector<Case> cases = {
      {"a record", record(kRecord), stored, false, std::nullopt, b64(kKey)},
      {"unavailable", error(VaultErrorKind::unavailable), stored, false, "sync.vault_unavailable", "none"},
      {"locked", error(VaultErrorKind::locked), stored, false, "sync.vault_locked", "none"},
      {"corrupt", error(VaultErrorKind::corrupt), stored, false, "sync.vault_corrupt", "none"},
      {"inaccessible", error(VaultErrorKind::inaccessible), stored, false, "sync.vault_inaccessible", "none"},
      {"39 bytes", record(kRecord.substr(0, 39)), stored, false, "sync.vault_corrupt", "none"},
      {"41 bytes", record(kRecord + "x"), stored, false, "sync.vault_corrupt", "none"},
      {"another magic", record("ZELKSVK0" + kKey), stored, false, "sync.vault_corrupt", "none"},
      {"absent, created", absent, stored, false, std::nullopt, b64(std::string(32, 'r'))},
      {"absent, another creator won", absent, [](auto) { return VaultCreate{VaultExisting{bytes(kWinner)}}; }, false,
       std::nullopt, b64(std::string(32, 'w'))},
      {"absent, the winner's record is malformed", absent,
       [](auto) { return VaultCreate{VaultExisting{bytes(kWinner.substr(1))}}; }, false, "sync.vault_corrupt", "none"},
      {"absent, creation locked", absent, [](auto) { return VaultCreate{VaultError{VaultErrorKind::locked}}; }, false,
       "sync.vault_locked", "none"},
      {"absent, no random bytes", absent, stored, true, "sync.vault_unavailable", "none"},
  };
  for (const auto& c : cases) {
    auto b = build();
    b.store->on_load = c.load;
    b.store->on_create = c.create;
    b.random->fail = c.random_fails;
    EXPECT_EQ(b.vault->ensure_loaded(), !c.reason) << c.what;
    EXPECT_EQ(b.vault->state(), (VaultState{c.reason.has_value(), c.reason})) << c.what;
    EXPECT_EQ(key_of(*b.vault), c.key) << c.what;
    // The record offered for creation is built from this vault's own random bytes, even in the
    // cases where the vault ends up with the winner's key or with an error.
    if (b.store->creates) {
      EXPECT_EQ(b.store->created, "ZELKSVK1" + std::string(32, 'r')) << c.what;
    }
    // Index 1 is the absent answer. Creation is attempted once for it and not at all after a
    // record or an error, so a locked or corrupt store is not overwritten with a new key. When the
    // random source fails, the store is not asked to create anything.
    EXPECT_EQ(b.store->creates, c.random_fails ? 0 : (c.load().index() == 1 ? 1 : 0)) << c.what;
  }
}

TEST(SyncVaultLoad, AFailedLoadIsTriedAgainAndALoadedKeyIsKept) {
  auto b = build();
  // The first answer is a failure, and the script is then swapped to show that the vault asks the
  // store again instead of keeping the old reason.
  b.store->on_load = [] { return VaultLoad{VaultError{VaultErrorKind::locked}}; };
  EXPECT_FALSE(b.vault->ensure_loaded());
  b.store->on_load = [] { return VaultLoad{VaultRecord{bytes(kRecord)}}; };
  EXPECT_TRUE(b.vault->ensure_loaded());
  EXPECT_TRUE(b.vault->ensure_loaded());
  // Three calls make two loads: the failed one and the successful one. The third call is answered
  // from the key in memory.
  EXPECT_EQ(b.store->loads, 2);
  // Unloading forgets the key and gives the neutral not-loaded reason. The earlier locked error
  // does not come back.
  b.vault->unload();
  EXPECT_EQ(b.vault->state(), (VaultState{true, std::string(kVaultNotLoaded)}));
  EXPECT_EQ(key_of(*b.vault), "none");
}

TEST(SyncVaultUserLock, HoldsThroughLoadsAndUnloadsUntilLoadingIsAllowedAgain) {
  auto b = build();
  b.store->on_load = [] { return VaultLoad{VaultRecord{bytes(kRecord)}}; };
  ASSERT_TRUE(b.vault->ensure_loaded());
  b.vault->lock_by_user();
  const VaultState user_locked{true, std::string(kVaultLockedByUser)};
  EXPECT_EQ(b.vault->state(), user_locked);
  EXPECT_EQ(key_of(*b.vault), "none");
  EXPECT_FALSE(b.vault->ensure_loaded());  // the record exists, but loading is refused
  // The count stays at the one load made before the lock, so the refusal comes before the store is
  // asked.
  EXPECT_EQ(b.store->loads, 1);
  // Unloading changes the reason shown but does not lift the user's lock: the next load attempt is
  // refused and puts the user-lock reason back.
  b.vault->unload();
  EXPECT_EQ(b.vault->state(), (VaultState{true, std::string(kVaultNotLoaded)}));
  EXPECT_FALSE(b.vault->ensure_loaded());
  EXPECT_EQ(b.vault->state(), user_locked);
  // Allowing loading does not load anything by itself. The state goes to not loaded, and the key
  // returns only with the next ensure_loaded.
  b.vault->allow_loading();
  EXPECT_EQ(b.vault->state(), (VaultState{true, std::string(kVaultNotLoaded)}));
  EXPECT_TRUE(b.vault->ensure_loaded());
  EXPECT_EQ(key_of(*b.vault), b64(kKey));
  b.vault->allow_loading();  // with the key in memory nothing changes
  EXPECT_EQ(b.vault->state(), (VaultState{false, std::nullopt}));
}

// A secret backend whose load waits until the test lets it go.
class BlockingBackend final : public SecretBackend {
 public:
  SecretLoad load(std::string_view, std::string_view) override {
    // Waiting on the condition variable gives up the mutex, so release() and wait_entered() can
    // take it while this call is blocked. The flags keep a signal from being lost if it is sent
    // before the other side starts waiting.
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return SecretFound{bytes(kRecord)};
  }
  std::expected<void, VaultErrorKind> store(std::string_view, std::string_view, std::string_view,
                                            std::span<const std::uint8_t>) override {
    return {};
  }
  // Gives false when the load has not arrived in time. A load that arrived earlier is seen at once
  // through the flag.
  bool wait_entered(std::chrono::seconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(SyncVaultLocking, ALoadBlockedInTheStoreLeavesTheSessionStateAndVaultStateLocksFree) {
  session::testing::StoreFixture fixture;
  // The test keeps its own share of the backend so that it can watch and release the load that
  // runs inside the manager.
  auto backend = std::make_shared<BlockingBackend>();
  fixture.vault_backend = backend;
  auto manager = fixture.open();
  // The async policy is needed: a deferred task would not start before loading.get(), and the wait
  // for the load to enter would run out.
  auto loading = std::async(std::launch::async, [&] { return manager->sync_vault().ensure_loaded(); });
  ASSERT_TRUE(backend->wait_entered(60s));
  // The account status takes the session state lock and then the vault's: both answer while the
  // Secret Service keeps the load waiting.
  auto status = std::async(std::launch::async, [&] { return manager->status(); });
  // The result is fetched only once it is ready. If the status call were stuck behind the blocked
  // load, get() would hang here, before the release further down could free it.
  const bool answered = status.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(answered);
  if (answered) {
    EXPECT_EQ(status.get().sync_vault, (VaultState{true, std::string(kVaultNotLoaded)}));
  }
  // The user's lock made meanwhile wins over the load that finishes after it.
  manager->sync_vault().lock_by_user();
  // The release must come after the user lock. The backend then returns a valid record to a load
  // that began before the lock, and that load has to report failure and leave no key behind.
  backend->release();
  EXPECT_FALSE(loading.get());
  EXPECT_EQ(manager->sync_vault().state(), (VaultState{true, std::string(kVaultLockedByUser)}));
  EXPECT_FALSE(manager->sync_vault().key_base64());
}

// A backend that always finds the test record.
class FoundBackend final : public SecretBackend {
 public:
  SecretLoad load(std::string_view, std::string_view) override { return SecretFound{bytes(kRecord)}; }
  std::expected<void, VaultErrorKind> store(std::string_view, std::string_view, std::string_view,
                                            std::span<const std::uint8_t>) override {
    return {};
  }
};

// Writes matching pin and key records, both made from number 1, into the fixture's folder and then
// has the manager read its device id. A failed ASSERT leaves this helper only, not the test that
// called it.
void establish(session::testing::StoreFixture& fixture, session::SessionManager& manager) {
  const auto store = common::secret_store::SecretStore::on_disk(fixture.folder());
  ASSERT_TRUE(device::save_pin(store, device::test_device::pin(1)));
  ASSERT_TRUE(device::save_keys(store, device::test_device::keys_record(1)));
  ASSERT_TRUE(manager.device_id());
}

TEST(SyncVaultHandover, TheBodyNamesTheKnownPrincipalAndTheKeyOfAReadyBrowserSession) {
  using namespace session::testing;
  {
    StoreFixture fixture;
    fixture.vault_backend = std::make_shared<FoundBackend>();
    put_json(fixture.folder(), "session.bin", browser_json());
    put_json(fixture.folder(), session::kInstallFile, install_json());
    auto manager = fixture.open();
    establish(fixture, *manager);
    auto& vault = manager->sync_vault();
    // The browser session and the identity are already in place here, so the missing key is the
    // one reason for having no body.
    EXPECT_FALSE(vault.handover_body(*manager)) << "no key loaded yet";
    ASSERT_TRUE(vault.ensure_loaded());
    auto body = vault.handover_body(*manager);
    ASSERT_TRUE(body);
    // Comparing the compact text fixes the field names, their order and the absence of further
    // fields, which a comparison of single values would not.
    EXPECT_EQ(json::dump_compact(*body),
              R"({"principal":{"device_id":")" + std::string(device::test_device::kDeviceId) +
                  R"(","signing_public_key":")" + sign_pub() + R"(","user_id":")" + std::string(session::testing::kAccount) +
                  R"(","workspace_id":")" + std::string(kWorkspace) + R"("},"sync_vault_key":")" + b64(kKey) +
                  R"("})");
    // Base64 writes four characters for each started group of three bytes: 32 bytes make 11
    // groups, so 44 characters with the padding.
    EXPECT_EQ((*body)["sync_vault_key"].get<std::string>().size(), 44u);
    // The session and identity stay as they were. Locking removes the key, and the body goes with
    // it.
    vault.lock_by_user();
    EXPECT_FALSE(vault.handover_body(*manager));
  }
  {
    // A password session: a key, an identity, but no browser sign-in, so no body.
    StoreFixture fixture;
    fixture.vault_backend = std::make_shared<FoundBackend>();
    put_json(fixture.folder(), "session.bin", password_json());
    auto manager = fixture.open();
    establish(fixture, *manager);
    // The key is loaded and the identity established as in the first block, so the kind of sign-in
    // is what refuses the body.
    ASSERT_TRUE(manager->sync_vault().ensure_loaded());
    EXPECT_FALSE(manager->sync_vault().handover_body(*manager));
  }
  {
    // A browser session without an established identity: the principal is not known.
    StoreFixture fixture;
    fixture.vault_backend = std::make_shared<FoundBackend>();
    put_json(fixture.folder(), "session.bin", browser_json());
    put_json(fixture.folder(), session::kInstallFile, install_json());
    auto manager = fixture.open();
    // Loading must succeed first, or the refusal below could come from a missing key instead of
    // the unknown principal.
    ASSERT_TRUE(manager->sync_vault().ensure_loaded());
    EXPECT_FALSE(manager->sync_vault().handover_body(*manager));
  }
}

}  // namespace
}  // namespace zelk::desktop::sync_vault
