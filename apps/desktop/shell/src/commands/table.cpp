/*
 * Fills and searches the map behind the command table, where each row carries one of the two
 * bodies and `runs` says which.
 */
#include "commands/table.hpp"

namespace zelk::desktop::commands {

bool CommandTable::add(std::string name, ArgSpecs args, Command command) {
  return commands_.emplace(std::move(name), Row{Runs::InPlace, std::move(args), std::move(command), {}}).second;
}

bool CommandTable::add_task(std::string name, ArgSpecs args, TaskCommand command) {
  return commands_.emplace(std::move(name), Row{Runs::Task, std::move(args), {}, std::move(command)}).second;
}

// Null for an unknown name; a found row stays at its address while others are added.
const CommandTable::Row* CommandTable::find(std::string_view name) const {
  auto found = commands_.find(name);
  return found == commands_.end() ? nullptr : &found->second;
}

}  // namespace zelk::desktop::commands
