// Reading one command argument from an invocation's payload, with the texts the web UI is
// answered with when an argument is missing, mistyped or unreadable. Values are read straight
// from the payload bytes by the project's JSON reader, so a record argument gets the reader's own
// error texts and no loose copy of the payload is made.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/common/json.hpp"
#include "commands/table.hpp"
#include "zelk/common/json_record.hpp"
#include "zelk/webshell/ipc.hpp"

namespace zelk::desktop::commands {

// "invalid args `K` for command `C`: <why>".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view why);

class Args {
 public:
  explicit Args(const webshell::Invocation& call) : call_(call) {}

  // A required argument: missing, null or of the wrong type is an error.
  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    T value{};
    auto found = read(key, [&](common::json::Reader& r) { return common::json::Codec<T>::read(r, value); }, false);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(invalid_args(call_.name, key, "command " + call_.name + " missing required key " + std::string(key)));
    return value;
  }

  // Reads the arguments of a row in their order; the first that cannot be read gives the
  // invalid-args text, and nothing is kept of those that can.
  std::expected<void, std::string> check(const ArgSpecs& specs) const;

  // An optional argument: a missing key or null is absent.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    std::optional<T> value;
    auto found = read(key, [&](common::json::Reader& r) {
      value.emplace();
      return common::json::Codec<T>::read(r, *value);
    }, true);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) value.reset();
    return value;
  }

 private:
  using ReadValue = std::function<common::json::Result<void>(common::json::Reader&)>;
  // Positions a reader on the member `key` of the payload object and runs `read_value` there.
  // False when there is no such member (or, with `null_is_absent`, when it is null).
  std::expected<bool, std::string> read(std::string_view key, const ReadValue& read_value, bool null_is_absent) const;

  const webshell::Invocation& call_;
};

}  // namespace zelk::desktop::commands
