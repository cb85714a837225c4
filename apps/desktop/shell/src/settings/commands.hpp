// The web UI's settings commands (`settings_get`, `settings_set`) and `data_dir_info`, as plain
// functions over the store plus a table entry point for the command dispatch.
//
// `settings_set` stores through the store and then hands the two changes that take effect at
// once to their owners: the theme to the appearance code (on the main thread) and the
// crash-report switch to crash reporting and the daemon. Those owners are reached only through
// the callbacks of `CommandHooks`; this module knows nothing of windows, telemetry or the
// supervisor, and never holds the settings lock while calling them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "settings/app_settings.hpp"
#include "settings/data_folder.hpp"
#include "settings/store.hpp"

namespace zelk::desktop::settings {

struct CommandHooks {
  // Hands a task to the main thread that records `theme` as the preference and re-applies the
  // window appearance; gives the window shell's error text when the task cannot be handed over.
  std::function<std::expected<void, std::string>(Theme)> apply_theme;
  // The supervisor's current data folder and where it came from.
  std::function<ResolvedHome()> current_home;
  // Starts or stops crash reporting for the switch, with the current data folder.
  std::function<void(bool enabled, const std::filesystem::path& data_folder)> configure_crash_reports;
  // Tells a running daemon the switch; returns at once.
  std::function<void(bool enabled)> push_daemon_crash_reports;
};

// The settings object of the current settings, as JSON text.
std::string settings_get(const SettingsStore& store);

// The settings object of the new settings as JSON text, or the failure's message.
std::expected<std::string, std::string> settings_set(SettingsStore& store, const CommandHooks& hooks,
                                                     const json::Value& patch);

// The serialised `DataDirInfo` of the current data folder.
std::string data_dir_info_reply(const ResolvedHome& current);

// A command's reply as JSON text, or its rejection as JSON text (a bare JSON string here).
using CommandOutcome = std::expected<std::string, std::string>;
// Takes the invocation's arguments object.
using CommandHandler = std::function<CommandOutcome(const json::Value& args)>;
using CommandTable = std::map<std::string, CommandHandler, std::less<>>;

// Adds `settings_get`, `settings_set` (argument `patch`) and `data_dir_info` to `table`. Every
// handler runs synchronously on the caller's thread.
void register_commands(CommandTable& table, std::shared_ptr<SettingsStore> store, CommandHooks hooks);

}  // namespace zelk::desktop::settings
