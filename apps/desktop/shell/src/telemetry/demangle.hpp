// Readable C++ names for crash reports (frames and exception types).
#pragma once

#include <string>

namespace zelk::desktop::telemetry {

// The demangled form of a mangled name, or the name unchanged when it is not one.
std::string demangle(const char* name);

}  // namespace zelk::desktop::telemetry
