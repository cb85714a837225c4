#include "app/commands.hpp"

#include <mutex>

namespace zelk::desktop::app {
namespace {

CommandTable& table() {
  static CommandTable instance;
  return instance;
}

}  // namespace

bool CommandTable::add(std::string name, Command command) {
  return commands_.emplace(std::move(name), std::move(command)).second;
}

const Command* CommandTable::find(std::string_view name) const {
  auto found = commands_.find(name);
  return found == commands_.end() ? nullptr : &found->second;
}

const CommandTable& command_table() { return table(); }

void register_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    [[maybe_unused]] CommandTable& commands = table();
    // Each area registers its commands here, in the order of the areas:
    //   register_settings_commands(commands);     settings_get, settings_set
    //   register_data_folder_commands(commands);  data_dir_info, change_data_dir, data_dir_usage
    //   register_telemetry_commands(commands);    telemetry_status, telemetry_set_enabled, …
    //   register_daemon_commands(commands);       the command layer's daemon and API commands
  });
}

bool dispatch_command(const webshell::AppHandle& app, webshell::Invocation& call, const webshell::Responder& reply) {
  const Command* command = command_table().find(call.name);
  if (!command) return false;
  (*command)(app, call, reply);
  return true;
}

}  // namespace zelk::desktop::app
