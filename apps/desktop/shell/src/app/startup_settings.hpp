// What start-up and set-up read of the settings before the window shell runs: the settings file
// path, the settings start-up uses and the data folder. The rules are the
// settings module's; this is where start-up meets them.
// This module must not log: start-up runs it before the logger exists.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "settings/app_settings.hpp"
#include "settings/data_folder.hpp"

namespace zelk::desktop::app {

using settings::HomeSource;
using settings::ResolvedHome;
using settings::debug_name;

// The application identifier of the compiled configuration.
std::string application_identifier();

// The settings file of early start-up: <XDG config folder>/<application identifier>/settings.json.
std::filesystem::path settings_path();

// The settings as the file gives them (the defaults when it is missing or unreadable).
settings::AppSettings load_startup_settings(const std::filesystem::path& settings_file);

// ZELK_HOME, else the `data_dir` setting, else the platform default (with the legacy folder
// rule). Fails when none of them gives a folder.
std::expected<ResolvedHome, std::string> resolve_data_folder(const std::optional<std::string>& data_dir);

}  // namespace zelk::desktop::app
