// The command dispatcher: the program's own commands (plain names) as the web UI invokes them.
// One table maps each name, exactly as written, to how the command runs (in place on the main
// thread, or as a task on the async run time that owns the whole invocation) and to its body.
// Each area adds its rows through one register_<area>_commands(CommandTable&) function called
// from register_commands; bodies live in their areas and read their arguments with
// commands::Args (commands/args.hpp), which words every argument error alike.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "settings/commands.hpp"
#include "settings/data_folder.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

// A command that runs in place: it answers before it returns (or hands the responder on).
using Command = std::function<void(const webshell::AppHandle&, webshell::Invocation&, const webshell::Responder&)>;
// A command that runs as a task: it gets the invocation to own and answers when it ends.
using TaskCommand =
    std::function<boost::asio::awaitable<void>(webshell::AppHandle, webshell::Invocation, webshell::Responder)>;

enum class Runs { InPlace, Task };

class CommandTable {
 public:
  struct Row {
    Runs runs = Runs::InPlace;
    Command in_place;
    TaskCommand task;
  };
  // False when the name is taken already (the first stays).
  bool add(std::string name, Command command);
  bool add_task(std::string name, TaskCommand command);
  const Row* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Row, std::less<>> commands_;
};

// The settings commands bound to the managed settings store (made at set-up).
struct SettingsCommands {
  settings::CommandTable table;
};

// The table every own command is registered in.
const CommandTable& command_table();

// Fills the table once; called by start-up before the window shell is built.
void register_commands();

// The command handler: runs the command of that name (in place, or as a task it starts and
// leaves to itself) and reports whether there was one. Names match exactly, case and all.
bool dispatch_command(const webshell::AppHandle& app, webshell::Invocation& call, const webshell::Responder& reply);

}  // namespace zelk::desktop::app
