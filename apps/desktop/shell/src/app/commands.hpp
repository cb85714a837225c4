// The program's own commands (plain names) as the web UI invokes them: the table each area adds
// its commands to, and `dispatch_command`, the window shell's command handler. This module routes
// only; each command's body lives in its area.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "settings/commands.hpp"
#include "settings/data_folder.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

using Command = std::function<void(const webshell::AppHandle&, webshell::Invocation&, const webshell::Responder&)>;

class CommandTable {
 public:
  // False when the name is taken already (the first stays).
  bool add(std::string name, Command command);
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The settings commands bound to the managed settings store (made at set-up).
struct SettingsCommands {
  settings::CommandTable table;
};

// The table every own command is registered in. Each area adds its commands through one
// register_<area>_commands(CommandTable&) function called from register_commands.
const CommandTable& command_table();

// Fills the table once; called by start-up before the window shell is built.
void register_commands();

// The command handler: runs the command of that name and reports whether there was one.
bool dispatch_command(const webshell::AppHandle& app, webshell::Invocation& call, const webshell::Responder& reply);

}  // namespace zelk::desktop::app
