/*
 * Computes a size and position that keep a window, frame included, inside its monitor's work area,
 * and applies them through WindowQuery. All reading and checking comes first, so an early return
 * leaves the window untouched. Sizes are fitted in logical units and positions in physical pixels,
 * with the monitor's scale converting between them. The changes then go out as minimum size, size
 * and position, and a failed one is logged without stopping the next.
 */
#include "window/geometry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "zelk/common/log.hpp"

namespace zelk::desktop::window {
namespace {

constexpr std::string_view kTarget = "zelk_desktop_lib::window";

std::string no_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// The shortest text that reads back as the same number: 1, 2, 1.5.
std::string plain_number(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return no_decimals(v);
  return std::string(buf, end);
}

// Clamps before the cast, since converting an out-of-range double is undefined. The negated
// comparison is also true for NaN, which therefore becomes the lowest value.
std::int32_t round_to_i32(double v) {
  const double r = std::round(v);  // halves away from zero
  if (!(r >= std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

void fit_main_window(WindowQuery& window, const MinSize& min) {
  // A state that cannot be read counts as false, so such a failure alone does not prevent the
  // fitting.
  auto flag = [](const WindowQuery::Result<bool>& r) { return r.value_or(false); };
  if (flag(window.is_minimized()) || flag(window.is_maximized()) || flag(window.is_fullscreen())) return;

  std::optional<Monitor> monitor;
  if (auto current = window.current_monitor(); current && *current) monitor = **current;
  if (!monitor) {
    auto primary = window.primary_monitor();
    if (!primary || !*primary) return;
    monitor = **primary;
  }

  auto inner = window.inner_size();
  auto outer = window.outer_size();
  auto position = window.outer_position();
  if (!inner || !outer || !position) return;

  // Widened to 64 bits because unsigned subtraction would wrap. An outer size reported smaller
  // than the inner one counts as no frame.
  const std::int64_t frame_width = std::max<std::int64_t>(0, std::int64_t{outer->width} - inner->width);
  const std::int64_t frame_height = std::max<std::int64_t>(0, std::int64_t{outer->height} - inner->height);

  const double scale = monitor->scale;
  const WorkArea& work = monitor->work_area;
  // Written as a negation so that a NaN scale is refused along with zero and negative ones, before
  // the divisions below.
  if (!(scale > 0) || work.width == 0 || work.height == 0) return;

  const double logical_width = inner->width / scale;
  const double logical_height = inner->height / scale;

  // Rounded down so that the size, scaled back, still fits: 1000 free pixels at scale 1.5 give 666
  // logical units, which take 999 pixels.
  const double available_width =
      std::floor(static_cast<double>(std::max<std::int64_t>(0, std::int64_t{work.width} - frame_width)) / scale);
  const double available_height =
      std::floor(static_cast<double>(std::max<std::int64_t>(0, std::int64_t{work.height} - frame_height)) / scale);
  if (available_width < 1 || available_height < 1) return;

  // Capping the minimum at the available space keeps the two bounds of the clamp below in order.
  const double min_width = std::min(min.width.value_or(0), available_width);
  const double min_height = std::min(min.height.value_or(0), available_height);

  const double new_width = std::min(std::max(logical_width, min_width), available_width);
  const double new_height = std::min(std::max(logical_height, min_height), available_height);

  const std::int64_t outer_width = static_cast<std::int64_t>(std::round(new_width * scale)) + frame_width;
  const std::int64_t outer_height = static_cast<std::int64_t>(std::round(new_height * scale)) + frame_height;
  // The furthest left edge at which the whole frame still fits. A work area at x 0 with width 1920
  // and an outer width of 1000 give 920, so a window at 1200 goes to 920 and one at -50 goes to 0.
  const std::int64_t right_limit = std::int64_t{work.x} + work.width - outer_width;
  const std::int64_t bottom_limit = std::int64_t{work.y} + work.height - outer_height;

  const std::int64_t target_x = position->x < work.x ? work.x : std::min<std::int64_t>(position->x, right_limit);
  const std::int64_t target_y = position->y < work.y ? work.y : std::min<std::int64_t>(position->y, bottom_limit);

  // Set before the size, because an older, larger minimum could hold the window above the size it
  // is about to get.
  if (auto set = window.set_min_inner_size(min_width, min_height); !set)
    common::log::warn(kTarget, "could not set the window minimum size: " + set.error());

  if (std::abs(new_width - logical_width) > 1 || std::abs(new_height - logical_height) > 1) {
    common::log::info(kTarget, "window " + no_decimals(logical_width) + "x" + no_decimals(logical_height) +
                                   " does not fit the work area (" + std::to_string(work.width) + "x" +
                                   std::to_string(work.height) + " physical at " + plain_number(scale) +
                                   "); using " + no_decimals(new_width) + "x" + no_decimals(new_height));
    if (auto set = window.set_inner_size(new_width, new_height); !set)
      common::log::warn(kTarget, "could not fit the window size: " + set.error());
  }

  const PhysicalPosition fitted{round_to_i32(scale * (static_cast<double>(target_x) / scale)),
                                round_to_i32(scale * (static_cast<double>(target_y) / scale))};
  // The subtraction is done in 64 bits, as two 32-bit positions can lie further apart than 32 bits
  // can hold.
  if (std::abs(std::int64_t{fitted.x} - position->x) > 1 || std::abs(std::int64_t{fitted.y} - position->y) > 1) {
    if (auto set = window.set_outer_position(fitted); !set)
      common::log::warn(kTarget, "could not fit the window position: " + set.error());
  }
}

}  // namespace zelk::desktop::window
