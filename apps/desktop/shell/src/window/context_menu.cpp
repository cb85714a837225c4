/*
 * Cuts the context menu down in two passes, run from the web view's "context-menu" signal. The
 * first removes the non-separator items whose stock action is not kept, and the second removes the
 * separators this leaves leading, doubled or trailing. Each pass walks its own Snapshot because
 * removal changes the menu's list, and the second is taken after the first so that it holds only
 * the survivors. The filter's answer becomes the handler's return value, where TRUE stops
 * WebKitGTK from showing the menu.
 */
#include "window/context_menu.hpp"

#include <vector>

namespace zelk::desktop::window {
namespace {

// The menu's top-level items as they are now, each with a reference so that removing one from
// the menu does not free it under the walk.
class Snapshot {
 public:
  explicit Snapshot(WebKitContextMenu* menu) {
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next)
      items_.push_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(l->data)));
  }
  ~Snapshot() {
    for (auto* item : items_) g_object_unref(item);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  const std::vector<WebKitContextMenuItem*>& items() const { return items_; }

 private:
  std::vector<WebKitContextMenuItem*> items_;
};

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return context_menu_filter(menu) ? TRUE : FALSE;
}

}  // namespace

bool context_menu_action_kept(int action) { return (action >= 14 && action <= 30) || (action >= 44 && action <= 45); }

bool context_menu_filter(WebKitContextMenu* menu) {
  {
    Snapshot first(menu);
    for (auto* item : first.items()) {
      if (webkit_context_menu_item_is_separator(item)) continue;
      if (context_menu_action_kept(static_cast<int>(webkit_context_menu_item_get_stock_action(item)))) continue;
      webkit_context_menu_remove(menu, item);
    }
  }

  bool seen_item = false;
  // The latest separator that follows an item and has no item after it yet. With item, A, B, item,
  // where A and B are separators, A is removed on reaching B, and B stays once the last item
  // clears this.
  WebKitContextMenuItem* pending = nullptr;
  {
    Snapshot second(menu);
    for (auto* item : second.items()) {
      if (!webkit_context_menu_item_is_separator(item)) {
        seen_item = true;
        pending = nullptr;  // it stays between two items
      } else if (!seen_item) {
        webkit_context_menu_remove(menu, item);
      } else {
        if (pending != nullptr) webkit_context_menu_remove(menu, pending);
        pending = item;
      }
    }
    if (pending != nullptr) webkit_context_menu_remove(menu, pending);
  }

  return !seen_item || webkit_context_menu_get_n_items(menu) == 0;
}

void install_context_menu_filter(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace zelk::desktop::window
