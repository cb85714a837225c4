// Small text helpers shared by modules that rewrite plain text (reports, scrubbing) or hand
// texts to the C library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::common {

// Every occurrence of `needle` (non-empty) replaced by `with`, left to right, without rescanning
// what was inserted.
std::string replace_all(std::string_view text, std::string_view needle, std::string_view with);

// The C form of a list of texts, as exec and posix_spawn take an argument or environment list:
// a pointer to each text's bytes in order, then a null. The texts must outlive the list.
std::vector<char*> argument_pointers(std::vector<std::string>& texts);

}  // namespace zelk::common
