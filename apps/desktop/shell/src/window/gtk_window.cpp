/*
 * Answers the fitting rule's queries from GTK and GDK and carries out its changes on a real
 * GtkWindow. GTK works in logical units, so values read are multiplied by a scale factor on the
 * way out, and positions are divided by it on the way back in. Queries that need the underlying
 * GdkWindow go through realized(), whose error passes up as the query's own result. The free
 * functions at the end build a short-lived GtkWindowQuery and run the shared rule over it.
 */
#include "window/gtk_window.hpp"

#include <cmath>

namespace zelk::desktop::window {
namespace {

// Zero and negative values become 0, since converting a negative number to unsigned would give a
// huge size.
std::uint32_t to_u32(double v) { return v <= 0 ? 0u : static_cast<std::uint32_t>(std::lround(v)); }
int to_int(double v) { return static_cast<int>(std::lround(v)); }

// The work area arrives in logical units, so its origin and size are both scaled: at factor 2, an
// area at y 27 of 1920x1050 becomes y 54 and 3840x2100.
Monitor describe(GdkMonitor* monitor) {
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return Monitor{WorkArea{area.x * scale, area.y * scale, to_u32(static_cast<double>(area.width) * scale),
                          to_u32(static_cast<double>(area.height) * scale)},
                 static_cast<double>(scale)};
}

WindowQuery::Result<bool> has_state(const WindowQuery::Result<GdkWindow*>& gdk, GdkWindowState flag) {
  if (!gdk) return std::unexpected(gdk.error());
  return (gdk_window_get_state(*gdk) & flag) != 0;
}

// The frame's rectangle in logical units, window decorations included.
WindowQuery::Result<GdkRectangle> frame_extents(const WindowQuery::Result<GdkWindow*>& gdk) {
  if (!gdk) return std::unexpected(gdk.error());
  GdkRectangle frame{};
  gdk_window_get_frame_extents(*gdk, &frame);
  return frame;
}

}  // namespace

// The reference keeps the GtkWindow from being freed while this object uses it; the destructor
// gives it back.
GtkWindowQuery::GtkWindowQuery(GtkWindow* window) : window_(window) { g_object_ref(window_); }
GtkWindowQuery::~GtkWindowQuery() { g_object_unref(window_); }

// A GtkWindow has no GdkWindow until it is realized. For such a window the fitting reads the state
// errors as false, tries the primary monitor, and ends without changes when outer_size fails.
WindowQuery::Result<GdkWindow*> GtkWindowQuery::realized() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr) return std::unexpected(std::string("the window is not realized"));
  return gdk;
}

// The factor of the window itself, whereas describe() uses the monitor's. The fitting combines
// values from both, so it relies on the two agreeing.
int GtkWindowQuery::scale() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

WindowQuery::Result<bool> GtkWindowQuery::is_minimized() {
  return has_state(realized(), GDK_WINDOW_STATE_ICONIFIED);
}

WindowQuery::Result<bool> GtkWindowQuery::is_maximized() {
  return has_state(realized(), GDK_WINDOW_STATE_MAXIMIZED);
}

WindowQuery::Result<bool> GtkWindowQuery::is_fullscreen() {
  return has_state(realized(), GDK_WINDOW_STATE_FULLSCREEN);
}

WindowQuery::Result<std::optional<Monitor>> GtkWindowQuery::current_monitor() {
  auto gdk = realized();
  if (!gdk) return std::unexpected(gdk.error());
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(*gdk), *gdk);
  if (monitor == nullptr) return std::optional<Monitor>{};
  return std::optional<Monitor>{describe(monitor)};
}

// Takes the display from the widget rather than from the GdkWindow, so it can answer before the
// window is realized.
WindowQuery::Result<std::optional<Monitor>> GtkWindowQuery::primary_monitor() {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(window_)));
  if (monitor == nullptr) return std::optional<Monitor>{};
  return std::optional<Monitor>{describe(monitor)};
}

// gtk_window_get_size leaves out the window manager's frame and needs no realized window, unlike
// the frame extents behind outer_size.
WindowQuery::Result<PhysicalSize> GtkWindowQuery::inner_size() {
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  const double s = scale();
  return PhysicalSize{to_u32(width * s), to_u32(height * s)};
}

WindowQuery::Result<PhysicalSize> GtkWindowQuery::outer_size() {
  auto frame = frame_extents(realized());
  if (!frame) return std::unexpected(frame.error());
  const double s = scale();
  return PhysicalSize{to_u32(frame->width * s), to_u32(frame->height * s)};
}

WindowQuery::Result<PhysicalPosition> GtkWindowQuery::outer_position() {
  auto frame = frame_extents(realized());
  if (!frame) return std::unexpected(frame.error());
  const int s = scale();
  return PhysicalPosition{frame->x * s, frame->y * s};
}

WindowQuery::Result<void> GtkWindowQuery::set_min_inner_size(double logical_width, double logical_height) {
  GdkGeometry geometry{};
  geometry.min_width = to_int(logical_width);
  geometry.min_height = to_int(logical_height);
  // The mask makes GTK read only the minimum fields; the rest of the geometry stays zeroed and has
  // no effect.
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  return {};
}

WindowQuery::Result<void> GtkWindowQuery::set_inner_size(double logical_width, double logical_height) {
  const int width = to_int(logical_width), height = to_int(logical_height);
  // Checked after rounding, so 0.4 is refused as 0. GTK requires both dimensions to be positive.
  if (width < 1 || height < 1) return std::unexpected(std::string("the size is empty"));
  gtk_window_resize(window_, width, height);
  return {};
}

WindowQuery::Result<void> GtkWindowQuery::set_outer_position(PhysicalPosition position) {
  // GTK places the frame's top-left corner (north-west gravity) in logical units.
  const double s = scale();
  // Rounds to whole logical units: at scale 2, a physical 54 becomes 27 and 55 becomes 28, so an
  // odd position can land one physical pixel off.
  gtk_window_move(window_, to_int(position.x / s), to_int(position.y / s));
  return {};
}

void fit_main_window(GtkWindow* window, const MinSize& min) {
  GtkWindowQuery query(window);
  fit_main_window(static_cast<WindowQuery&>(query), min);
}

void refit_on_scale_change(GtkWindow* window, WindowEventKind event, const MinSize& min) {
  if (event != WindowEventKind::ScaleFactorChanged) return;
  fit_main_window(window, min);
}

}  // namespace zelk::desktop::window
