/*
 * Decodes the text one code point at a time and appends each, escaped or as it stands, to a string
 * opened and closed by a double quote.
 */
#include "window/quote.hpp"

#include <cstdio>

#include "zelk/common/utf8.hpp"

namespace zelk::desktop::window {

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    auto step = common::decode_utf8_step(text);
    char32_t c = step.value;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          common::append_utf8(out, c);
        }
    }
    text.remove_prefix(step.length);
  }
  out.push_back('"');
  return out;
}

}  // namespace zelk::desktop::window
