#include "telemetry/demangle.hpp"

#include <cstdlib>

#include <cxxabi.h>

namespace zelk::desktop::telemetry {

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && out ? out : name;
  std::free(out);
  return text;
}

}  // namespace zelk::desktop::telemetry
