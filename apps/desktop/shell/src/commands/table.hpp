// The table of the program's own commands: each name, exactly as the web UI writes it, mapped to
// how the command runs (in place on the main thread, or as a task on the async run time that owns
// the whole invocation), to the arguments it reads (keys and kinds, in reading order) and to its
// body. The dispatcher checks the arguments of a row before its body runs, so a body never sees a
// missing or mistyped argument, and the table can be listed as it really runs. It knows nothing of
// the program, so that every area can add its rows here through a register_<area>_commands
// (CommandTable&) of its own; the program's dispatcher (app/commands.hpp) holds the one table and
// runs the rows.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zelk/common/json.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::commands {

// A command that runs in place: it answers before it returns (or hands the responder on).
using Command = std::function<void(const webshell::AppHandle&, webshell::Invocation&, const webshell::Responder&)>;
// A command that runs as a task: it gets the invocation to own and answers when it ends.
using TaskCommand =
    std::function<boost::asio::awaitable<void>(webshell::AppHandle, webshell::Invocation, webshell::Responder)>;

enum class Runs { InPlace, Task };

// Optional kinds take a missing key or null as absent; the others must be given.
enum class ArgKind { Text, OptionalText, Bool, Object, OptionalObject };

// Reads a present value as the command's own record, which the read then drops; empty when any
// JSON value will do (the body judges it).
using RecordCheck = std::function<common::json::Result<void>(common::json::Reader&)>;

struct ArgSpec {
  std::string key;
  ArgKind kind = ArgKind::Text;
  RecordCheck record;
};
using ArgSpecs = std::vector<ArgSpec>;

inline ArgSpec text_arg(std::string key) { return {std::move(key), ArgKind::Text, {}}; }
inline ArgSpec optional_text_arg(std::string key) { return {std::move(key), ArgKind::OptionalText, {}}; }
inline ArgSpec bool_arg(std::string key) { return {std::move(key), ArgKind::Bool, {}}; }
// An object read as any JSON value.
inline ArgSpec object_arg(std::string key) { return {std::move(key), ArgKind::Object, {}}; }

// An object read through the record's own reader.
template <class T>
RecordCheck record_check() {
  return [](common::json::Reader& r) -> common::json::Result<void> {
    T value{};
    return common::json::Codec<T>::read(r, value);
  };
}
template <class T>
ArgSpec object_arg(std::string key) {
  return {std::move(key), ArgKind::Object, record_check<T>()};
}
inline ArgSpec optional_object_arg(std::string key, RecordCheck record) {
  return {std::move(key), ArgKind::OptionalObject, std::move(record)};
}

class CommandTable {
 public:
  struct Row {
    Runs runs = Runs::InPlace;
    ArgSpecs args;
    Command in_place;
    TaskCommand task;
  };
  // False when the name is taken already (the first stays).
  bool add(std::string name, Command command) { return add(std::move(name), {}, std::move(command)); }
  bool add(std::string name, ArgSpecs args, Command command);
  bool add_task(std::string name, TaskCommand command) { return add_task(std::move(name), {}, std::move(command)); }
  bool add_task(std::string name, ArgSpecs args, TaskCommand command);
  const Row* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }
  // Every row by name, read-only: what the dispatcher runs.
  const std::map<std::string, Row, std::less<>>& rows() const { return commands_; }

 private:
  std::map<std::string, Row, std::less<>> commands_;
};

}  // namespace zelk::desktop::commands
