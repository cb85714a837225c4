/*
 * Replaces substrings in one left-to-right pass, and builds null-terminated pointer arrays of the
 * argv kind.
 */
#include "zelk/common/text.hpp"

namespace zelk::common {

std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
  // An empty needle would match at copied forever without advancing it.
  if (needle.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, copied)) {
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + needle.size();
  }
  out.append(text.substr(copied));
  return out;
}

// The pointers refer into texts, which must outlive them and stay unmodified.
std::vector<char*> argument_pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace zelk::common
