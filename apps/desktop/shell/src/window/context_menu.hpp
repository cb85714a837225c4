// The main web view's context menu: only editing actions remain (copy, cut, paste, delete,
// select all, input methods, Unicode, spelling and grammar, font and style, emoji, paste as
// plain text). Navigation, link, image, frame, media, reload and inspector items and every item
// the page or WebKit adds under a custom action are removed, and the separators are tidied so
// none leads, trails or doubles up. A menu left with nothing is not shown.
//
// This module only filters the menu WebKitGTK is about to show; it must not add items or act on
// them. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace zelk::desktop::window {

// Whether a stock action is one of the kept editing actions (by WebKitGTK's numbers: 14–30 and
// 44–45).
bool context_menu_action_kept(int action);

// Filters `menu` in place. True when nothing but separators (or nothing at all) remained, which
// tells WebKitGTK not to show the menu.
bool context_menu_filter(WebKitContextMenu* menu);

// Connects the web view's "context-menu" signal to the filter for the life of the web view.
void install_context_menu_filter(WebKitWebView* view);

}  // namespace zelk::desktop::window
