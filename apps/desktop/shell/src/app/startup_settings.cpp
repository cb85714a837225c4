/*
 * Chains the settings lookups start-up makes: the identifier gives the file path, the file gives
 * the settings, and their `data_dir` feeds the folder choice.
 */
#include "app/startup_settings.hpp"

#include "config/config.hpp"
#include "settings/store.hpp"

namespace zelk::desktop::app {

std::string application_identifier() {
  return settings::identifier_from_config(config::CONFIG_JSON, config::builtin_identifier());
}

std::filesystem::path settings_path() { return settings::settings_path(application_identifier()); }

// The store is a temporary, so callers get a snapshot; set-up loads its own store later.
settings::AppSettings load_startup_settings(const std::filesystem::path& settings_file) {
  return settings::SettingsStore::load(settings_file).get();
}

std::expected<ResolvedHome, std::string> resolve_data_folder(const std::optional<std::string>& data_dir) {
  return settings::resolve_home(data_dir);
}


}  // namespace zelk::desktop::app
