/*
 * Looks each variable up with getenv at the time of the call and returns a copy, through one
 * shared object without state.
 */
#include "settings/environment.hpp"

#include <cstdlib>

namespace zelk::desktop::settings {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const override {
    // getenv needs a terminating zero, which a string_view does not promise.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

}  // namespace

const Environment& process_environment() {
  static const ProcessEnvironment env;
  return env;
}

}  // namespace zelk::desktop::settings
