/*
 * Checks that the web view's context menu is cut down to editing actions. The rule is tested at
 * three levels: single action numbers, whole menus built by hand, and the menu WebKit itself makes
 * for a right click in a live page. The hand-built menus are described as lists of integers, and
 * make_menu and entries_of convert between those lists and real menus.
 */
#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/window_session.hpp"
#include "window/context_menu.hpp"

namespace zelk::desktop::window {
namespace {

using namespace std::chrono_literals;
using testing::spin_for;
using testing::spin_until;

// Both markers are negative so that they cannot be taken for a stock action, whose values start at
// 0.
constexpr int kSeparator = -1;
constexpr int kCustom = -2;

// A menu of real WebKitGTK items: stock actions, separators (kSeparator) and a custom action
// (kCustom).
WebKitContextMenu* make_menu(const std::vector<int>& entries) {
  // The caller owns the returned menu and must unref it.
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (int e : entries) {
    if (e == kSeparator) {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    } else if (e == kCustom) {
      GSimpleAction* action = g_simple_action_new("zelk-custom", nullptr);
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action), "Custom", nullptr));
      // g_simple_action_new gives the caller a reference, which is dropped here once the item has
      // been built.
      g_object_unref(action);
    } else {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(
                                           static_cast<WebKitContextMenuAction>(e)));
    }
  }
  return menu;
}

// Reads a menu back in the form make_menu takes, so the two lists can be compared directly. The
// list from WebKit belongs to the menu and is not freed here. A custom item would come back as
// WebKit's own custom action number, not as kCustom, so one that survived the filter would show up
// as a mismatch.
std::vector<int> entries_of(WebKitContextMenu* menu) {
  std::vector<int> out;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    out.push_back(webkit_context_menu_item_is_separator(item) ? kSeparator
                                                              : static_cast<int>(webkit_context_menu_item_get_stock_action(item)));
  }
  return out;
}

class WindowContextMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::ensure_gtk_session(&why)) GTEST_FAIL() << "no desktop session for the test: " << why;
  }
};

// The kept numbers are 14 to 30, 44 and 45, which makes 19 out of the 61 tried. The comparisons
// with WebKit's names tie these plain numbers to the installed header: if an enum value moved, the
// test would fail instead of passing on the wrong actions. No display is needed, so this stands
// outside the fixture.
TEST(WindowContextMenuActions, KeepsExactlyTheEditingActions) {
  std::vector<int> kept;
  for (int a = 0; a <= 60; ++a)
    if (context_menu_action_kept(a)) kept.push_back(a);
  std::vector<int> expected;
  for (int a = 14; a <= 30; ++a) expected.push_back(a);
  expected.push_back(44);
  expected.push_back(45);
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(WEBKIT_CONTEXT_MENU_ACTION_COPY, 14);
  EXPECT_EQ(WEBKIT_CONTEXT_MENU_ACTION_OUTLINE, 30);
  EXPECT_EQ(WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, 44);
  EXPECT_EQ(WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, 45);
  EXPECT_FALSE(context_menu_action_kept(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT));
  EXPECT_FALSE(context_menu_action_kept(WEBKIT_CONTEXT_MENU_ACTION_CUSTOM));
}

// The filter edits the menu in place and returns true when nothing is left to show. Separators
// survive singly and between two kept items. In the case of separator runs, link and image go
// first, which leaves several separators between cut and copy; these become one, and those at both
// ends disappear, giving cut, separator, copy.
TEST_F(WindowContextMenu, FiltersMenusCaseByCase) {
  const int back = WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, forward = WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
            reload = WEBKIT_CONTEXT_MENU_ACTION_RELOAD, copy = WEBKIT_CONTEXT_MENU_ACTION_COPY,
            cut = WEBKIT_CONTEXT_MENU_ACTION_CUT, paste = WEBKIT_CONTEXT_MENU_ACTION_PASTE,
            inspect = WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, link = WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
            image = WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, emoji = WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
            select_all = WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, sep = kSeparator;
  struct Case {
    const char* name;
    std::vector<int> menu;
    std::vector<int> left;
    bool hidden;
  };
  const Case cases[] = {
      {"navigation around editing", {back, forward, reload, sep, copy, paste, sep, inspect}, {copy, paste}, false},
      {"only navigation and separators", {back, sep, forward, sep, reload, sep}, {}, true},
      {"two separators between cut and copy", {cut, sep, sep, copy}, {cut, sep, copy}, false},
      {"separator runs shrink to one", {sep, sep, cut, sep, link, sep, image, sep, copy, sep, sep}, {cut, sep, copy}, false},
      {"custom items go", {kCustom, copy, sep, kCustom}, {copy}, false},
      {"emoji and select all stay", {emoji, sep, select_all}, {emoji, sep, select_all}, false},
      {"an empty menu is not shown", {}, {}, true},
      {"only separators", {sep, sep}, {}, true},
  };
  for (const auto& c : cases) {
    WebKitContextMenu* menu = make_menu(c.menu);
    EXPECT_EQ(context_menu_filter(menu), c.hidden) << c.name;
    EXPECT_EQ(entries_of(menu), c.left) << c.name;
    g_object_unref(menu);
  }
}

// WebKit's own menu for a right click on selected text in the real web view, through the
// installed "context-menu" handler.
TEST_F(WindowContextMenu, TheWebViewShowsOnlyEditingItems) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // This must come before the recording handler is connected, or that handler would see the menu
  // unfiltered. The signal stops at the first handler that returns TRUE, so the recorder is
  // reached just when the filter lets the menu be shown.
  install_context_menu_filter(view);

  // Runs after the filter (handlers run in the order they were connected) and keeps WebKit from
  // popping the menu up.
  struct Seen {
    // The entries are copied out while the handler runs, so the test does not have to keep the
    // menu alive afterwards.
    bool called = false;
    std::vector<int> entries;
  } seen;
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
                     auto* s = static_cast<Seen*>(data);
                     s->called = true;
                     s->entries = entries_of(menu);
                     return TRUE;
                   }),
                   &seen);

  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                   }),
                   &loaded);
  // The text area lies inside a link and fills the window, so the click at 50, 20 lands on both.
  // The script focuses it and selects its text, because Copy needs a selection.
  webkit_web_view_load_html(
      view,
      "<html><body style='margin:0'><a href='https://zelk.app/'><textarea id=t "
      "style='position:absolute;left:0;top:0;width:400px;height:300px'>some words to select</textarea></a>"
      "<script>const t=document.getElementById('t');t.focus();t.select();</script></body></html>",
      "https://zelk.app/");
  gtk_widget_show_all(window);
  // Loading and mapping finish independently, and both are needed: the page must be there to be
  // clicked, and the view needs its GdkWindow to receive the event.
  ASSERT_TRUE(spin_until([&] { return loaded && gtk_widget_get_mapped(window); }, 30s)) << "the page did not load";
  spin_for(300ms);

  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view));
  ASSERT_NE(target, nullptr);
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  // The event takes over this reference, and gdk_event_free releases it; without g_object_ref the
  // view's own window would lose one.
  press->button.window = GDK_WINDOW(g_object_ref(target));
  press->button.button = 3;
  press->button.x = 50;
  press->button.y = 20;
  press->button.time = GDK_CURRENT_TIME;
  gdk_event_set_device(press, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  // gdk_event_copy takes its own window reference, so both events are freed separately.
  GdkEvent* release = gdk_event_copy(press);
  release->type = GDK_BUTTON_RELEASE;
  gtk_widget_event(GTK_WIDGET(view), press);
  gtk_widget_event(GTK_WIDGET(view), release);
  gdk_event_free(press);
  gdk_event_free(release);

  // The click is handled in WebKit's web process, so the menu request arrives later, through the
  // main loop.
  ASSERT_TRUE(spin_until([&] { return seen.called; }, 15s)) << "no context menu was requested";
  // Stops the test here if the list is empty, since front() and back() below are undefined on an
  // empty vector.
  ASSERT_FALSE(seen.entries.empty());
  for (int e : seen.entries) EXPECT_TRUE(e == kSeparator || context_menu_action_kept(e)) << "action " << e;
  // The loop above would also accept a filter that removed too much; finding Copy shows that
  // editing items do get through.
  EXPECT_NE(std::find(seen.entries.begin(), seen.entries.end(), static_cast<int>(WEBKIT_CONTEXT_MENU_ACTION_COPY)),
            seen.entries.end());
  EXPECT_NE(seen.entries.front(), kSeparator);
  EXPECT_NE(seen.entries.back(), kSeparator);

  // The handlers hold pointers to the locals seen and loaded, so the view is destroyed before
  // these go out of scope.
  gtk_widget_destroy(window);
  spin_for(100ms);
}

}  // namespace
}  // namespace zelk::desktop::window
