// The table of the program's own commands: each name, exactly as the web UI writes it, mapped to
// how the command runs (in place on the main thread, or as a task on the async run time that owns
// the whole invocation) and to its body. It knows nothing of the program, so that every area can
// add its rows here through a register_<area>_commands(CommandTable&) of its own; the program's
// dispatcher (app/commands.hpp) holds the one table and runs the rows.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zelk/webshell/app.hpp"

namespace zelk::desktop::commands {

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

}  // namespace zelk::desktop::commands
