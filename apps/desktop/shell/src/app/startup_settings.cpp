#include "app/startup_settings.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "config/config.hpp"
#include "settings/store.hpp"

namespace zelk::desktop::app {

std::string application_identifier() {
  return settings::identifier_from_config(config::CONFIG_JSON, config::builtin_identifier());
}

std::filesystem::path settings_path() { return settings::settings_path(application_identifier()); }

settings::AppSettings load_startup_settings(const std::filesystem::path& settings_file) {
  return settings::SettingsStore::load(settings_file).get();
}

std::expected<ResolvedHome, std::string> resolve_data_folder(const std::optional<std::string>& data_dir) {
  return settings::resolve_home(data_dir);
}

std::expected<void, std::error_code> secure_data_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace zelk::desktop::app
