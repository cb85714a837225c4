/*
 * Checks the theme name and the chrome colours and changes nothing. chrome_colors_from_json judges
 * only the JSON shape, and its error is returned for the caller to reject with. set_window_theme
 * then judges the theme name, which can fail the call, and passes each colour given to
 * parse_hex_color, whose error only becomes a warning. A chrome of the wrong type is thus refused,
 * while a badly written colour string is not.
 */
#include "window/theme.hpp"

#include "window/quote.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::window {
namespace {

constexpr std::string_view kTarget = "zelk_desktop_lib::window";

// One colour member: a string, or null for none.
std::expected<std::optional<std::string>, std::string> colour_member(const common::json::Value& v,
                                                                     std::string_view name) {
  // Success without a colour, the same result as for an absent member.
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected("invalid type for `" + std::string(name) + "`: expected a string or null");
}

}  // namespace

std::expected<Rgb, std::string> parse_hex_color(std::string_view text) {
  std::string_view rest = common::trim_white_space(text);
  while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  // Three bytes mean exactly six digits: "##1E90ff" gives 30, 144, 255, while the short "#fff" is
  // refused.
  if (auto bytes = common::hex_decode(rest, common::HexCase::either); bytes && bytes->size() == 3)
    return Rgb{(*bytes)[0], (*bytes)[1], (*bytes)[2]};
  return std::unexpected("expected #rrggbb, got " + quoted_text(text));
}

std::expected<std::optional<ChromeColors>, std::string> chrome_colors_from_json(const common::json::Value& value) {
  ChromeColors colors;
  // The outer expected tells valid from invalid, the inner optional given from not given.
  if (value.is_null()) return std::nullopt;
  if (value.is_object()) {
    for (auto [name, member] : {std::pair{"caption", &colors.caption}, std::pair{"border", &colors.border}}) {
      auto it = value.find(name);
      if (it == value.end()) continue;
      auto read = colour_member(*it, name);
      if (!read) return std::unexpected(read.error());
      *member = std::move(*read);
    }
    return colors;
  }
  if (value.is_array()) {
    if (value.size() != 2)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct ChromeColors with 2 elements");
    auto caption = colour_member(value[0], "caption");
    if (!caption) return std::unexpected(caption.error());
    auto border = colour_member(value[1], "border");
    if (!border) return std::unexpected(border.error());
    colors.caption = std::move(*caption);
    colors.border = std::move(*border);
    return colors;
  }
  return std::unexpected(std::string("invalid type: expected struct ChromeColors"));
}

std::expected<void, std::string> set_window_theme(std::string_view theme, const std::optional<ChromeColors>& chrome) {
  std::string name(common::trim_white_space(theme));
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The message shows the name after trimming and lower-casing, so " Blue" is reported as "blue".
  if (name != "dark" && name != "light")
    return std::unexpected("unknown theme " + quoted_text(name) + " (expected \"dark\" or \"light\")");
  if (chrome) {
    // The warning carries parse_hex_color's error, where the text is already quoted and a line
    // feed shows as \n.
    for (const auto* colour : {&chrome->caption, &chrome->border}) {
      if (!*colour) continue;
      if (auto parsed = parse_hex_color(**colour); !parsed)
        common::log::warn(kTarget, "window chrome colour ignored: " + parsed.error());
    }
  }
  return {};
}

}  // namespace zelk::desktop::window
