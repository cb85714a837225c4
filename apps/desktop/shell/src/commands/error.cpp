#include "commands/error.hpp"

namespace zelk::desktop::commands {

common::json::Value CommandError::serialize() const {
  common::json::Value v = common::json::Value::object();
  v["code"] = code;
  v["message"] = message;
  v["status"] = status;
  v["details"] = details ? *details : common::json::Value(nullptr);
  return v;
}

}  // namespace zelk::desktop::commands
