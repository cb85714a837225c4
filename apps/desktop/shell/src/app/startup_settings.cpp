#include "app/startup_settings.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "config/config.hpp"

namespace zelk::desktop::app {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::optional<std::filesystem::path> xdg(const char* variable, const char* fallback_under_home) {
  if (auto value = env(variable); value && std::filesystem::path(*value).is_absolute()) return *value;
  if (auto home = env("HOME")) return std::filesystem::path(*home) / fallback_under_home;
  return std::nullopt;
}

}  // namespace

std::filesystem::path settings_path() {
  const auto identifier = std::string(config::builtin_identifier());
  if (auto root = xdg("XDG_CONFIG_HOME", ".config")) return *root / identifier / "settings.json";
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / identifier / "settings.json";
}

StartupSettings load_startup_settings(const std::filesystem::path&) { return StartupSettings{}; }

std::string_view debug_name(HomeSource source) {
  switch (source) {
    case HomeSource::Env: return "Env";
    case HomeSource::Setting: return "Setting";
    case HomeSource::Default: return "Default";
  }
  return "Default";
}

std::expected<ResolvedHome, std::string> resolve_data_folder(const std::optional<std::string>& data_dir) {
  if (auto home = env("ZELK_HOME")) {
    auto folder = trimmed(*home);
    if (!folder.empty()) return ResolvedHome{folder, HomeSource::Env};
  }
  if (data_dir) {
    auto folder = trimmed(*data_dir);
    if (!folder.empty()) return ResolvedHome{folder, HomeSource::Setting};
  }
  if (auto root = xdg("XDG_DATA_HOME", ".local/share")) return ResolvedHome{*root / "zelk", HomeSource::Default};
  return std::unexpected("could not determine the data folder: set ZELK_HOME or HOME");
}

std::expected<void, std::error_code> secure_data_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace zelk::desktop::app
