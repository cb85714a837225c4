// The work-area fit on real GTK windows, each on an Xvfb screen of the size the case needs, with
// and without a window manager.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/window_session.hpp"
#include "window/gtk_window.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::window {
namespace {

using namespace std::chrono_literals;
using testing::spin_for;
using testing::spin_until;

const MinSize kMain{1200, 720};

class WindowFitScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::ensure_gtk_session(&why)) GTEST_FAIL() << "no desktop session for the test: " << why;
  }
  void TearDown() override {
    for (GtkWidget* w : windows_) gtk_widget_destroy(w);
    windows_.clear();
    spin_for(50ms);
    if (display_) gdk_display_close(display_);
    display_ = nullptr;
  }

  // A screen of its own, opened as a second GDK display (with GDK_SCALE for it when scale > 1).
  bool open_screen(int width, int height, int scale = 1, bool with_window_manager = false) {
    screen_ = testing::start_screen(width, height);
    if (!screen_) return false;
    if (with_window_manager) {
      wm_ = testing::start_window_manager(screen_->display);
      if (!wm_) return false;
    }
    if (scale > 1) ::setenv("GDK_SCALE", std::to_string(scale).c_str(), 1);
    display_ = gdk_display_open(screen_->display.c_str());
    ::unsetenv("GDK_SCALE");
    return display_ != nullptr;
  }

  // The main window as the window shell makes it: 1440 by 900 with a minimum of 1200 by 720.
  GtkWindow* make_window(int x, int y) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    windows_.push_back(w);
    gtk_window_set_screen(GTK_WINDOW(w), gdk_display_get_default_screen(display_));
    gtk_window_set_default_size(GTK_WINDOW(w), 1440, 900);
    GdkGeometry geometry{};
    geometry.min_width = 1200;
    geometry.min_height = 720;
    gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_move(GTK_WINDOW(w), x, y);
    gtk_container_add(GTK_CONTAINER(w), gtk_drawing_area_new());
    gtk_widget_show_all(w);
    spin_until([&] { return gtk_widget_get_mapped(w); });
    spin_for(200ms);
    return GTK_WINDOW(w);
  }

  static std::pair<int, int> size_of(GtkWindow* w) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return {width, height};
  }
  static GdkRectangle frame_of(GtkWindow* w) {
    GdkRectangle r{};
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(w)), &r);
    return r;
  }
  bool settle_at_size(GtkWindow* w, int width, int height) {
    return spin_until([&] { return size_of(w) == std::pair{width, height}; }, 5s);
  }

  std::optional<testing::Screen> screen_;
  std::optional<testing::Child> wm_;
  GdkDisplay* display_ = nullptr;
  std::vector<GtkWidget*> windows_;
};

TEST_F(WindowFitScreen, ShrinksAndMovesTheWindowOntoASmallScreen) {
  ASSERT_TRUE(open_screen(1366, 768));
  GtkWindow* w = make_window(37, 20);
  ASSERT_EQ(size_of(w), (std::pair{1440, 900}));

  common::log::Capture capture;
  fit_main_window(w, kMain);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"window 1440x900 does not fit the work area (1366x768 physical at 1); using 1366x768"});
  ASSERT_TRUE(settle_at_size(w, 1366, 768)) << size_of(w).first << "x" << size_of(w).second;
  ASSERT_TRUE(spin_until([&] { auto f = frame_of(w); return f.x == 0 && f.y == 0; }));

  // Fitting a window that fits changes nothing and says nothing.
  common::log::Capture again;
  fit_main_window(w, kMain);
  spin_for(200ms);
  EXPECT_TRUE(again.messages().empty());
  EXPECT_EQ(size_of(w), (std::pair{1366, 768}));
}

TEST_F(WindowFitScreen, LowersTheMinimumSizeToWhatFits) {
  ASSERT_TRUE(open_screen(1024, 600));
  GtkWindow* w = make_window(0, 0);
  fit_main_window(w, kMain);
  ASSERT_TRUE(settle_at_size(w, 1024, 600)) << size_of(w).first << "x" << size_of(w).second;

  // GTK holds a resize to the window's minimum size: that minimum is now 1024 by 600, not the
  // configured 1200 by 720 that would not fit.
  gtk_window_resize(w, 800, 500);
  ASSERT_TRUE(settle_at_size(w, 1024, 600)) << size_of(w).first << "x" << size_of(w).second;
}

TEST_F(WindowFitScreen, WorksInLogicalPixelsAtScaleTwo) {
  ASSERT_TRUE(open_screen(2560, 1440, 2));
  GtkWindow* w = make_window(0, 0);
  ASSERT_EQ(gtk_widget_get_scale_factor(GTK_WIDGET(w)), 2);
  ASSERT_EQ(size_of(w), (std::pair{1440, 900}));  // 2880 by 1800 physical

  common::log::Capture capture;
  fit_main_window(w, kMain);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"window 1440x900 does not fit the work area (2560x1440 physical at 2); using 1280x720"});
  ASSERT_TRUE(settle_at_size(w, 1280, 720)) << size_of(w).first << "x" << size_of(w).second;
}

TEST_F(WindowFitScreen, KeepsTheFramedWindowInsideAWindowManagersWorkArea) {
  ASSERT_TRUE(open_screen(1366, 768, 1, true));
  // A panel along the top edge that reserves 40 pixels: the window manager takes them out of
  // the work area.
  GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  windows_.push_back(panel);
  gtk_window_set_screen(GTK_WINDOW(panel), gdk_display_get_default_screen(display_));
  gtk_window_set_type_hint(GTK_WINDOW(panel), GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_default_size(GTK_WINDOW(panel), 1366, 40);
  gtk_window_move(GTK_WINDOW(panel), 0, 0);
  gtk_widget_realize(panel);
  const gulong strut[12] = {0, 0, 40, 0, 0, 0, 0, 0, 0, 1365, 0, 0};
  gdk_property_change(gtk_widget_get_window(panel), gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"),
                      gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(strut), 12);
  gtk_widget_show(panel);

  GtkWindow* w = make_window(100, 100);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display_, gtk_widget_get_window(GTK_WIDGET(w)));
  ASSERT_TRUE(spin_until([&] {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return area.y == 40 && area.height == 728;
  })) << "the window manager did not publish the panel's work area";
  // The window manager draws a frame: the outer size is larger than the inner one.
  ASSERT_TRUE(spin_until([&] { return frame_of(w).height > size_of(w).second; }));

  fit_main_window(w, kMain);
  ASSERT_TRUE(spin_until([&] {
    const auto f = frame_of(w);
    return f.x >= 0 && f.y >= 40 && f.x + f.width <= 1366 && f.y + f.height <= 768;
  })) << "frame " << frame_of(w).x << "," << frame_of(w).y << " " << frame_of(w).width << "x" << frame_of(w).height;
  const auto f = frame_of(w);
  const auto [width, height] = size_of(w);
  // As large as the work area allows with the frame around it.
  EXPECT_GE(f.width, 1366 - 1);
  EXPECT_GE(f.height, 728 - 1);
  EXPECT_LT(width, 1366);
  EXPECT_LT(height, 728);
}

TEST_F(WindowFitScreen, LeavesAMaximizedWindowAlone) {
  ASSERT_TRUE(open_screen(1366, 768, 1, true));
  GtkWindow* w = make_window(0, 0);
  gtk_window_maximize(w);
  ASSERT_TRUE(spin_until([&] { return gtk_window_is_maximized(w); }));
  spin_for(200ms);
  const auto before = size_of(w);
  common::log::Capture capture;
  fit_main_window(w, MinSize{2000, 2000});
  spin_for(300ms);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(size_of(w), before);
}

TEST_F(WindowFitScreen, RefitsOnlyOnAScaleChange) {
  ASSERT_TRUE(open_screen(1366, 768));
  GtkWindow* w = make_window(0, 0);
  refit_on_scale_change(w, WindowEventKind::Other, kMain);
  spin_for(200ms);
  EXPECT_EQ(size_of(w), (std::pair{1440, 900}));
  refit_on_scale_change(w, WindowEventKind::ScaleFactorChanged, kMain);
  EXPECT_TRUE(settle_at_size(w, 1366, 768));
}

}  // namespace
}  // namespace zelk::desktop::window
