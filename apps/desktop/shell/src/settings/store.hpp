// The settings store: where `settings.json` lives (both path rules), reading it once, the one
// "settings state" lock around the current `AppSettings`, changing it by a validated patch, and
// the atomic file replacement the settings use.
//
// Every change is on disk before it is in memory. A file that could not be used at load is
// copied beside it (settings.json.invalid) before the first write replaces it, so a damaged file
// never takes the user's data folder or the update high-water marks with it. A settings file kept
// as a symbolic link (in a dotfile folder) stays one: changes are written where it leads.
//
// This module does not decide the data folder, the theme or crash reporting; it only stores what
// they read. It never watches the file or reads it again after load.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/types.h>

#include "settings/app_settings.hpp"
#include "settings/environment.hpp"
#include "zelk/common/sync.hpp"

namespace zelk::desktop::settings {

// The identifier in the compiled configuration text when it is an object whose `identifier` is
// a string; `fallback` otherwise.
std::string identifier_from_config(std::string_view config_json, std::string_view fallback);

// Early start-up's rule: `XDG_CONFIG_HOME` exactly as set (even empty or relative), else
// `HOME`/.config, else the temporary folder (`TMPDIR`, else /tmp); then identifier/settings.json.
std::filesystem::path settings_path(std::string_view identifier, const Environment& env = process_environment());

// The set-up step's rule: `XDG_CONFIG_HOME` only when set, non-empty and absolute; else the home
// folder (`HOME` when set and non-empty, else the account's home in the password database)
// followed by .config; then identifier/settings.json. An error text when no folder is found.
std::expected<std::filesystem::path, std::string> setup_settings_path(std::string_view identifier,
                                                                       const Environment& env = process_environment());

// The most a settings file can hold: a larger one is refused at load on its size alone (a
// warning and defaults), and a change that would make one is refused.
inline constexpr std::size_t kSettingsFileMaxBytes = 1 << 20;

// Replaces `path` with `bytes`: parent folders created (default mode), the bytes written to a new
// file "<stem>.json.tmp-<pid>" beside it (created exclusively, never through a link: whatever
// stood at that name is removed first, so neither a FIFO nor a link there is ever opened),
// synced, renamed over `path`, and the folder synced. A failed rename removes the temporary
// file; a failed write leaves it, and so does a writer killed before its rename: such
// temporaries of processes that are gone are removed by the next write.
std::expected<void, std::error_code> write_atomically(const std::filesystem::path& path, std::string_view bytes);

// Which file a path led to (device and inode).
struct FileIdentity {
  dev_t dev;
  ino_t ino;
};

// The name the unreadable file is kept under: the settings file's name followed by ".invalid".
std::filesystem::path kept_invalid_path(const std::filesystem::path& settings_file);

class SettingsStore {
 public:
  // Reads the file once and never writes. Absent, unreadable, empty or blank: defaults without a
  // message. Not a valid settings document, or larger than `kSettingsFileMaxBytes`: a warning and
  // defaults.
  static SettingsStore load(std::filesystem::path path);

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // A full copy, `update_security` and `update_channel` included.
  [[nodiscard]] AppSettings get() const;

  // Merges a JSON object of the seven web-visible keys into the current settings, reads the
  // result back strictly, writes it and only then makes it current. Fails with exactly one of
  // "settings patch must be a JSON object", "unknown setting `k`", "invalid setting value: …",
  // "cannot write <path>: <os error>"; a failure changes neither memory nor the file.
  std::expected<AppSettings, std::string> apply_patch(const json::Value& patch);

  // The writers of `update_channel` and `update_security` (signed updates) work through this:
  // with the lock held they read the current value and, when they change it, `save` a whole new
  // record, which becomes current only once it is on disk.
  class Locked {
   public:
    [[nodiscard]] const AppSettings& current() const noexcept;
    [[nodiscard]] const std::filesystem::path& path() const noexcept;
    std::expected<void, std::error_code> save(AppSettings next);

   private:
    friend class SettingsStore;
    explicit Locked(SettingsStore& store) : store_(store) {}
    SettingsStore& store_;
  };

  // Runs `fn(Locked&)` holding "settings state" and gives its result. `fn` must not wait on
  // anything or take another lock that a settings reader might hold.
  template <class Fn>
  decltype(auto) with_lock(Fn&& fn) {
    auto guard = state_->mutex.lock();
    Locked locked(*this);
    return std::forward<Fn>(fn)(locked);
  }

 private:
  struct State {
    // Guards `current`, `keep_unreadable` and `through_link`.
    common::NamedMutex mutex{"settings state"};
    AppSettings current;
    // The file found at load could not be used; copy it aside before replacing it.
    bool keep_unreadable = false;
    // The settings path is a link, and this is the file it led to when the store read (or last
    // wrote) it: while it still leads there, writes go there.
    std::optional<FileIdentity> through_link;
  };
  struct PersistError {
    std::filesystem::path path;  // the file that could not be written
    std::error_code error;
  };

  SettingsStore(std::filesystem::path path, AppSettings settings, bool keep_unreadable,
                std::optional<FileIdentity> through_link);
  // With the lock held: keeps an unreadable file if one is pending, then writes `next`.
  std::expected<void, PersistError> persist_locked(const AppSettings& next);

  std::filesystem::path path_;
  std::unique_ptr<State> state_;
};

}  // namespace zelk::desktop::settings
