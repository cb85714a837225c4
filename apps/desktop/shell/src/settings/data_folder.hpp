// Which folder is the data folder: `ZELK_HOME`, else the `data_dir` setting, else the platform
// default (or the legacy ~/.zelk when only that one holds data), never the folder of the running
// executable when another choice exists; where the choice came from (`HomeSource`); path
// comparison by components; and the web UI's view of the data folder (`DataDirInfo`).
//
// This module only reads the environment and the file system's metadata. It keeps no state:
// the decided pair lives with the supervisor, and the folder is neither created nor made
// private here.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings/environment.hpp"

namespace zelk::desktop::settings {

enum class HomeSource { Env, Setting, Default, Legacy };

// "Env", "Setting", "Default", "Legacy": what log lines show.
std::string_view debug_name(HomeSource source);
// "env", "setting", "default", "legacy": what the web UI sees.
std::string_view serialized_name(HomeSource source);

// What decides the folders, taken afresh by each use.
struct PathEnv {
  std::optional<std::string> zelk_home;         // set and UTF-8; kept as read (blank too)
  std::optional<std::string> data_dir_setting;  // as stored
  std::optional<std::filesystem::path> user_home;  // HOME, else USERPROFILE; each only when non-empty
  std::optional<std::string> xdg_data_home;     // set and UTF-8

  static PathEnv capture(std::optional<std::string> data_dir_setting, const Environment& env = process_environment());

  // XDG_DATA_HOME (trimmed, not empty)/zelk, else <user home>/.local/share/zelk, else none.
  [[nodiscard]] std::optional<std::filesystem::path> default_data_dir() const;
};

struct ResolvedHome {
  std::filesystem::path folder;
  HomeSource source = HomeSource::Default;
};

// The folder of the running executable (the parent of /proc/self/exe), or none when it cannot
// be read or has no parent.
std::optional<std::filesystem::path> executable_folder();

// Decides the data folder from the environment and the setting. Fails only with
// "cannot determine the user's home directory (set ZELK_HOME)".
std::expected<ResolvedHome, std::string> resolve_home(const std::optional<std::string>& data_dir_setting);
// The same with the environment and the executable's folder given (none skips that rule).
std::expected<ResolvedHome, std::string> resolve_home(const std::optional<std::string>& data_dir_setting,
                                                      const Environment& env,
                                                      const std::optional<std::filesystem::path>& exe_folder);

// An entry "zelk.db" or "profiles" exists in the folder (links followed; a dangling link or an
// error reading it counts as absent).
bool looks_like_data_folder(const std::filesystem::path& folder);

// Component-wise equality as written: repeated and trailing separators and inner "." do not
// count; "..", symbolic links and case do. Components compare as lossy UTF-8 text.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The web UI's view of the data folder.
struct DataDirInfo {
  std::string path;
  HomeSource source = HomeSource::Default;
  std::optional<std::string> platform_default;
  std::string logs_path;

  // {"path","source","platform_default","logs_path"}, compact.
  [[nodiscard]] std::string serialize() const;
};

// From the current pair (the supervisor's) and a fresh look at the environment for the default.
DataDirInfo data_dir_info(const std::filesystem::path& folder, HomeSource source,
                          const Environment& env = process_environment());

}  // namespace zelk::desktop::settings
