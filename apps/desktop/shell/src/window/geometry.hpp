// Keeping the main window inside the work area of its monitor: the fitting rule
// `fit_main_window`, the minimum size it starts from (`main_window_min_size`), and the small
// window-query interface through which it reads and changes a window. The rule is plain
// arithmetic over that interface so it can be checked case by case; gtk_window.hpp supplies the
// interface for a real GtkWindow.
//
// Nothing about the window's size or position is stored. This module must not create, show or
// hide windows; it only reads the window's state and sets its minimum size, size and position.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::desktop::window {

// Logical units; an absent value counts as 0.
struct MinSize {
  std::optional<double> width;
  std::optional<double> height;
  bool operator==(const MinSize&) const = default;
};

// Physical pixels.
struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Monitor {
  WorkArea work_area;
  double scale = 1;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// What the fitting reads of a window and may change. A query error is the window layer's text.
class WindowQuery {
 public:
  template <class T>
  using Result = std::expected<T, std::string>;

  virtual ~WindowQuery() = default;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  // Nothing when the window has no monitor (or there is no primary monitor).
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  // The content area (the web view's), without the frame.
  virtual Result<PhysicalSize> inner_size() = 0;
  // The content area with the frame the window manager or the window draws around it.
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<void> set_min_inner_size(double logical_width, double logical_height) = 0;
  virtual Result<void> set_inner_size(double logical_width, double logical_height) = 0;
  virtual Result<void> set_outer_position(PhysicalPosition position) = 0;
};

// Fits the window into its monitor's work area: lowers the minimum size to what fits, shrinks
// (or grows to the minimum) a window that does not fit by more than one logical pixel, and moves
// it back inside the work area when it is more than one physical pixel outside. A minimized,
// maximized or fullscreen window is left alone. Logs under "zelk_desktop_lib::window".
void fit_main_window(WindowQuery& window, const MinSize& min);

// The minimum size of the first configured window with this label; both absent when there is
// none. `windows` is a range of window configurations with `label`, `min_width` and
// `min_height` (optional numbers), such as the window shell's WindowConfig list.
template <class Windows>
MinSize main_window_min_size(const Windows& windows, std::string_view label) {
  for (const auto& w : windows) {
    if (w.label != label) continue;
    MinSize min;
    if (w.min_width) min.width = static_cast<double>(*w.min_width);
    if (w.min_height) min.height = static_cast<double>(*w.min_height);
    return min;
  }
  return {};
}

}  // namespace zelk::desktop::window
