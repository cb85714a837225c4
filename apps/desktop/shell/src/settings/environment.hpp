// The environment as the settings and data-folder rules read it: a lookup of one variable's raw
// bytes. The process's own environment is the real one; tests hand in a fixed table so that the
// rules can be exercised without touching the process environment.
//
// This module only reads; it never sets or caches a variable.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::desktop::settings {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value as raw bytes (possibly empty), or nothing when it is not set.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The running process's environment, read at every call.
const Environment& process_environment();

// A fixed table of variables.
class FixedEnvironment final : public Environment {
 public:
  FixedEnvironment() = default;
  FixedEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  FixedEnvironment& set(std::string name, std::string value) {
    vars_[std::move(name)] = std::move(value);
    return *this;
  }
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace zelk::desktop::settings
