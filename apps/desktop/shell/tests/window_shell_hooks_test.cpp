// The window module's hooks on a real window shell: a "main" window of 1440 by 900 (minimum 1200
// by 720) on the session's 1024 by 768 screen, set up the way the program's set-up step does it.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/one_page.hpp"
#include "support/window_session.hpp"
#include "window/appearance.hpp"
#include "window/shell_hooks.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::window {
namespace {

using namespace std::chrono_literals;

// The configured minimum width of 1200 is wider than the 1024 screen, so a fitted window has to go
// below its own minimum. The label "main" must match the string later passed to get_webview_window
// and main_window_min_size, since the lookups go by it.
webshell::Context main_window_context() {
  webshell::Context context;
  context.config.product_name = "Zelk";
  context.config.identifier = "app.zelk.window-test";
  context.config.version = "0.1.0";
  webshell::WindowConfig main;
  main.label = "main";
  main.width = 1440;
  main.height = 900;
  main.min_width = 1200;
  main.min_height = 720;
  context.config.windows.push_back(main);
  context.assets =
      std::make_shared<desktop::testing::OnePage>("<!doctype html><html><body><textarea>text</textarea></body></html>");
  context.package_info.name = "zelk-desktop";
  return context;
}

std::pair<int, int> size_of(GtkWindow* w) {
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  return {width, height};
}

TEST(WindowShellHooks, SetUpFitsTheMainWindowFiltersItsMenuAndAppliesTheTheme) {
  std::string why;
  if (!testing::ensure_gtk_session(&why)) GTEST_FAIL() << "no desktop session for the test: " << why;

  auto builder = webshell::Builder::create();
  ASSERT_TRUE(builder) << builder.error();

  // Results are collected here and checked once the loop has ended, because gtest's ASSERT macros
  // need a function returning void and the set-up and timer callbacks return values.
  struct Observed {
    MinSize min;
    bool menu_handler = false;
    std::pair<int, int> after_resize_event{0, 0};
    std::pair<int, int> after_fit{0, 0};
    std::pair<int, int> after_refit{0, 0};
    bool prefer_dark = false;
    std::string failure;
  };
  auto seen = std::make_shared<Observed>();

  // Registered before build, so the hook also gets the window's real events while the test calls
  // it directly with made-up ones.
  builder->on_window_event(refit_on_scale_change);
  builder->setup([seen](const webshell::AppHandle& app) -> std::expected<void, std::string> {
    auto main = app.get_webview_window("main");
    if (!main || !main->webview()) return std::unexpected("main webview not found");
    if (auto done = install_context_menu_filter(*main); !done) return done;
    install_appearance_watcher(Theme::Dark);
    seen->min = main_window_min_size(app, "main");
    // The last argument, FALSE, leaves blocked handlers out of the count, so the filter must be
    // connected and active on the web view.
    seen->menu_handler = g_signal_has_handler_pending(main->webview(), g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW),
                                                      0, FALSE);
    // g_object_get writes a whole gboolean, which is int-sized, through this pointer; passing the
    // address of a bool would overwrite its neighbours.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    seen->prefer_dark = dark;

    // Let the window come up at its configured size before anything is fitted.
    struct Step {
      webshell::AppHandle app;
      std::shared_ptr<Observed> seen;
      int stage = 0;
    };
    // The timer owns the Step: its destroy notify deletes it when the source is removed, so no
    // branch of the callback may delete it.
    auto* step = new Step{app, seen};
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 700,
        +[](gpointer data) -> gboolean {
          auto* s = static_cast<Step*>(data);
          auto main = s->app.get_webview_window("main");
          GtkWindow* w = main ? main->gtk_window() : nullptr;
          // Without the exit here the main loop would keep running and the test would hang instead
          // of reporting the failure.
          if (w == nullptr) {
            s->seen->failure = "main window gone";
            s->app.exit(0);
            return G_SOURCE_REMOVE;
          }
          // One stage runs every 700 ms. Window sizes change only as the main loop handles events,
          // so each action is measured a tick later: stage 0 acts and stage 1 reads, stage 1 fits
          // and stage 2 reads, stage 3 refits and the default stage reads.
          switch (s->stage++) {
            case 0:
              // Any other window event leaves the window alone.
              refit_on_scale_change(s->app, webshell::WindowEvent{"main", webshell::WindowEvent::Kind::Resized});
              return G_SOURCE_CONTINUE;
            case 1:
              s->seen->after_resize_event = size_of(w);
              fit_main_window(s->app);
              return G_SOURCE_CONTINUE;
            case 2:
              s->seen->after_fit = size_of(w);
              // Undoes the fit, so that a final 1024 by 768 can be credited to the scale change
              // rather than left over from stage 1.
              gtk_window_resize(w, 1440, 900);
              return G_SOURCE_CONTINUE;
            case 3:
              refit_on_scale_change(s->app, webshell::WindowEvent{"main", webshell::WindowEvent::Kind::ScaleFactorChanged});
              return G_SOURCE_CONTINUE;
            default:
              s->seen->after_refit = size_of(w);
              s->app.exit(0);
              return G_SOURCE_REMOVE;
          }
        },
        step, +[](gpointer data) { delete static_cast<Step*>(data); });
    return {};
  });

  auto app = builder->build(main_window_context());
  ASSERT_TRUE(app) << app.error();
  // Blocks until a timer stage calls exit(0), which is what makes the values in seen final for the
  // checks below.
  const int code = app->run([](const webshell::AppHandle&, webshell::RunEvent&) {});
  EXPECT_EQ(code, 0);
  // Comes before the size checks, since a vanished window leaves the remaining sizes at zero and
  // their mismatches would hide the cause.
  ASSERT_TRUE(seen->failure.empty()) << seen->failure;

  EXPECT_EQ(seen->min, (MinSize{1200, 720}));
  EXPECT_TRUE(seen->menu_handler);
  EXPECT_TRUE(seen->prefer_dark);
  EXPECT_EQ(seen->after_resize_event, (std::pair{1440, 900}));
  // Width goes from 1440 to 1024 and height from 900 to 768: the screen wins over the 1200 minimum
  // width.
  EXPECT_EQ(seen->after_fit, (std::pair{1024, 768}));
  EXPECT_EQ(seen->after_refit, (std::pair{1024, 768}));
}

}  // namespace
}  // namespace zelk::desktop::window
