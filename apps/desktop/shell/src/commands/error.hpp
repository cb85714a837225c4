// CommandError: the structured failure of the account, device, workspace, team and sync commands
// and of the ownership acceptance requests. This module owns the record and its JSON form only;
// the codes and messages belong to the operations that fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelk/common/json.hpp"

namespace zelk::desktop::commands {

struct CommandError {
  std::string code;     // dotted lower-case family code, or "internal"
  std::string message;  // for the user
  std::uint16_t status = 0;  // HTTP status of the reply that caused it; 0 when none did
  std::optional<common::json::Value> details;

  // {"code", "details", "message", "status"}: the value is a key-sorted object, so its text
  // always lists the keys in that order; absent details are null.
  [[nodiscard]] common::json::Value serialize() const;
  // "{message} ({code}, HTTP {status})", the form log lines carry.
  [[nodiscard]] std::string text() const;
};

}  // namespace zelk::desktop::commands
