// The window-query interface of geometry.hpp for a real GtkWindow, and the hook that fits the
// window again when its scale factor changes. Sizes GTK gives in logical units are turned into
// physical pixels with the monitor's scale factor. Main thread only.
//
// The window stays the window shell's: this module holds a reference while it reads or changes
// it and never creates, shows or destroys one.
#pragma once

#include <gtk/gtk.h>

#include "window/geometry.hpp"

namespace zelk::desktop::window {

class GtkWindowQuery final : public WindowQuery {
 public:
  explicit GtkWindowQuery(GtkWindow* window);
  ~GtkWindowQuery() override;
  GtkWindowQuery(const GtkWindowQuery&) = delete;
  GtkWindowQuery& operator=(const GtkWindowQuery&) = delete;

  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Result<bool> is_fullscreen() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<void> set_min_inner_size(double logical_width, double logical_height) override;
  Result<void> set_inner_size(double logical_width, double logical_height) override;
  Result<void> set_outer_position(PhysicalPosition position) override;

 private:
  Result<GdkWindow*> realized() const;
  int scale() const;

  GtkWindow* window_;
};

// fit_main_window over a GtkWindow.
void fit_main_window(GtkWindow* window, const MinSize& min);

// The window shell's window events, as far as the refit cares.
enum class WindowEventKind { ScaleFactorChanged, Other };

// Fits the window again on a scale-factor change, with `min` (main_window_min_size of the
// window's label); every other event is ignored.
void refit_on_scale_change(GtkWindow* window, WindowEventKind event, const MinSize& min);

}  // namespace zelk::desktop::window
