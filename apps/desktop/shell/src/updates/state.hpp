// The managed state of the signed updates (`UpdateSecurity`: the pending verified update behind
// its mutex and the check generation) and what the update commands need of the program
// (`UpdateEnv`: the release host, the keys, the clock, the folders, the channel resolver), so
// that the command bodies run the same against the program's states and against test rigs.
//
// Lock order: the `UpdateSecurity` mutex before the settings store's "settings state" lock, never
// the reverse. Neither is held across a wait on the network or on a child process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/https.hpp"
#include "settings/store.hpp"
#include "updates/records.hpp"
#include "updates/updater.hpp"
#include "window/open_path.hpp"
#include "zelk/common/minisign.hpp"
#include "zelk/common/private_write.hpp"
#include "zelk/common/random.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::update_security {

using settings::UpdateChannel;

inline constexpr std::string_view LOG_TARGET = "zelk_desktop_lib::update_security";
inline constexpr std::string_view STATE_UNAVAILABLE = "updater state unavailable";

struct PendingVerifiedUpdate {
  UpdateOffer update;
  std::string version;
  std::string notes;
  SignedPlatform platform;
  std::string signed_digest;
  std::optional<std::filesystem::path> saved_path;
  UpdateChannel channel = UpdateChannel::Stable;  // the channel resolved when the check began
  bool prepared = false;                          // set by prepare_for_update
};

class UpdateSecurity {
 public:
  // The pending update under the mutex. A holder that ends by an exception leaves the state
  // unusable (every later lock reports STATE_UNAVAILABLE) rather than half-changed.
  class Guard {
   public:
    std::optional<PendingVerifiedUpdate>& pending() { return owner_->pending_; }
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }

   private:
    friend class UpdateSecurity;
    explicit Guard(UpdateSecurity& owner) : owner_(&owner), lock_(owner.mutex_), uncaught_(std::uncaught_exceptions()) {}
    UpdateSecurity* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  // None when the state was left unusable.
  std::optional<Guard> lock() {
    Guard guard(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  std::uint64_t advance_generation() { return generation_.fetch_add(1) + 1; }
  std::uint64_t generation() const { return generation_.load(); }

 private:
  std::mutex mutex_;
  std::optional<PendingVerifiedUpdate> pending_;
  bool poisoned_ = false;
  std::atomic<std::uint64_t> generation_{0};
};

struct UpdateEnv {
  webshell::AsyncRuntime* runtime = nullptr;
  // The release base URL, https://<host>/zelk-releases/desktop.
  std::string release_base;
  // The check's client: 15 s for each whole request, the release host's CA in test builds.
  net::ClientOptions http;
  std::chrono::milliseconds download_timeout{600'000};
  // The built-in release key; none when the build's key does not decode.
  std::optional<common::minisign::PublicKey> release_key;
  // The compiled configuration text (the updater key is read from it) and the updater settings
  // taken from it.
  std::string config_json;
  UpdaterSettings updater;
  std::string installed_version;
  std::function<std::int64_t()> now_ms;
  // <XDG data>/<application identifier>; none when no user data folder is known.
  std::optional<std::filesystem::path> app_data_dir;
  std::shared_ptr<settings::SettingsStore> settings;
  std::function<boost::asio::awaitable<UpdateChannel>()> resolve_channel;
  std::shared_ptr<common::RandomSource> random;
  // How the verified package is written (tests fail single steps).
  std::shared_ptr<common::secret_store::FileOps> file_ops;
  // The folder openers of the reveal, in order; the first that starts decides.
  std::vector<window::Launcher> openers;
};

// The wall clock in whole milliseconds since the Unix epoch (toward zero).
std::int64_t system_now_ms();

}  // namespace zelk::desktop::update_security
