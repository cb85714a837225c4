// What the session store tests share: a browser sign-in session whose grant, access token claims,
// pair, fence and target all agree (the record every consistency case mutates), a password
// session, secret store files laid out as fixture folders, and a store built over them with a
// fixture hardware root and private folders for the vault's lock file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "device_support.hpp"
#include "session/manager.hpp"
#include "support/faulty_file_ops.hpp"
#include "support/scratch.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/secret_store.hpp"

namespace zelk::desktop::session::testing {

namespace json = common::json;
namespace ss = common::secret_store;
namespace fs = std::filesystem;

// Builds the JSON records, store files and session managers that the session tests start from. The
// constants are shared by the token claims, the browser session and the install record, so the
// three agree by default and a test breaks one rule by changing one copy. Values go through
// put_json into the fixture folder, StoreFixture opens a manager over that folder, and payload_of
// reads back what the manager left there. A file must be put in place before open when the test is
// about what the start makes of it.
inline constexpr std::string_view kInstall = "3f2a6c1e-9b4d-4e8a-a1c3-5d7e9f0b2c4d";
inline constexpr std::string_view kEpoch = "7b1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
// Differs from kEpoch, so an install record carrying it no longer matches the fence inside
// browser_json.
inline constexpr std::string_view kOtherEpoch = "8c2e3f4a-5b6c-4d7e-9f80-1b2c3d4e5f60";
inline constexpr std::string_view kShellGrant = "11111111-2222-4333-8444-555555555555";
inline constexpr std::string_view kDaemonGrant = "21111111-2222-4333-8444-555555555555";
inline constexpr std::string_view kAccount = "a1b2c3d4-e5f6-4789-8abc-def012345678";
inline constexpr std::string_view kWorkspace = "b1b2c3d4-e5f6-4789-8abc-def012345678";
inline constexpr std::string_view kEmail = "user@example.com";
inline constexpr std::string_view kRefresh = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// Must stay the same instant as access_expires_at in browser_json; it also fills the exp claim and
// access_exp.
inline constexpr std::int64_t kExp = 1893456000;  // 2030-01-01T00:00:00Z

// The key is derived from the fixture key record, so it matches what a store holding that same set
// reports. The result is dereferenced unchecked, so the set must be one the fixtures can supply.
inline std::string sign_pub(int set = 1) {
  auto keys = device::keys_from_file(device::test_device::keys_record(set));
  return common::base64_encode(keys->verifying_key);
}
inline std::string kx_pub(int set = 1) {
  auto keys = device::keys_from_file(device::test_device::keys_record(set));
  return common::base64_encode(keys->kx_public);
}

// An unsigned token "header.payload.signature" carrying the claims.
inline std::string token(const json::Value& claims) {
  // The header and signature parts are constants, so two tokens differ exactly when their claims
  // text differs.
  const std::string payload = json::dump_compact(claims);
  return "eyJhbGciOiJFZERTQSJ9." + common::base64url_encode(common::byte_view(payload)) + ".c2ln";
}

// Each identity here is repeated in browser_json: sub is the account id, ws the workspace, dev the
// device and grant_id the shell grant. Passing altered claims to browser_json therefore makes a
// record whose token contradicts its own fields.
inline json::Value shell_claims() {
  return json::Value{{"protocol", "zelk-native-auth/v1"}, {"aud", "zelk-shell"}, {"install_id", kInstall},
                     {"grant_id", kShellGrant},          {"sub", kAccount},     {"dev", device::test_device::kDeviceId},
                     {"ws", kWorkspace},                 {"exp", kExp}};
}

// The browser session of the tests as a loose value: change a member, then `text()` it.
inline json::Value browser_json(const json::Value& claims = shell_claims()) {
  // Encoded once and stored twice, in the grant and at the top level, so both copies are identical
  // until a test changes one.
  const std::string access = token(claims);
  json::Value grant = {{"grant_id", kShellGrant},
                       {"audience", "zelk-shell"},
                       {"account", {{"id", kAccount}, {"email", kEmail}}},
                       {"workspace", {{"id", kWorkspace}, {"name", "Team"}}},
                       {"install_id", kInstall},
                       {"device_id", device::test_device::kDeviceId},
                       {"sign_pub", sign_pub()},
                       {"access", access},
                       {"refresh", kRefresh},
                       {"access_expires_at", "2030-01-01T00:00:00.000Z"},
                       {"refresh_expires_at", "2030-02-01T00:00:00.000Z"}};
  // The fence holds kInstall and kEpoch, the pair that install_json writes by default; a start
  // with both files finds the session settled.
  json::Value native = {{"fence", {{"install_id", kInstall}, {"authority_epoch", kEpoch}}},
                        {"pair",
                         {{"transaction_id", "31111111-2222-4333-8444-555555555555"},
                          {"redemption_id", "41111111-2222-4333-8444-555555555555"},
                          {"install_id", kInstall},
                          {"commit_id", "51111111-2222-4333-8444-555555555555"},
                          {"shell_grant_id", kShellGrant},
                          {"daemon_grant_id", kDaemonGrant}}},
                        {"target",
                         {{"device_id", device::test_device::kDeviceId},
                          {"sign_pub", sign_pub()},
                          {"kx_pub", kx_pub()},
                          {"hw_hash", device::test_device::kHwHash},
                          {"platform", "linux"},
                          {"app_version", "0.3.21"},
                          {"kx_guard", true}}},
                        {"original_workspace", kWorkspace},
                        {"grant", grant},
                        {"publication_pending", false},
                        {"rotation", nullptr},
                        {"revocation", nullptr}};
  // The email, refresh token, access token and workspace repeat the grant's. A test that changes
  // one of them here must change the grant too if the record is to stay consistent.
  return json::Value{{"v", 2},
                     {"native", native},
                     {"email", kEmail},
                     {"refresh", kRefresh},
                     {"access", access},
                     {"access_exp", kExp},
                     {"workspace", {{"id", kWorkspace}, {"name", "Team"}}},
                     {"signed_in_at", "2026-01-01T00:00:00Z"},
                     {"principal_user_id", kAccount}};
}

// It has no native part and so no fence, which is why it starts as settled without an install
// record.
inline json::Value password_json() {
  return json::Value{{"v", 1}, {"refresh", "password-refresh"}, {"signed_in_at", "2026-01-01T00:00:00Z"}};
}

inline std::string text(const json::Value& v) { return json::dump_compact(v); }

// Goes through the real deserializer, so a record it refuses throws here with the reason instead
// of reaching the test.
inline SessionFile read_session(const json::Value& v) {
  auto r = SessionFile::deserialize(text(v));
  if (!r) throw std::runtime_error("test session does not read: " + r.error().text());
  return std::move(*r);
}

// A secret store file in the folder.
inline void put(const fs::path& folder, std::string_view name, std::string_view payload) {
  // Uses the folder's ordinary store, not the operations handed to a manager, so an injected fault
  // cannot spoil the setup.
  auto w = ss::write(ss::SecretStore::on_disk(folder), name, common::byte_view(payload));
  if (!w) throw std::runtime_error(w.error());
}
inline void put_json(const fs::path& folder, std::string_view name, const json::Value& payload) {
  // The view points into the temporary string from text, which lives until this full expression
  // ends; put must be done with it by then.
  put(folder, name, std::string_view(text(payload)));
}
inline std::optional<std::string> payload_of(const fs::path& folder, std::string_view name) {
  // The session file's size limit is applied whatever the name, markers included.
  auto r = ss::read(folder, name, kSessionFileMaxBytes);
  if (auto* p = std::get_if<ss::Payload>(&r)) return std::string(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size());
  // Missing, refused and unreadable files all end here; a test that must tell them apart checks
  // fs::exists as well.
  return std::nullopt;
}

inline json::Value install_json(std::string_view epoch = kEpoch) {
  return json::Value{{"v", 1}, {"install_id", kInstall}, {"authority_epoch", epoch}};
}

// A device store folder over a fixture hardware root, with the vault's lock folder kept under the
// scratch folder; `ops` replaces the file operations when a test fails writes.
class StoreFixture {
 public:
  StoreFixture() : base_("session-store") {
    device::test_device::usual_hardware(hardware_);
    // Tests write into this folder before any store is opened, so it has to exist from the start.
    fs::create_directories(folder());
  }
  // A subfolder of the scratch folder, which keeps the run and temporary roots beside the store's
  // files and not among them.
  fs::path folder() const { return base_.path() / "device"; }
  const fs::path& base() const { return base_.path(); }
  device::test_device::HardwareRoot& hardware() { return hardware_; }
  // The vault's Secret Service for the stores this fixture opens; none: the desktop's own.
  std::shared_ptr<sync_vault::SecretBackend> vault_backend;

  ManagerOptions options() const {
    ManagerOptions o;
    o.hardware = hardware_.sources();
    // Neither this root nor the temporary one is created here; a test that needs one to exist
    // makes it under base().
    o.run_root = base_.path() / "run-user";
    o.tmp_root = base_.path() / "tmp";
    o.app_identifier = "app.zelk.test";
    o.vault_backend = vault_backend;
    return o;
  }
  std::shared_ptr<SessionManager> open(std::shared_ptr<ss::FileOps> ops = nullptr, std::string_view origin = "https://cloud.test") {
    // A null ops means the real file operations. Every call builds another manager over the same
    // folder, so a second open sees what the first left on disk.
    ss::SecretStore store{folder(), ops ? ops : ss::real_file_ops()};
    return SessionManager::create(store, origin, options());
  }

 private:
  // Declared before the hardware root, so it is destroyed after it. Managers should be declared
  // after the fixture, so that they go before their folder does.
  test_support::ScratchDir base_;
  device::test_device::HardwareRoot hardware_;
};

// What an emitter saw.
struct Emitted {
  std::vector<std::string> payloads;
  // The returned function keeps a pointer to this object, so the object must stay in place for as
  // long as anything can still emit.
  Emitter emitter() {
    return [this](std::string_view event, std::string_view json_text) -> std::expected<void, std::string> {
      EXPECT_EQ(event, "account:changed");
      payloads.emplace_back(json_text);
      return {};
    };
  }
  // Needs at least one payload that parses as JSON; calling it before anything was emitted is
  // undefined behaviour.
  json::Value last() const { return *json::read_value(payloads.back()); }
};

}  // namespace zelk::desktop::session::testing
