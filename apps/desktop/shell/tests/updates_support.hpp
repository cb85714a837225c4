// What the signed update tests share: the release host (the cloud stand-in's release routes over
// its test CA, serving a tree that testing/release-host/make_release.mjs lays out and signs with
// the real minisign tool), and an update environment over it with an injectable wall clock, a
// settable channel answer, a settings file and an application data folder of the test's own.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "cloud_support.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/minisign_keys.hpp"
#include "fixtures/process.hpp"
#include "updates/check.hpp"
#include "updates/download.hpp"
#include "updates/state.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::update_security::testing {

namespace fs = std::filesystem;
namespace json = common::json;

class ReleaseHost {
 public:
  ReleaseHost() : tree_("release-tree") {
    cloud_.call_control("POST", "/__standin/releases", json::dump_compact(json::Value{{"dir", tree_.path().string()}}));
  }
  std::string base() const { return cloud_.origin() + "/zelk-releases/desktop"; }
  const fs::path& tree() const { return tree_.path(); }
  fs::path ca_file() const { return cloud_.ca_file(); }
  const cloud::testing::CloudStandin& cloud() const { return cloud_; }

  // Lays out one signed release (see make_release.mjs for the plan's members) and gives its
  // summary: {package: {file, path, size, sha256, updater_signature, url}, document_sha256}.
  json::Value publish(json::Value plan) const {
    plan["dir"] = tree_.path().string();
    plan["base"] = base();
    auto out = test::fixtures::run_checked(
        {"node", std::string(ZELK_TEST_SOURCE_DIR) + "/testing/release-host/make_release.mjs", json::dump_compact(plan)});
    return json::read_value(out.substr(0, out.find('\n'))).value();
  }

  // Scripted answers for one release path (relative to the release base); an answer without a
  // body sends the file's own bytes with its faults.
  void script(std::string_view path, std::initializer_list<json::Value> answers) const {
    cloud_.script("GET", "/zelk-releases/desktop/" + std::string(path), answers);
  }

  // The release paths asked for, in order.
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    constexpr std::string_view prefix = "/zelk-releases/desktop/";
    for (const auto& r : cloud_.requests())
      if (r.path.starts_with(prefix)) out.push_back(r.path.substr(prefix.size()));
    return out;
  }
  void forget_requests() const { cloud_.reset(); reattach(); }

 private:
  void reattach() const {
    cloud_.call_control("POST", "/__standin/releases", json::dump_compact(json::Value{{"dir", tree_.path().string()}}));
  }
  cloud::testing::CloudStandin cloud_;
  test::fixtures::FixtureDir tree_;
};

// The base64 of the test updater key file, as test builds compile it in.
inline std::string test_updater_pubkey() {
  const auto text = test::fixtures::read_file(std::string(ZELK_TEST_SOURCE_DIR) + "/testing/keys/updater-test.pub");
  return common::base64_encode(common::byte_view(text));
}

inline std::string updater_config(const std::string& base, const std::string& pubkey = test_updater_pubkey()) {
  return json::dump_compact(json::Value{
      {"identifier", "app.zelk.desktop"},
      {"plugins",
       json::Value{{"updater", json::Value{{"endpoints", json::Value::array({base + "/{{target}}/{{arch}}/latest.json"})},
                                           {"pubkey", pubkey}}}}}});
}

class UpdateRig {
 public:
  explicit UpdateRig(std::string_view name = "updates") : dir_(name) {
    settings_ = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(dir_.path() / "settings.json"));
    now_.store(system_now_ms());
  }

  ReleaseHost& host() { return host_; }
  UpdateSecurity& security() { return security_; }
  settings::SettingsStore& settings() { return *settings_; }
  webshell::AsyncRuntime& runtime() { return runtime_; }
  const fs::path& folder() const { return dir_.path(); }
  fs::path app_data() const { return dir_.path() / "data" / "app.zelk.desktop"; }

  void set_now(std::int64_t ms) { now_.store(ms); }
  std::int64_t now() const { return now_.load(); }
  void set_channel(settings::UpdateChannel channel) { channel_.store(channel); }
  void set_installed(std::string version) { installed_ = std::move(version); }
  void set_fetch_timeout(std::chrono::milliseconds timeout) { fetch_timeout_ = timeout; }
  void set_download_timeout(std::chrono::milliseconds timeout) { download_timeout_ = timeout; }
  void set_file_ops(std::shared_ptr<common::secret_store::FileOps> ops) { file_ops_ = std::move(ops); }
  void set_config(std::string config) { config_ = std::move(config); }
  void set_openers(std::vector<window::Launcher> openers) { openers_ = std::move(openers); }

  UpdateEnv env() {
    UpdateEnv env;
    env.runtime = &runtime_;
    env.release_base = host_.base();
    env.http.total_timeout = fetch_timeout_;
    env.http.ca_file = host_.ca_file();
    env.download_timeout = download_timeout_;
    env.release_key = test::fixtures::release_test_key().parsed_public_key();
    env.config_json = config_.empty() ? updater_config(host_.base()) : config_;
    env.updater = updater_settings(env.config_json).value_or(UpdaterSettings{});
    env.installed_version = installed_;
    env.now_ms = [this] { return now_.load(); };
    env.app_data_dir = app_data();
    env.settings = settings_;
    env.resolve_channel = [this]() -> boost::asio::awaitable<settings::UpdateChannel> { co_return channel_.load(); };
    env.random = std::make_shared<common::SystemRandom>();
    env.file_ops = file_ops_ ? file_ops_ : common::secret_store::real_file_ops();
    env.openers = openers_;
    return env;
  }

  // The reply's text as the page gets it (members in their written order).
  Checked<std::string> check_text() { return runtime_.block_on(update_check_signed(security_, env())); }
  Checked<json::Value> check() { return parse(check_text()); }
  Checked<json::Value> download() { return parse(runtime_.block_on(update_download_signed(security_, env()))); }

  std::optional<settings::UpdateHighwater> mark(std::string_view channel) const {
    auto all = settings_->get().update_security;
    auto found = all.find(std::string(channel));
    if (found == all.end()) return std::nullopt;
    return found->second;
  }

 private:
  static Checked<json::Value> parse(const Checked<std::string>& text) {
    if (!text) return std::unexpected(text.error());
    return json::read_value(*text).value();
  }

  test::fixtures::FixtureDir dir_;
  ReleaseHost host_;
  webshell::AsyncRuntime runtime_{2, 2};
  std::shared_ptr<settings::SettingsStore> settings_;
  UpdateSecurity security_;
  std::atomic<std::int64_t> now_{0};
  std::atomic<settings::UpdateChannel> channel_{settings::UpdateChannel::Stable};
  std::string installed_ = "0.3.21";
  std::chrono::milliseconds fetch_timeout_{15'000};
  std::chrono::milliseconds download_timeout_{600'000};
  std::shared_ptr<common::secret_store::FileOps> file_ops_;
  std::string config_;
  std::vector<window::Launcher> openers_;
};

}  // namespace zelk::desktop::update_security::testing
