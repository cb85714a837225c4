#include "commands/error.hpp"

#include "zelk/common/utf8.hpp"

namespace zelk::desktop::commands {

common::json::Value CommandError::serialize() const {
  common::json::Value v = common::json::Value::object();
  // Texts may carry operating-system or peer bytes; the page only ever receives valid UTF-8.
  v["code"] = common::to_utf8_lossy(code);
  v["message"] = common::to_utf8_lossy(message);
  v["status"] = status;
  v["details"] = details ? *details : common::json::Value(nullptr);
  return v;
}

std::string CommandError::text() const {
  return message + " (" + code + ", HTTP " + std::to_string(status) + ")";
}

}  // namespace zelk::desktop::commands
