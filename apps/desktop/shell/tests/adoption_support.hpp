// A desktop device store beside a daemon device folder, as they stand on disk when the daemon
// signed in first: the app's identity established over a fixture hardware root (a fresh install
// writes its never-registered marker), then the daemon's own identity.json and keys.json, made by
// the daemon stand-in in its home (`daemon_identity`) or written as fixtures of known keys. File operations can fail a chosen file's write, or run a
// callback once a chosen file was put in place (to close the identity chain at that moment, as a
// disabled identity would).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "device/files.hpp"
#include "session_support.hpp"
#include "signin/flow.hpp"
#include "zelk/common/private_write.hpp"

namespace zelk::desktop::signin::testing {

namespace fs = std::filesystem;
namespace ss = common::secret_store;

class PickyFileOps final : public ss::FileOps {
 public:
  // The file whose replacement fails, and the callback after a file was replaced.
  std::string fail_replace_of;
  std::string after_replace_of;
  std::function<void()> after_replace;

  ss::FileResult write_new(const fs::path& path, std::span<const std::uint8_t> bytes) override {
    return ss::write_new_file(path, bytes);
  }
  ss::FileResult replace(const fs::path& from, const fs::path& to) override {
    if (!fail_replace_of.empty() && to.filename() == fail_replace_of) {
      std::error_code ignored;
      fs::remove(from, ignored);
      return std::unexpected(std::string("injected replace failure"));
    }
    auto done = ss::replace(from, to);
    if (done && to.filename() == after_replace_of && after_replace) after_replace();
    return done;
  }
  ss::FileResult sync_dir(const fs::path& dir) override { return ss::sync_dir(dir); }
};

// What the daemon stand-in reports of the identity it keeps.
struct DaemonDevice {
  std::string sign_pub;        // padded standard base64
  std::string kx_fingerprint;  // 64 lowercase hex digits
};

class AdoptionHome {
 public:
  AdoptionHome() : ops_(std::make_shared<PickyFileOps>()) {
    daemon_ = store_.base() / "daemon-home" / "device";
    fs::create_directories(daemon_);
    fs::permissions(daemon_, fs::perms::owner_all, fs::perm_options::replace);
    sessions_ = store_.open(ops_);
    sessions_->set_daemon_device_dir(daemon_);
    auto identity = sessions_->device_id();
    if (!identity) throw std::runtime_error("no app identity: " + identity.error());
    own_device_id_ = (*identity)->device_id;
    own_sign_pub_ = common::base64_encode((*identity)->keys.verifying_key);
  }

  // The daemon's pin (v1, this machine's id) and its key file of a test key set.
  void daemon_pin(const device::DevicePin& pin) { daemon_file(device::kDaemonPinFile, device::encode_pin(pin)); }
  void daemon_keys(int set) {
    daemon_file(device::kDaemonKeysFile, device::encode_keys_file(device::test_device::keys_record(set)).view());
  }
  void daemon_file(std::string_view name, std::string_view text) {
    test_support::write_file(daemon_ / name, text);
    ::chmod((daemon_ / name).c_str(), 0600);
  }
  // The daemon stand-in keeps its own pin (when `device_id` is given, of this machine) and key
  // pair in its home; `new_keys` replaces the pair, keeping the old one as the daemon's backup.
  DaemonDevice daemon_identity(std::optional<std::string> device_id, bool new_keys = false) {
    std::string command = "node " + (fs::path(ZELK_TEST_SOURCE_DIR) / "testing/zelkd-standin/zelkd.js").string() +
                          " --device-identity --home " + daemon_.parent_path().string();
    if (device_id)
      command += " --device-id " + *device_id + " --machine-id 0123abcd --hw-hash " + current().hw_hash;
    if (new_keys) command += " --new-keys";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run the daemon stand-in");
    std::string out;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("the daemon stand-in failed: " + out);
    auto parsed = common::json::read_value(out);
    if (!parsed) throw std::runtime_error("the daemon stand-in said: " + out);
    return DaemonDevice{(*parsed)["sign_pub"].get<std::string>(), (*parsed)["kx_fingerprint"].get<std::string>()};
  }
  static std::string sign_pub_of(int set) { return session::testing::sign_pub(set); }
  static device::DeviceKeys keys_of(int set) { return *device::keys_from_file(device::test_device::keys_record(set)); }

  // Every file of the device store with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(store_.folder()))
      if (e.is_regular_file()) out[e.path().filename().string()] = test_support::read_file(e.path());
    return out;
  }
  bool has(std::string_view name) const { return fs::exists(store_.folder() / name); }

  // The identity in memory agrees with identity.bin and keys.bin.
  bool files_match_memory() { return device_parts(*sessions_).has_value(); }

  const device::DeviceIdentity& current() { return **sessions_->device_id(); }

  session::SessionManager& sessions() { return *sessions_; }
  PickyFileOps& ops() { return *ops_; }
  const fs::path& daemon_dir() const { return daemon_; }
  fs::path folder() const { return store_.folder(); }
  const std::string& own_device_id() const { return own_device_id_; }
  const std::string& own_sign_pub() const { return own_sign_pub_; }

 private:
  session::testing::StoreFixture store_;
  std::shared_ptr<PickyFileOps> ops_;
  fs::path daemon_;
  std::shared_ptr<session::SessionManager> sessions_;
  std::string own_device_id_;
  std::string own_sign_pub_;
};

}  // namespace zelk::desktop::signin::testing
