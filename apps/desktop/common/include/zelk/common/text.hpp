// Small text helpers shared by modules that rewrite plain text (reports, scrubbing).
#pragma once

#include <string>
#include <string_view>

namespace zelk::common {

// Every occurrence of `needle` (non-empty) replaced by `with`, left to right, without rescanning
// what was inserted.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view with);

}  // namespace zelk::common
