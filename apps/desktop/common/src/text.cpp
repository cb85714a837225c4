#include "zelk/common/text.hpp"

namespace zelk::common {

std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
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

}  // namespace zelk::common
