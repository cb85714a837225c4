// What start-up and set-up read before the settings store and the data-folder resolution of the
// settings work are wired in: the settings file path, the two settings start-up uses, the data
// folder and making it private. Each function here is the one place to point at the real
// module (settings::settings_path, settings::SettingsStore, daemon::resolve_home,
// daemon::secure_home) when it lands; until then they give the documented defaults.
// This module must not log: start-up runs it before the logger exists.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace zelk::desktop::app {

struct StartupSettings {
  bool crash_reports = true;
  std::optional<std::string> data_dir;
  std::string theme = "system";
};

// The settings file: <XDG config folder>/<application identifier>/settings.json.
std::filesystem::path settings_path();

// The settings start-up uses: the defaults (the settings store is not wired in yet).
StartupSettings load_startup_settings(const std::filesystem::path& settings_file);

enum class HomeSource { Env, Setting, Default };
std::string_view debug_name(HomeSource source);

struct ResolvedHome {
  std::filesystem::path path;
  HomeSource source = HomeSource::Default;
};

// ZELK_HOME (trimmed, when not empty), else the `data_dir` setting, else "zelk" under the XDG
// data folder. Fails when none of them gives a folder.
std::expected<ResolvedHome, std::string> resolve_data_folder(const std::optional<std::string>& data_dir);

// Creates the data folder when missing and gives it mode 0700.
std::expected<void, std::error_code> secure_data_folder(const std::filesystem::path& folder);

}  // namespace zelk::desktop::app
