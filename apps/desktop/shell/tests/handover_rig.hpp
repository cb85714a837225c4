// The hand-over against real peers: the supervisor running the zelkd stand-in from its signed
// payload (its daemon session kept live in its home), the session store against the cloud
// stand-in over TLS, and the hand-over context over both with a vault double and a recording
// emitter. The daemon rig and the cloud rig keep their own run times; the steps run on the cloud
// rig's.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "handover/handover.hpp"
#include "session_cloud_rig.hpp"
#include "support/daemon_rig.hpp"

namespace zelk::desktop::handover::testing {

namespace json = common::json;
using session::testing::kCloudAccount;
using session::testing::kCloudWorkspace;

// A vault double: a key that is loaded or not, the bodies it gave and the unloads it saw.
class TestVault final : public SyncVault {
 public:
  std::optional<std::array<std::uint8_t, 32>> key;
  std::optional<std::string> refusal;  // ensure_loaded's refusal
  int unloads = 0;

  std::expected<void, std::string> ensure_loaded() override {
    if (refusal) return std::unexpected(*refusal);
    if (!key) key.emplace().fill(0x5a);
    return {};
  }
  session::VaultState state() const override {
    if (key) return session::VaultState{false, std::nullopt};
    return session::VaultState{true, refusal.value_or(std::string(session::kVaultNotLoaded))};
  }
  void with_key(const std::function<void(std::optional<std::span<const std::uint8_t, 32>>)>& use) const override {
    if (key) use(std::span<const std::uint8_t, 32>(*key));
    else use(std::nullopt);
  }
  std::optional<json::Value> handover_body(const std::optional<std::string>& principal) const override {
    if (!key || !principal) return std::nullopt;
    return json::Value{{"principal", *principal}, {"sync_vault_key", common::base64_encode(*key)}};
  }
  void unload() override {
    key.reset();
    ++unloads;
  }
};

// A password session of the cloud stand-in's account and workspace.
inline json::Value password_session() {
  return json::Value{{"v", 1},
                     {"email", "user@example.com"},
                     {"refresh", "password-refresh"},
                     {"signed_in_at", "2026-01-01T00:00:00Z"},
                     {"workspace", {{"id", kCloudWorkspace}, {"name", "Personal"}}}};
}

class HandoverRig {
 public:
  explicit HandoverRig(std::string_view name, bool start_daemon = true) : daemon_(name) {
    daemon_.control(R"({"live_session": true})");
    if (start_daemon) start();
  }

  // Opens (or opens again, as a restarted program does) the session store over the device store.
  session::SessionManager& open() {
    sessions_ = cloud_.open();
    return *sessions_;
  }
  void put_session(const json::Value& record) { session::testing::put_json(cloud_.store().folder(), "session.bin", record); }

  void start() { ASSERT_EQ(daemon_.start().state, daemon::DaemonState::Running); }
  void stop() { daemon_.stop(); }

  Context context() {
    Context ctx;
    ctx.sessions = sessions_;
    ctx.supervisor = daemon_.shared();
    ctx.api = api_;
    ctx.vault = vault_;
    ctx.runtime = &cloud_.runtime();
    ctx.emit = [this](std::string_view event, std::string_view payload) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      if (event == "account:changed") published_.emplace_back(payload);
      return {};
    };
    return ctx;
  }

  void step() { cloud_.run(run_handover(context())); }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return cloud_.run(std::move(task));
  }

  // The daemon's own session file (the stand-in's live state) and its replacement.
  json::Value daemon_session() const {
    std::ifstream in(daemon_.home() / "zelkd-standin-session.json");
    if (!in) return json::Value{{"signed_in", false}, {"logout_seq", 0}};
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return *json::read_value(text);
  }
  void set_daemon_session(const json::Value& live) {
    std::ofstream out(daemon_.home() / "zelkd-standin-session.json", std::ios::trunc);
    out << json::dump_compact(live);
  }
  // The daemon signed in as this device, the shell's account and workspace.
  void sign_daemon_in(std::uint64_t logout_seq = 0) {
    auto identity = sessions_->device_id();
    ASSERT_TRUE(identity) << identity.error();
    set_daemon_session(json::Value{{"signed_in", true},
                                   {"device_id", (*identity)->device_id},
                                   {"sign_pub", common::base64_encode((*identity)->keys.verifying_key)},
                                   {"account_id", kCloudAccount},
                                   {"workspace_id", kCloudWorkspace},
                                   {"logout_seq", logout_seq},
                                   {"sync_unlocked", true}});
  }
  // The daemon's own command-line sign-out.
  void cli_logout() {
    const std::string command = (daemon_.payload_root() / "zelkd").string() + " --cli-logout --home " +
                                daemon_.home().string() + " > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  std::vector<json::Value> daemon_requests(std::string_view method, std::string_view path) const {
    std::vector<json::Value> out;
    for (auto& r : daemon_.requests())
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    return out;
  }
  std::vector<cloud::testing::RecordedRequest> cloud_requests(std::string_view path) const {
    return cloud_.requests(path);
  }
  std::optional<std::uint64_t> baseline() {
    return session::read_daemon_logout_baseline(cloud_.store().folder());
  }

  session::SessionManager& sessions() { return *sessions_; }
  std::shared_ptr<session::SessionManager> shared_sessions() { return sessions_; }
  daemon::testing::DaemonRig& daemon() { return daemon_; }
  session::testing::CloudRig& cloud() { return cloud_; }
  TestVault& vault() { return *vault_; }
  std::vector<std::string> published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }

 private:
  daemon::testing::DaemonRig daemon_;
  session::testing::CloudRig cloud_;
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<api::ApiClient> api_ = std::make_shared<api::ApiClient>();
  std::shared_ptr<TestVault> vault_ = std::make_shared<TestVault>();
  mutable std::mutex mutex_;
  std::vector<std::string> published_;
};

}  // namespace zelk::desktop::handover::testing
