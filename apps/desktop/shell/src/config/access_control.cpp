/*
 * Builds the permission data that decides which commands the web UI may call. The helpers turn
 * plain command lists into manifests of allow and deny permissions plus a default set, and
 * permission_catalogue files these under their plugin keys. main_capability then picks from them
 * by "key:permission" names, and build_access_control resolves that choice against the catalogue.
 * The names are joined only as text, so a renamed command or key has to be changed in both places.
 */
#include "config/access_control.hpp"

#include <initializer_list>

namespace zelk::desktop::config {
namespace {

using webshell::Permission;
using webshell::PermissionManifest;
using webshell::PermissionSet;

// Permission ids use hyphens where commands use underscores: "allow-" with "read_text_file" gives
// "allow-read-text-file", which main_capability asks for as "fs:allow-read-text-file".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

// "allow-{id}" and "deny-{id}", allowing and denying `command`.
void add_allow_deny(PermissionManifest& m, std::string_view id, std::string_view command) {
  // Only the id is rewritten with hyphens; the command stays as the page calls it. The id and the
  // command are separate arguments because the dialog permissions below give several ids to one
  // command.
  auto allow = permission_name("allow-", id);
  auto deny = permission_name("deny-", id);
  m.permissions[allow] = Permission{allow, {std::string(command)}, {}, std::nullopt, std::nullopt, std::nullopt};
  m.permissions[deny] = Permission{deny, {}, {std::string(command)}, std::nullopt, std::nullopt, std::nullopt};
}

// "allow-x" and "deny-x" for every command; the default set allows `defaults` (in order).
PermissionManifest manifest(std::initializer_list<std::string_view> commands,
                            std::initializer_list<std::string_view> defaults) {
  // Each name in `defaults` must also be in `commands`, since the default set refers to
  // permissions only by name and nothing here compares the two lists.
  PermissionManifest m;
  for (auto command : commands) add_allow_deny(m, command, command);
  PermissionSet set{"default", "", {}};
  for (auto command : defaults) set.permissions.push_back(permission_name("allow-", command));
  m.default_set = std::move(set);
  return m;
}

}  // namespace

std::map<std::string, PermissionManifest> permission_catalogue() {
  std::map<std::string, PermissionManifest> catalogue;

  // This manifest defines no permissions of its own. Its default set points at the default sets of
  // the nine core manifests below, so granting "core:default" grants all of those at once, and a
  // command added to one of their defaults reaches the main window without a change to
  // main_capability.
  PermissionManifest core;
  core.default_set = PermissionSet{"default", "",
                                   {"core:path:default", "core:event:default", "core:window:default",
                                    "core:webview:default", "core:app:default", "core:image:default",
                                    "core:resources:default", "core:menu:default", "core:tray:default"}};
  catalogue["core"] = std::move(core);

  // The default covers the queries and the listener calls. Showing or hiding the app, its icon and
  // theme, the data stores and the dock are defined but need a grant by name.
  const std::initializer_list<std::string_view> app_granted = {
      "version", "name", "shell_version", "identifier", "bundle_type", "supports_multiple_windows",
      "register_listener", "remove_listener"};
  catalogue["core:app"] = manifest(
      {"version", "name", "shell_version", "identifier", "bundle_type", "supports_multiple_windows",
       "register_listener", "remove_listener", "app_show", "app_hide", "default_window_icon", "set_app_theme",
       "fetch_data_store_identifiers", "remove_data_store", "set_dock_visibility"},
      app_granted);

  catalogue["core:event"] = manifest({"listen", "unlisten", "emit", "emit_to"},
                                     {"listen", "unlisten", "emit", "emit_to"});
  catalogue["core:image"] = manifest({"new", "from_bytes", "from_path", "rgba", "size"},
                                     {"new", "from_bytes", "from_path", "rgba", "size"});

  // Passed as both lists, so the whole menu set is granted by default; a command added here is
  // granted too. The path and tray lists work the same way.
  const std::initializer_list<std::string_view> menu = {
      "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
      "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
      "set_checked", "set_icon"};
  catalogue["core:menu"] = manifest(menu, menu);

  const std::initializer_list<std::string_view> path = {"resolve_directory", "resolve", "normalize", "join",
                                                        "dirname", "extname", "basename", "is_absolute"};
  catalogue["core:path"] = manifest(path, path);
  catalogue["core:resources"] = manifest({"close"}, {"close"});

  const std::initializer_list<std::string_view> tray = {
      "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"};
  catalogue["core:tray"] = manifest(tray, tray);

  // The default only reads the webviews' list, position and size and toggles the developer tools.
  // Creating, closing, moving or clearing them stays outside it.
  catalogue["core:webview"] = manifest(
      {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "create_webview",
       "create_webview_window", "webview_close", "webview_show", "webview_hide", "set_webview_size",
       "set_webview_position", "set_webview_focus", "set_webview_zoom", "set_webview_auto_resize",
       "set_webview_background_color", "clear_all_browsing_data", "reparent", "print"},
      {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});

  // The second list is the default: the queries and internal_toggle_maximize. Commands that change
  // a window, such as "set_title", "close" or "start_dragging", exist as permissions but are not
  // granted through "core:default".
  catalogue["core:window"] = manifest(
      {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
       "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
       "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
       "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
       "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize",
       "create", "center", "request_user_attention", "set_enabled", "set_resizable", "set_maximizable",
       "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize",
       "show", "hide", "close", "destroy", "set_decorations", "set_shadow", "set_effects",
       "set_always_on_top", "set_always_on_bottom", "set_visible_on_all_workspaces", "set_content_protected",
       "set_size", "set_min_size", "set_max_size", "set_size_constraints", "set_position", "set_fullscreen",
       "set_simple_fullscreen", "set_focus", "set_focusable", "set_skip_taskbar", "set_cursor_grab",
       "set_cursor_visible", "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events",
       "start_dragging", "start_resize_dragging", "set_progress_bar", "set_badge_count", "set_badge_label",
       "set_overlay_icon", "set_icon", "toggle_maximize", "set_title_bar_style", "set_theme",
       "set_background_color"},
      {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
       "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
       "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
       "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
       "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"});

  // One command serves message, ask and confirm dialogs alike.
  PermissionManifest dialog;
  // The ids "ask", "confirm" and "message" all map to the command "message", so "allow-ask" allows
  // the very command that "allow-message" does, and "deny-ask" would deny it for all three. That
  // is why the default set can leave out ask and confirm and still cover them.
  for (auto [id, command] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"ask", "message"}, {"confirm", "message"}, {"message", "message"}, {"open", "open"}, {"save", "save"}})
    add_allow_deny(dialog, id, command);
  dialog.default_set = PermissionSet{"default", "", {"allow-message", "allow-save", "allow-open"}};
  catalogue["dialog"] = std::move(dialog);

  // The empty default list means "fs:default" would grant nothing: each file command has to be
  // named in a capability, as main_capability does for two of them.
  catalogue["fs"] = manifest(
      {"read_text_file", "write_text_file", "read_file", "read_text_file_lines", "read_dir", "write_file",
       "copy_file", "mkdir", "remove", "rename", "exists", "stat", "lstat", "fstat", "truncate",
       "ftruncate", "create", "open", "read", "write", "seek", "size", "watch", "unwatch"},
      {});
  catalogue["log"] = manifest({"log"}, {"log"});
  // The default would also let the page end the program; main_capability takes only
  // "process:allow-restart" instead.
  catalogue["process"] = manifest({"exit", "restart"}, {"exit", "restart"});
  // Starting and feeding processes is left out of the default, which holds "open" alone. The shell
  // and updater manifests are part of the catalogue, but main_capability grants nothing from
  // either.
  catalogue["shell"] = manifest({"execute", "kill", "open", "spawn", "stdin_write"}, {"open"});
  catalogue["updater"] = manifest({"check", "download", "install", "download_and_install"},
                                  {"check", "download", "install", "download_and_install"});
  return catalogue;
}

webshell::Capability main_capability() {
  webshell::Capability capability;
  // The label has to match MAIN_WINDOW_LABEL, which names the window in the context; with another
  // label the capability would not apply to that window.
  capability.windows = {"main"};
  capability.context.kind = webshell::ExecutionContext::Kind::Local;
  // Names ending in ":default" stand for a manifest's whole default set, the others for single
  // permissions. Adding a command to a default set used here therefore widens what the page may
  // call.
  capability.permissions = {"core:default",           "dialog:default",  "fs:allow-read-text-file",
                            "fs:allow-write-text-file", "log:default", "process:allow-restart"};
  return capability;
}

std::expected<webshell::AccessControl, std::string> build_access_control() {
  webshell::AccessControl acl;
  // The catalogue goes in first, because the capability's names have meaning only against it. A
  // name that does not resolve becomes an error here, at start-up, with the resolver's text
  // attached.
  acl.catalogue = permission_catalogue();
  if (auto resolved = webshell::resolve_capability(acl, main_capability()); !resolved) {
    return std::unexpected("the access-control data does not resolve: " + resolved.error());
  }
  return acl;
}

}  // namespace zelk::desktop::config
