// The quoted form in which the window module's messages show a text that came from the web UI:
// in double quotes, with double quotes, backslashes and control characters escaped by a
// backslash, so a message can never be broken up or faked by what the page sent.
// This module only formats; it reads and changes nothing else.
#pragma once

#include <string>
#include <string_view>

namespace zelk::desktop::window {

// "\"a\\\"b\"" for a"b. Tab, line feed, carriage return and NUL become \t \n \r \0; other control
// characters (U+0001–U+001F, U+007F–U+009F) become \u{hex}; ill-formed UTF-8 shows as U+FFFD.
std::string quoted_text(std::string_view text);

}  // namespace zelk::desktop::window
