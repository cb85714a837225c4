// The once-only slots that set-up fills, refusing (or dropping) a second fill, and the sign-in
// status callback set-up puts in its slot: over a window shell app without windows every status
// reaches the page's event and a signed-in one does nothing more; with a real main window on the
// test's screen, a signed-in status from a sign-in thread brings the hidden window back.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "handover/commands.hpp"
#include "session_support.hpp"
#include "signin/attempt.hpp"
#include "support/one_page.hpp"
#include "support/window_session.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::app {
namespace {

using session::testing::StoreFixture;

webshell::App bare_app() {
  auto builder = webshell::Builder::create();
  EXPECT_TRUE(builder);
  auto built = builder->build(webshell::Context{});
  EXPECT_TRUE(built);
  return std::move(*built);
}

TEST(SetupSlots, ASecondWorkspaceRebinderOrEventsTransitionIsRefusedWithItsText) {
  StoreFixture fixture;
  auto sessions = fixture.open();
  auto app = bare_app();
  ASSERT_TRUE(handover::install_workspace_rebinder(app.handle(), *sessions));
  const auto* first = sessions->workspace_rebinder();
  ASSERT_NE(first, nullptr);
  auto again = handover::install_workspace_rebinder(app.handle(), *sessions);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "workspace rebinder is already configured");
  EXPECT_EQ(sessions->workspace_rebinder(), first) << "the first rebinder stays";

  ASSERT_TRUE(sessions->install_principal_hook([](bool) {}));
  auto second = sessions->install_principal_hook([](bool) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Events transition already installed");
}

TEST(SetupSlots, TheSigninStatusCallbackKeepsTheFirstAndDropsTheSecond) {
  signin::Signin signin(nullptr);
  std::vector<int> heard;
  ASSERT_TRUE(signin.set_publisher([&](const signin::BrowserAuthStatus&) { heard.push_back(1); }));
  EXPECT_FALSE(signin.set_publisher([&](const signin::BrowserAuthStatus&) { heard.push_back(2); }));
  signin.publish(signin::BrowserAuthStatus{});
  EXPECT_EQ(heard, std::vector<int>{1});
}

TEST(SetupSlots, ShowMainWindowEmitsEveryStatusAndWithoutAWindowDoesNothingElse) {
  auto app = bare_app();
  std::mutex mutex;
  std::vector<std::string> stages;
  app.handle().listen("browser-auth:changed", [&](const webshell::Event& event) {
    std::lock_guard lock(mutex);
    stages.push_back(event.payload["status"].get<std::string>());
  });
  common::log::Capture capture;
  using signin::SigninStage;
  for (SigninStage stage : {SigninStage::idle, SigninStage::awaiting_browser, SigninStage::finishing,
                            SigninStage::failed, SigninStage::signed_in}) {
    signin::BrowserAuthStatus status;
    status.status = stage;
    show_main_window(app.handle(), status);
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(stages, (std::vector<std::string>{"idle", "awaiting_browser", "finishing", "failed", "signed_in"}));
  // No window to bring forward, so no window request failed either.
  EXPECT_TRUE(capture.messages().empty());
}

TEST(SetupSlots, ASignedInStatusFromAnotherThreadBringsTheHiddenMainWindowBack) {
  std::string why;
  if (!window::testing::ensure_gtk_session(&why)) GTEST_FAIL() << "no desktop session for the test: " << why;
  webshell::Context context;
  context.config.product_name = "Zelk";
  context.config.identifier = "app.zelk.setup-test";
  context.config.version = "0.1.0";
  webshell::WindowConfig main;
  main.label = "main";
  main.width = 800;
  main.height = 600;
  context.config.windows.push_back(main);
  context.assets = std::make_shared<desktop::testing::OnePage>("<!doctype html><html><body>main</body></html>");

  struct Seen {
    bool hidden = false;
    bool shown_again = false;
    std::vector<std::string> events;
  };
  auto seen = std::make_shared<Seen>();
  auto builder = webshell::Builder::create();
  ASSERT_TRUE(builder) << builder.error();
  builder->setup([seen](const webshell::AppHandle& app) -> std::expected<void, std::string> {
    app.listen("browser-auth:changed", [seen](const webshell::Event& e) {
      seen->events.push_back(e.payload["status"].get<std::string>());
    });
    struct Step {
      webshell::AppHandle app;
      std::shared_ptr<Seen> seen;
      int stage = 0;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 250,
        +[](gpointer data) -> gboolean {
          auto* s = static_cast<Step*>(data);
          auto window = s->app.get_webview_window("main");
          GtkWindow* w = window ? window->gtk_window() : nullptr;
          if (w == nullptr) {
            s->app.exit(0);
            return G_SOURCE_REMOVE;
          }
          switch (s->stage++) {
            case 0:
              gtk_widget_hide(GTK_WIDGET(w));
              s->seen->hidden = !gtk_widget_get_visible(GTK_WIDGET(w));
              {
                // The sign-in runs on the async run time: the window work must reach this thread.
                signin::BrowserAuthStatus status;
                status.status = signin::SigninStage::signed_in;
                std::thread([app = s->app, status] { show_main_window(app, status); }).join();
              }
              return G_SOURCE_CONTINUE;
            default:
              // The request is carried over by the loop; a busy machine may take a few turns.
              s->seen->shown_again = gtk_widget_get_visible(GTK_WIDGET(w));
              if (!s->seen->shown_again && s->stage < 40) return G_SOURCE_CONTINUE;
              s->app.exit(0);
              return G_SOURCE_REMOVE;
          }
        },
        new Step{app, seen}, +[](gpointer data) { delete static_cast<Step*>(data); });
    return {};
  });
  auto app = builder->build(std::move(context));
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(app->run([](const webshell::AppHandle&, webshell::RunEvent&) {}), 0);
  EXPECT_TRUE(seen->hidden);
  EXPECT_TRUE(seen->shown_again);
  EXPECT_EQ(seen->events, std::vector<std::string>{"signed_in"});
}

}  // namespace
}  // namespace zelk::desktop::app
