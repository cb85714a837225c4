// The web UI's `set_window_theme` command, its optional `ChromeColors` argument and the colour
// parser `parse_hex_color`. The command only validates: the window's light or dark look follows
// the stored theme setting alone (appearance.hpp), so nothing here touches GTK, the appearance
// state or a window, and nothing is kept.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/common/json.hpp"

namespace zelk::desktop::window {

struct ChromeColors {
  std::optional<std::string> caption;  // "#rrggbb"
  std::optional<std::string> border;   // "#rrggbb"
  bool operator==(const ChromeColors&) const = default;
};

// Red, green, blue.
using Rgb = std::array<std::uint8_t, 3>;

// Trims Unicode white space, drops every leading "#", then wants exactly six hexadecimal digits.
// Error: "expected #rrggbb, got <the text as passed in, quoted>".
std::expected<Rgb, std::string> parse_hex_color(std::string_view text);

// The `chrome` argument as the command reader hands it over: null means none; an object whose
// `caption` and `border` are each a string, null or absent (other members ignored); or an array of
// exactly two such elements, caption first. Anything else is an argument error, whose text is
// returned.
std::expected<std::optional<ChromeColors>, std::string> chrome_colors_from_json(const common::json::Value& value);

// The command body. Accepts "dark" or "light" after trimming and ASCII lower-casing; otherwise
// fails with `unknown theme "<text>" (expected "dark" or "light")`. Each colour that does not
// parse is logged as a warning and ignored.
std::expected<void, std::string> set_window_theme(std::string_view theme, const std::optional<ChromeColors>& chrome);

}  // namespace zelk::desktop::window
