#include "app/commands.hpp"

#include <mutex>

#include "daemon/supervisor.hpp"
#include "window/shell_hooks.hpp"
#include "zelk/common/json.hpp"

namespace zelk::desktop::app {
namespace {

CommandTable& table() {
  static CommandTable instance;
  return instance;
}

// The settings module answers with JSON texts: a reply goes to the page as it is, a rejection is
// the JSON string it already holds.
void add_settings_commands(CommandTable& commands) {
  for (std::string name : {"settings_get", "settings_set", "data_dir_info"}) {
    commands.add(name, [name](const webshell::AppHandle& app, webshell::Invocation& call, const webshell::Responder& reply) {
      auto bound = app.try_state<SettingsCommands>();
      const settings::CommandHandler* handler = nullptr;
      if (bound) {
        if (auto found = bound->table.find(name); found != bound->table.end()) handler = &found->second;
      }
      if (!handler) {
        reply.reject("command " + name + " called before the settings are loaded");
        return;
      }
      auto args = call.args();
      if (!args) {
        reply.reject(args.error());
        return;
      }
      auto outcome = (*handler)(*args);
      if (outcome) {
        reply.resolve_json_text(common::SecretBuffer(common::byte_view(*outcome)));
        return;
      }
      auto rejection = common::json::read_value(outcome.error());
      if (rejection) reply.reject_value(*rejection);
      else reply.reject(outcome.error());
    });
  }
}

std::optional<std::filesystem::path> current_data_folder(const webshell::AppHandle& app) {
  if (auto supervisor = app.try_state<daemon::Supervisor>()) return supervisor->home();
  return std::nullopt;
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
    CommandTable& commands = table();
    // Each area registers its commands here, in the order of the areas.
    add_settings_commands(commands);  // settings_get, settings_set, data_dir_info
    window::register_window_commands(commands, current_data_folder);  // set_window_theme, open_path
  });
}

bool dispatch_command(const webshell::AppHandle& app, webshell::Invocation& call, const webshell::Responder& reply) {
  const Command* command = command_table().find(call.name);
  if (!command) return false;
  (*command)(app, call, reply);
  return true;
}

}  // namespace zelk::desktop::app
