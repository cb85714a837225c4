// The sync vault against a real Secret Service (gnome-keyring in a private bus session): the
// first load creates the item the way the program stores it, a later load and a second process
// find the same key, two processes racing to create agree on one item, a record of the wrong
// shape is corrupt, and a keyring locked through the service shows "locked" without a prompt
// and without a new key being made.
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/keyring_session.hpp"
#include "support/scratch.hpp"
#include "sync_vault/secret_service.hpp"
#include "sync_vault/vault.hpp"
#include "zelk/common/encoding.hpp"

namespace zelk::desktop::sync_vault {
namespace {

namespace fs = std::filesystem;
using test_support::KeyringSession;

// Counts what the vault asks of the real backend.
class CountingBackend final : public SecretBackend {
 public:
  SecretLoad load(std::string_view service, std::string_view account) override {
    ++loads;
    return real.load(service, account);
  }
  std::expected<void, VaultErrorKind> store(std::string_view service, std::string_view account, std::string_view label,
                                            std::span<const std::uint8_t> secret) override {
    ++stores;
    return real.store(service, account, label, secret);
  }
  SecretServiceBackend real;
  int loads = 0;
  int stores = 0;
};

// A vault as the program builds it, over the real service, with its lock folder in `folder`.
std::unique_ptr<SyncVault> real_vault(const fs::path& folder, const std::string& service,
                                      std::shared_ptr<SecretBackend> backend = std::make_shared<SecretServiceBackend>()) {
  DeviceVaultStore::Options options{folder / ("app" + std::string(kLockSuffix)), service, ::geteuid()};
  return std::make_unique<SyncVault>(std::make_unique<DeviceVaultStore>(options, std::move(backend)),
                                     std::make_unique<OsRandomSource>());
}

// The unique service attribute of one test, so tests sharing a keyring never see each other.
std::string service_for(const char* test) { return std::string("test.") + test + "." + std::to_string(::getpid()) + ".sync-vault"; }

class RealKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test_support::self_report_fd() >= 0) return;  // a re-run child uses its parent's keyring
    keyring_ = new KeyringSession;
    if (auto why = keyring_->start()) failure_ = new std::string(*why);
  }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }
  void SetUp() override {
    if (test_support::self_report_fd() >= 0) GTEST_SKIP() << "only the child's own test runs here";
    ASSERT_EQ(failure_, nullptr) << *failure_;
  }
  static KeyringSession* keyring_;
  static std::string* failure_;
  test_support::ScratchDir dir_{"vault-keyring"};
};
KeyringSession* RealKeyring::keyring_ = nullptr;
std::string* RealKeyring::failure_ = nullptr;

// The second process: loads (or creates, with "ensure") the vault of the service it is given
// and reports its key, or the reason it has none.
TEST(VaultChildProcess, ReportsTheKeyItFinds) {
  const int fd = test_support::self_report_fd();
  const char* service = std::getenv("ZELK_TEST_VAULT_SERVICE");
  if (fd < 0 || !service) GTEST_SKIP() << "run by the keyring tests as a second process";
  auto vault = real_vault(std::getenv("ZELK_TEST_VAULT_FOLDER"), service);
  std::string line;
  if (vault->ensure_loaded()) line = "key " + std::string(vault->key_base64()->view());
  else line = "none " + vault->state().reason.value_or("-");
  line += "\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

TEST_F(RealKeyring, TheFirstLoadCreatesTheItemAndLaterLoadsAndAnotherProcessFindTheSameKey) {
  const std::string service = service_for("create");
  auto backend = std::make_shared<CountingBackend>();
  auto vault = real_vault(dir_.path(), service, backend);
  EXPECT_EQ(vault->state(), (VaultState{true, std::string(kVaultNotLoaded)}));
  ASSERT_TRUE(vault->ensure_loaded()) << vault->state().reason.value_or("-");
  EXPECT_EQ(vault->state(), (VaultState{false, std::nullopt}));
  EXPECT_EQ(backend->stores, 1);
  const int asked = backend->loads;
  EXPECT_TRUE(vault->ensure_loaded());  // loaded: the service is not asked again
  EXPECT_EQ(backend->loads, asked);

  const auto items = KeyringSession::items(service, "device-v1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Zelk device sync vault");
  // gnome-keyring adds the item's type as "xdg:schema" once it has saved and read the keyring
  // back, which may or may not have happened by now: the attributes that are ours are the rest.
  auto attributes = items[0].attributes;
  attributes.erase("xdg:schema");
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"account", "device-v1"}, {"service", service}}));
  // (gnome-keyring keeps no content type; the stand-in test checks the one sent.)
  ASSERT_EQ(items[0].secret.size(), 40u);
  EXPECT_EQ(items[0].secret.substr(0, 8), "ZELKSVK1");
  const std::string key = std::string(vault->key_base64()->view());
  EXPECT_EQ(key, common::base64_encode(common::byte_view(items[0].secret.substr(8))));

  // A new vault of this process after an unload, and another process, load the same key.
  vault->unload();
  EXPECT_EQ(vault->state(), (VaultState{true, std::string(kVaultNotLoaded)}));
  ASSERT_TRUE(vault->ensure_loaded());
  EXPECT_EQ(std::string(vault->key_base64()->view()), key);
  auto other = test_support::run_self("VaultChildProcess.*", {{"ZELK_TEST_VAULT_SERVICE", service},
                                                              {"ZELK_TEST_VAULT_FOLDER", dir_.path().string()}});
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "key " + key);
  EXPECT_EQ(KeyringSession::items(service, "device-v1").size(), 1u);
}

TEST_F(RealKeyring, TwoProcessesCreatingAtOnceAgreeOnOneItem) {
  const std::string service = service_for("race");
  std::optional<std::string> other;
  std::thread second([&] {
    other = test_support::run_self("VaultChildProcess.*", {{"ZELK_TEST_VAULT_SERVICE", service},
                                                           {"ZELK_TEST_VAULT_FOLDER", dir_.path().string()}});
  });
  auto vault = real_vault(dir_.path(), service);
  const bool loaded = vault->ensure_loaded();
  second.join();
  ASSERT_TRUE(loaded) << vault->state().reason.value_or("-");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "key " + std::string(vault->key_base64()->view()));
  EXPECT_EQ(KeyringSession::items(service, "device-v1").size(), 1u);
}

TEST_F(RealKeyring, AStoredRecordOfTheWrongShapeIsCorrupt) {
  for (const std::string& record : {"ZELKSVK1" + std::string(31, 'k'), "ZELKSVK1" + std::string(33, 'k'),
                                    "ZELKSVK2" + std::string(32, 'k')}) {
    const std::string service = service_for("corrupt") + std::to_string(record.size()) + record.substr(7, 1);
    ASSERT_TRUE(KeyringSession::add_item(service, "device-v1", record));
    auto vault = real_vault(dir_.path(), service);
    EXPECT_FALSE(vault->ensure_loaded());
    EXPECT_EQ(vault->state(), (VaultState{true, std::string(kVaultCorrupt)})) << record.size();
    EXPECT_FALSE(vault->key_base64());
    EXPECT_EQ(KeyringSession::items(service, "device-v1").size(), 1u);  // never replaced
  }
}

TEST_F(RealKeyring, ALockedKeyringShowsLockedWithoutAPromptAndMakesNoNewKey) {
  const std::string service = service_for("locked");
  const std::string fresh = service_for("locked-fresh");
  ASSERT_TRUE(real_vault(dir_.path(), service)->ensure_loaded());
  ASSERT_TRUE(KeyringSession::lock_default_collection());
  // The item is locked now: no key, the reason "sync.vault_locked".
  auto vault = real_vault(dir_.path(), service);
  EXPECT_FALSE(vault->ensure_loaded());
  EXPECT_EQ(vault->state(), (VaultState{true, std::string(kVaultLocked)}));
  // No item at all, in a locked collection: locked too, and nothing is created.
  auto backend = std::make_shared<CountingBackend>();
  auto empty = real_vault(dir_.path(), fresh, backend);
  EXPECT_FALSE(empty->ensure_loaded());
  EXPECT_EQ(empty->state(), (VaultState{true, std::string(kVaultLocked)}));
  EXPECT_EQ(backend->stores, 0);
  // Storing straight into the locked collection is refused as locked, not prompted for.
  EXPECT_EQ(SecretServiceBackend().store(fresh, "device-v1", "x", common::byte_view("y")),
            std::unexpected(VaultErrorKind::locked));
}

}  // namespace
}  // namespace zelk::desktop::sync_vault
