// The Secret Service backend against the Secret Service stand-in (testing/secret-service-standin,
// the same D-Bus interface and encrypted session) for what a real keyring cannot be made to show:
// two unlocked matches, a locked match beside an unlocked one or in an unlocked collection, stored
// records of the wrong size or magic, a refused encrypted session, no default collection, and a
// creation that asks for a prompt.
#include <signal.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/window_session.hpp"
#include "sync_vault/secret_service.hpp"
#include "sync_vault/vault.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/json_write.hpp"

namespace zelk::desktop::sync_vault {
namespace {

namespace json = common::json;
using namespace std::chrono_literals;

const std::string kService = "app.zelk.test.sync-vault";
// A well-formed record: 8 bytes of magic and 32 of key, 40 in all. The malformed cases are cut
// from it or add to it.
const std::string kRecord = "ZELKSVK1" + std::string(32, 'k');

// The stand-in in a bus session of its own, which this test process then uses as its session bus.
class StandinBus {
 public:
  // Returns nothing on success, else the reason as text for the fixture to assert on. The variable
  // must be set before the bus is asked for, because GIO takes the session bus address from the
  // environment when it first connects.
  std::optional<std::string> start() {
    const std::string script = std::string(ZELK_TEST_SOURCE_DIR) + "/testing/secret-service-standin/secret_service.py";
    process_ = window::testing::Child::spawn({"dbus-run-session", "--", "/usr/bin/python3", script, "--report-fd", "3"}, {}, 3);
    auto line = process_.read_report(60s);
    if (!line || !line->starts_with("ready ") || line->find(' ', 6) == std::string::npos)
      return "the Secret Service stand-in did not start";
    // The report reads "ready", a process id and the bus address. In "ready 4321 ADDR" the id
    // starts at 6 and the next space is at 10, so substr(6, 4) gives 4321 and the address runs
    // from 11 to the end.
    const auto space = line->find(' ', 6);
    pid_ = std::stoi(line->substr(6, space - 6));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line->substr(space + 1).c_str(), 1);
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      std::string why = error ? error->message : "no reason";
      if (error) g_error_free(error);
      return "no session bus: " + why;
    }
    return std::nullopt;
  }
  ~StandinBus() {
    // Our reference goes while the bus still runs. GIO shares one session connection in a process
    // and by default ends the process when that connection is closed from the other side; a kept
    // reference would also hand the old bus to the next test.
    if (bus_) g_object_unref(bus_);
    // The stand-in first: dbus-run-session then ends and takes its bus with it.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (process_.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    }
    process_.stop();
  }
  std::string call(const char* method, GVariant* args = nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.zelk.Test.SecretStandin", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (!reply) {
      std::string why = error ? error->message : "no reason";
      if (error) g_error_free(error);
      ADD_FAILURE() << method << ": " << why;
      return {};
    }
    std::string out;
    // A D-Bus reply is a tuple: no children means the method returns nothing and the result stays
    // empty. A single child is read as a string, so a test method with one result must return that
    // type.
    if (g_variant_n_children(reply) == 1) {
      GVariant* s = g_variant_get_child_value(reply, 0);
      // The characters belong to `s`, so they are copied into `out` before it is released.
      out = g_variant_get_string(s, nullptr);
      g_variant_unref(s);
    }
    g_variant_unref(reply);
    return out;
  }
  void reset(const json::Value& config) { call("Reset", g_variant_new("(s)", json::dump_compact(config).c_str())); }
  json::Value items() { return *json::read_value(call("Items")); }
  json::Value calls() { return *json::read_value(call("Calls")); }

 private:
  window::testing::Child process_;
  GDBusConnection* bus_ = nullptr;
  pid_t pid_ = -1;
};

// Builds one entry of the "items" configuration. The secret goes as base64 because JSON strings
// can't hold arbitrary bytes. The account is fixed to the one the tests look up, so an item misses
// a search through its service alone.
json::Value item(const std::string& secret, bool locked = false, const std::string& service = kService) {
  return json::Value{{"attributes", {{"service", service}, {"account", "device-v1"}}},
                     {"secret_b64", common::base64_encode(common::byte_view(secret))},
                     {"locked", locked}};
}

// Flattens the backend's answer into one string, so a table row can state it. Once error, absent
// and locked are ruled out, a found secret is left, and its bytes are appended to show that they
// came through unchanged.
std::string outcome(const SecretLoad& load) {
  if (const auto* e = std::get_if<VaultError>(&load)) return std::string(kind_name(e->kind));
  if (std::holds_alternative<VaultAbsent>(load)) return "absent";
  if (std::holds_alternative<SecretLocked>(load)) return "locked";
  const auto& bytes = std::get<SecretFound>(load).bytes;
  return "found " + std::string(bytes.begin(), bytes.end());
}

std::unique_ptr<SyncVault> vault_over(const std::filesystem::path& folder) {
  DeviceVaultStore::Options options{folder / "app.lock", kService, ::geteuid()};
  return std::make_unique<SyncVault>(
      std::make_unique<DeviceVaultStore>(options, std::make_shared<SecretServiceBackend>()),
      std::make_unique<OsRandomSource>());
}

// Matches by prefix because a logged call may carry arguments after its name:
// "Service.OpenSession" would match a session of any algorithm, "Service.OpenSession plain" just
// the unencrypted one.
bool called(const json::Value& calls, std::string_view prefix) {
  for (const auto& c : calls)
    if (c.get<std::string>().starts_with(prefix)) return true;
  return false;
}

class SecretServiceStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = bus_.start();
    ASSERT_FALSE(why) << *why;
    // The process id keeps test processes running side by side out of each other's lock folder;
    // the removal clears what an earlier process with the same id left.
    folder_ = std::filesystem::path(ZELK_TEST_BUILD_DIR) / "test-scratch" / ("vault-standin-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  StandinBus bus_;
  std::filesystem::path folder_;
};

TEST_F(SecretServiceStandin, WhatTheServiceHoldsBecomesTheLoadOutcome) {
  // `load` is the backend's answer and `vault` the state built on it. They differ where the
  // backend isn't the judge: a record of 39 bytes is "found" below, yet leaves the vault corrupt.
  struct Case {
    const char* what;
    json::Value config;
    std::string load;
    VaultState vault;
  };
  const VaultState ready{false, std::nullopt};
  // Locked wins over the other answers: a locked match beside an unlocked one isn't corrupt, and
  // an empty locked collection isn't absent, as a key might be hidden there. The absent row ends
  // ready because the vault then creates a record of its own.
  const std::vector<Case> cases = {
      {"one unlocked match", {{"items", json::Value::array({item(kRecord)})}}, "found " + kRecord, ready},
      {"one match of another account or service",
       {{"items", json::Value::array({item(kRecord, false, "other.sync-vault")})}},
       "absent",
       ready},
      {"two unlocked matches", {{"items", json::Value::array({item(kRecord), item(kRecord)})}}, "corrupt", {true, "sync.vault_corrupt"}},
      {"a locked match beside an unlocked one",
       {{"items", json::Value::array({item(kRecord), item(kRecord, true)})}},
       "locked",
       {true, "sync.vault_locked"}},
      {"a locked match in an unlocked collection", {{"items", json::Value::array({item(kRecord, true)})}}, "locked", {true, "sync.vault_locked"}},
      {"no match in a locked collection", {{"collection_locked", true}}, "locked", {true, "sync.vault_locked"}},
      {"no match and no default collection", {{"no_default", true}}, "unavailable", {true, "sync.vault_unavailable"}},
      {"a record of 39 bytes", {{"items", json::Value::array({item(kRecord.substr(0, 39))})}}, "found " + kRecord.substr(0, 39),
       {true, "sync.vault_corrupt"}},
      {"a record of 41 bytes", {{"items", json::Value::array({item(kRecord + "k")})}}, "found " + kRecord + "k", {true, "sync.vault_corrupt"}},
      {"another magic", {{"items", json::Value::array({item("ZELKSVK0" + kRecord.substr(8))})}}, "found ZELKSVK0" + kRecord.substr(8),
       {true, "sync.vault_corrupt"}},
      {"the encrypted session refused", {{"refuse_algorithm", true}, {"items", json::Value::array({item(kRecord)})}}, "unavailable",
       {true, "sync.vault_unavailable"}},
  };
  for (const auto& c : cases) {
    bus_.reset(c.config);
    EXPECT_EQ(outcome(SecretServiceBackend().load(kService, "device-v1")), c.load) << c.what;
    // Reset again so the vault starts from the same content. The checks below also need the call
    // log emptied here: the absent row creates an item, and the row after it must show no
    // creation.
    bus_.reset(c.config);
    auto vault = vault_over(folder_);
    vault->ensure_loaded();
    EXPECT_EQ(vault->state(), c.vault) << c.what;
    const auto calls = bus_.calls();
    // Nothing ever asks the service to unlock, and a refused session reads and writes nothing.
    EXPECT_FALSE(called(calls, "Service.Unlock")) << c.what;
    // The default of false covers the rows that don't set this key.
    if (c.config.value("refuse_algorithm", false)) {
      EXPECT_FALSE(called(calls, "Service.SearchItems")) << c.what;
      EXPECT_FALSE(called(calls, "Item.GetSecret")) << c.what;
    }
    // Only an absent record in an unlocked default collection leads to a creation.
    EXPECT_EQ(called(calls, "Collection.CreateItem"), c.load == "absent") << c.what;
  }
}

TEST_F(SecretServiceStandin, ACreatedRecordTravelsEncryptedBothWays) {
  bus_.reset(json::Value::object());
  auto vault = vault_over(folder_);
  ASSERT_TRUE(vault->ensure_loaded()) << vault->state().reason.value_or("-");
  const auto items = bus_.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["label"], "Zelk device sync vault");
  EXPECT_EQ(items[0]["content_type"], "application/octet-stream");
  EXPECT_EQ(items[0]["attributes"], (json::Value{{"account", "device-v1"}, {"service", kService}}));
  auto stored = common::base64_decode(items[0]["secret_b64"].get<std::string>());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 40u);
  EXPECT_EQ(std::string(stored->begin(), stored->begin() + 8), "ZELKSVK1");
  EXPECT_EQ(std::string(vault->key_base64()->view()),
            common::base64_encode(std::span<const std::uint8_t>(stored->data() + 8, 32)));
  const auto calls = bus_.calls();
  EXPECT_TRUE(called(calls, "Service.OpenSession dh-ietf1024-sha256-aes128-cbc-pkcs7"));
  EXPECT_FALSE(called(calls, "Service.OpenSession plain"));
}

// libsecret keeps the proxy of a prompt it made when that prompt is refused; what it allocates on
// this thread meanwhile is not counted as a leak of ours.
struct IgnoringLibraryLeaks {
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer counts disable and enable per thread and they must pair up. Tying them to the
  // object's lifetime keeps the pair even when an ASSERT leaves the test early.
  IgnoringLibraryLeaks() { __lsan_disable(); }
  ~IgnoringLibraryLeaks() { __lsan_enable(); }
#endif
};

TEST_F(SecretServiceStandin, ACreationThatAsksForAPromptIsRefusedNotPrompted) {
  bus_.reset(json::Value{{"create_prompt", true}});
  // Declared before the vault, so it is destroyed after it and covers the vault's whole life.
  IgnoringLibraryLeaks ignoring;
  // First the backend alone, then the vault over it: the same refusal has to reach the vault's
  // state as its reason, with no item left behind.
  EXPECT_EQ(SecretServiceBackend().store(kService, "device-v1", "label", common::byte_view(kRecord)),
            std::unexpected(VaultErrorKind::inaccessible));
  auto vault = vault_over(folder_);
  EXPECT_FALSE(vault->ensure_loaded());
  EXPECT_EQ(vault->state(), (VaultState{true, std::string(kVaultInaccessible)}));
  EXPECT_TRUE(bus_.items().empty());
}

}  // namespace
}  // namespace zelk::desktop::sync_vault
