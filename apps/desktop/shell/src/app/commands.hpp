// The command dispatcher: the program's own commands (plain names) as the web UI invokes them.
// One table (commands/table.hpp) maps each name, exactly as written, to how the command runs and
// to its body. Each area adds its rows through one register_<area>_commands(CommandTable&)
// function called from register_commands; bodies live in their areas and read their arguments
// with commands::Args (commands/args.hpp), which words every argument error alike.
#pragma once

#include <optional>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "commands/table.hpp"
#include "settings/commands.hpp"
#include "settings/data_folder.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

// The table type lives below every area (commands/table.hpp); these names are the program's.
using commands::Command;
using commands::CommandTable;
using commands::Runs;
using commands::TaskCommand;

// The settings commands bound to the managed settings store (made at set-up).
struct SettingsCommands {
  settings::CommandTable table;
  // Where `settings_set` runs: off the main thread, since a change waits for the disk, and one
  // change after the other in the order the page sent them.
  std::optional<boost::asio::strand<boost::asio::thread_pool::executor_type>> changes;
};

// The table every own command is registered in.
const CommandTable& command_table();

// Fills the table once; called by start-up before the window shell is built.
void register_commands();

// The command handler: runs the command of that name (in place, or as a task it starts and
// leaves to itself) and reports whether there was one. Names match exactly, case and all.
bool dispatch_command(const webshell::AppHandle& app, webshell::Invocation& call, const webshell::Responder& reply);

}  // namespace zelk::desktop::app
