// The shell's own command namespaces: app, event, image, menu, path, resources, tray, webview,
// window. Only queries and event subscription are offered to pages here; whatever a program
// grants beyond them is its access list's decision.
#include <filesystem>

#include "internal.hpp"

namespace zelk::webshell::detail {
namespace {

namespace json = common::json;
namespace fs = std::filesystem;

// Names claimed here must be answered by handle_core_command. Those without a handler there, such
// as menu, end in its "not found" rejection.
constexpr std::string_view kCoreNamespaces[] = {"app", "event", "image", "menu", "path",
                                                "resources", "tray", "webview", "window"};

// An absent argument and one of the wrong type both give nullopt, so callers that fall back to a
// default do so in either case.
std::optional<std::string> string_arg(const json::Value& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---- app ----

bool handle_app(AppInner& app, const std::string& command, const json::Value&, const Responder& reply) {
  const auto& config = app.context.config;
  if (command == "version") {
    reply.resolve(to_string(app.context.package_info.version));
  } else if (command == "name") {
    reply.resolve(config.product_name);
  } else if (command == "identifier") {
    reply.resolve(config.identifier);
  } else if (command == "bundle_type") {
    reply.resolve(nullptr);  // not known for a program that was not installed from a bundle
  } else if (command == "supports_multiple_windows") {
    reply.resolve(true);
  } else if (command == "register_listener" || command == "remove_listener") {
    reply.resolve(nullptr);  // no application-level events on this platform
  } else if (command == "shell_version") {
    reply.resolve(std::string(WEBSHELL_VERSION));
  } else {
    // False tells handle_core_command that no reply was sent, and it then rejects the call. The
    // other handlers keep the same contract: a branch that has replied, even with a rejection,
    // must end in true, or the call would be answered twice.
    return false;
  }
  return true;
}

// ---- event ----

EventTarget target_from(const json::Value& value) {
  // A bare string is taken as the label itself.
  if (value.is_string()) return EventTarget::to(value.get<std::string>());
  if (value.is_object()) {
    auto kind = value.find("kind");
    auto label = value.find("label");
    // The kind matters only in being "Any" or not; the label alone picks the target.
    // {"kind":"Window","label":"main"} targets main, while an object lacking either string falls
    // through to any().
    if (kind != value.end() && kind->is_string() && kind->get<std::string>() != "Any" &&
        label != value.end() && label->is_string()) {
      return EventTarget::to(label->get<std::string>());
    }
  }
  return EventTarget::any();
}

bool handle_event(AppInner& app, Invocation& call, const json::Value& args, const Responder& reply) {
  const auto& command = call.parts.command;
  auto event = string_arg(args, "event");
  // The four commands that use the name are checked together, so the branches below may
  // dereference event without testing it again. Another command skips this check and reaches the
  // final return false.
  if (command == "listen" || command == "unlisten" || command == "emit" || command == "emit_to") {
    if (!event || !is_valid_event_name(*event)) {
      reply.reject("invalid args `event` for command `" + command + "`: event name must include only alphanumeric characters, `-`, `/`, `:` and `_`");
      return true;
    }
  }
  if (command == "listen") {
    auto handler = args.find("handler");
    if (handler == args.end() || !handler->is_number_unsigned()) {
      reply.reject("invalid args `handler` for command `listen`: expected a callback id");
      return true;
    }
    PageListener listener;
    // The counter is advanced atomically, so two registrations cannot draw the same id. The page
    // gets this id back and sends it as eventId to unlisten.
    listener.id = app.next_id.fetch_add(1);
    listener.event = *event;
    listener.target = args.contains("target") ? target_from(args["target"]) : EventTarget::any();
    // The owner is taken from the call and not from the arguments, so a page registers listeners
    // under its own label, whatever target it names.
    listener.webview = call.webview_label;
    listener.handler = handler->get<std::uint64_t>();
    {
      // The lock covers just the change to the list and is released before the outbox flush and
      // the program's handler run.
      std::lock_guard lock(app.events_mutex);
      app.page_listeners.push_back(listener);
    }
    // The outbox may be held for pages that are all busy: this page may be idle, so the hold is
    // decided again, or events from other threads would wait for another page's batch.
    app.flush_outbox();
    reply.resolve(listener.id);
    // The program's optional hook comes last, when the listener is already in the list and the
    // page has been sent its id.
    if (app.page_listen_handler) app.page_listen_handler(app.handle(), listener.event);
  } else if (command == "unlisten") {
    auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_unsigned()) {
      reply.reject("invalid args `eventId` for command `unlisten`: expected a listener id");
      return true;
    }
    const auto listener_id = id->get<std::uint64_t>();
    {
      std::lock_guard lock(app.events_mutex);
      // Id, event name and calling webview must all match, so one page cannot remove another's
      // listener by guessing its id. When nothing matches the list stays as it is and the call
      // still resolves, which makes a repeated unlisten harmless.
      std::erase_if(app.page_listeners, [&](const PageListener& l) {
        return l.id == listener_id && l.event == *event && l.webview == call.webview_label;
      });
    }
    reply.resolve(nullptr);
  } else if (command == "emit" || command == "emit_to") {
    // A missing payload is delivered as a default JSON value; emitting without data is not an
    // error.
    const json::Value payload = args.contains("payload") ? args["payload"] : json::Value();
    AppHandle handle = app.handle();
    if (command == "emit_to") {
      const auto target = args.contains("target") ? target_from(args["target"]) : EventTarget::any();
      handle.emit_to(target.kind == EventTarget::Kind::Any ? std::string() : target.label, *event, payload);
    } else {
      handle.emit(*event, payload);
    }
    reply.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

// ---- window and webview ----

WindowRecord* window_for(AppInner& app, const Invocation& call, const json::Value& args) {
  // A call without a string label means the window it came from. The returned pointer refers into
  // app.windows, so it must not be kept past the removal of that entry; null means no window has
  // the label.
  auto label = string_arg(args, "label").value_or(call.window_label);
  auto found = app.windows.find(label);
  return found == app.windows.end() ? nullptr : &found->second;
}

// Callers pass device pixels, already multiplied by the scale factor; position_of follows the same
// rule.
json::Value size_of(int width, int height) {
  return json::Value{{"width", width}, {"height", height}};
}
json::Value position_of(int x, int y) { return json::Value{{"x", x}, {"y", y}}; }

json::Value monitor_json(GdkMonitor* monitor) {
  // Callers may pass the result of a GDK lookup unchecked: no monitor becomes JSON null.
  if (!monitor) return nullptr;
  GdkRectangle geometry;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  // GDK reports geometry in logical pixels, so sizes and positions below are multiplied by this
  // factor. A monitor of 1920 by 1080 at scale 2 is reported as 3840 by 2160.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return json::Value{
      {"name", model ? json::Value(model) : json::Value()},
      {"size", size_of(geometry.width * scale, geometry.height * scale)},
      {"position", position_of(geometry.x * scale, geometry.y * scale)},
      {"workArea", {{"size", size_of(work.width * scale, work.height * scale)},
                    {"position", position_of(work.x * scale, work.y * scale)}}},
      {"scaleFactor", scale},
  };
}

bool handle_window(AppInner& app, Invocation& call, const json::Value& args, const Responder& reply) {
  const auto& command = call.parts.command;
  // Commands answered before the window lookup work even when the label in the arguments, or the
  // caller's own, matches no window.
  if (command == "get_all_windows") {
    json::Value labels = json::Value::array();
    for (const auto& [label, record] : app.windows) labels.push_back(label);
    reply.resolve(labels);
    return true;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (command == "primary_monitor") {
    reply.resolve(display ? monitor_json(gdk_display_get_primary_monitor(display)) : json::Value());
    return true;
  }
  if (command == "available_monitors") {
    json::Value monitors = json::Value::array();
    // Testing display in the loop condition makes a missing display yield an empty array instead
    // of a call on null.
    for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
      monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    reply.resolve(monitors);
    return true;
  }
  if (command == "activity_name" || command == "scene_identifier") {
    reply.resolve(nullptr);  // mobile platforms only
    return true;
  }
  // This list must match the chain of branches below. The function returns true after that chain,
  // so a name listed here without a branch would leave the page waiting for a reply, and a branch
  // whose name is not listed is never reached.
  static const std::vector<std::string_view> known = {
      "title", "inner_size", "outer_size", "inner_position", "outer_position", "scale_factor",
      "is_maximized", "is_minimized", "is_fullscreen", "is_focused", "is_decorated", "is_resizable",
      "is_visible", "is_enabled", "is_closable", "is_maximizable", "is_minimizable", "is_always_on_top",
      "theme", "current_monitor", "cursor_position", "monitor_from_point", "internal_toggle_maximize",
      "set_title"};
  // Checked before the window lookup, so an unknown command is reported as not found even when the
  // label is wrong too.
  if (std::find(known.begin(), known.end(), command) == known.end()) return false;
  WindowRecord* record = window_for(app, call, args);
  if (!record) {
    reply.reject("window not found");
    return true;
  }
  GtkWindow* window = GTK_WINDOW(record->window);
  // Null until the widget is realized. The state then stays zero, and the minimized, fullscreen
  // and always-on-top queries answer false.
  GdkWindow* gdk = gtk_widget_get_window(record->window);
  const int scale = gtk_widget_get_scale_factor(record->window);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (command == "title") {
    const char* title = gtk_window_get_title(window);
    // GTK returns null for a window that never had a title, and the page gets an empty string.
    reply.resolve(title ? title : "");
  } else if (command == "set_title") {
    auto title = string_arg(args, "value");
    if (!title) {
      reply.reject("invalid args `value` for command `set_title`: expected a string");
    } else {
      gtk_window_set_title(window, title->c_str());
      reply.resolve(nullptr);
    }
  } else if (command == "inner_size") {
    GtkAllocation a;
    // The inner size is the web view's own allocation, not the window's. At scale 2 an allocation
    // of 800 by 600 is answered as 1600 by 1200.
    gtk_widget_get_allocation(GTK_WIDGET(record->webview), &a);
    reply.resolve(size_of(a.width * scale, a.height * scale));
  } else if (command == "outer_size") {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    reply.resolve(size_of(w * scale, h * scale));
  } else if (command == "inner_position" || command == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    reply.resolve(position_of(x * scale, y * scale));
  } else if (command == "scale_factor") {
    reply.resolve(static_cast<double>(scale));
  } else if (command == "is_maximized") {
    reply.resolve(gtk_window_is_maximized(window) != 0);
  } else if (command == "is_minimized") {
    reply.resolve((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  } else if (command == "is_fullscreen") {
    reply.resolve((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  } else if (command == "is_focused") {
    reply.resolve(gtk_window_is_active(window) != 0);
  } else if (command == "is_decorated") {
    reply.resolve(gtk_window_get_decorated(window) != 0);
  } else if (command == "is_resizable" || command == "is_maximizable") {
    // GTK has no separate flag for maximizing, so resizability answers both;
    // internal_toggle_maximize tests the same property.
    reply.resolve(gtk_window_get_resizable(window) != 0);
  } else if (command == "is_visible") {
    reply.resolve(gtk_widget_get_visible(record->window) != 0);
  } else if (command == "is_enabled") {
    reply.resolve(gtk_widget_get_sensitive(record->window) != 0);
  } else if (command == "is_closable") {
    reply.resolve(gtk_window_get_deletable(window) != 0);
  } else if (command == "is_minimizable") {
    reply.resolve(true);
  } else if (command == "is_always_on_top") {
    reply.resolve((state & GDK_WINDOW_STATE_ABOVE) != 0);
  } else if (command == "theme") {
    // g_object_get writes a gboolean, which is an int, through this pointer. A C++ bool here would
    // be overrun.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    reply.resolve(dark ? "dark" : "light");
  } else if (command == "current_monitor" || command == "monitor_from_point") {
    // An unrealized window has no GdkWindow to look up, so the answer is null.
    reply.resolve(display && gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : json::Value());
  } else if (command == "cursor_position") {
    // Each lookup may come back empty, and the null is passed along until the position stays at 0,
    // 0.
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    reply.resolve(position_of(x * scale, y * scale));
  } else if (command == "internal_toggle_maximize") {
    // A window that cannot be resized is left alone, yet the call still resolves, so the page sees
    // no error.
    if (gtk_window_get_resizable(window)) {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    }
    reply.resolve(nullptr);
  }
  return true;
}

bool handle_webview(AppInner& app, Invocation& call, const json::Value& args, const Responder& reply) {
  const auto& command = call.parts.command;
  if (command == "get_all_webviews") {
    json::Value views = json::Value::array();
    for (const auto& [label, record] : app.windows) {
      // A window holds one web view and shares its label with it, which is why both fields carry
      // the same value and window_for can serve webview commands.
      views.push_back({{"label", label}, {"windowLabel", label}});
    }
    reply.resolve(views);
    return true;
  }
  // As in handle_window, unknown names leave before the lookup. The last branch below has no test
  // of its own, so a name added here without a branch would open the inspector.
  if (command != "webview_size" && command != "webview_position" && command != "internal_toggle_devtools") {
    return false;
  }
  WindowRecord* record = window_for(app, call, args);
  if (!record) {
    reply.reject("webview not found");
    return true;
  }
  const int scale = gtk_widget_get_scale_factor(record->window);
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(record->webview), &a);
  if (command == "webview_size") {
    reply.resolve(size_of(a.width * scale, a.height * scale));
  } else if (command == "webview_position") {
    // The allocation is relative to the window's content, not to the screen.
    reply.resolve(position_of(a.x * scale, a.y * scale));
  } else {
    // The inspector exists only where developer tools were enabled for the web view.
    WebKitSettings* settings = webkit_web_view_get_settings(record->webview);
    if (webkit_settings_get_enable_developer_extras(settings)) {
      webkit_web_inspector_show(webkit_web_view_get_inspector(record->webview));
    }
    reply.resolve(nullptr);
  }
  return true;
}

// ---- path ----

std::optional<fs::path> base_directory(const AppInner& app, std::string_view name) {
  // The identifier keeps each program's directories apart: with com.example.app, AppLog becomes
  // com.example.app/logs under the user data directory. Paths are only composed here; nothing is
  // created on disk.
  const std::string id = app.context.config.identifier;
  auto user = [](GUserDirectory d) -> std::optional<fs::path> {
    // GLib returns null when the user has no such directory configured, and that ends as "unknown
    // path" in resolve_directory. The string belongs to GLib, so it is copied into the path and
    // never freed.
    const char* dir = g_get_user_special_dir(d);
    if (!dir) return std::nullopt;
    return fs::path(dir);
  };
  if (name == "AppConfig") return fs::path(g_get_user_config_dir()) / id;
  if (name == "AppData" || name == "AppLocalData") return fs::path(g_get_user_data_dir()) / id;
  if (name == "AppCache") return fs::path(g_get_user_cache_dir()) / id;
  if (name == "AppLog") return fs::path(g_get_user_data_dir()) / id / "logs";
  if (name == "Config") return fs::path(g_get_user_config_dir());
  if (name == "Data" || name == "LocalData") return fs::path(g_get_user_data_dir());
  if (name == "Cache") return fs::path(g_get_user_cache_dir());
  if (name == "Home") return fs::path(g_get_home_dir());
  if (name == "Temp") return fs::path(g_get_tmp_dir());
  if (name == "Desktop") return user(G_USER_DIRECTORY_DESKTOP);
  if (name == "Document") return user(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "Download") return user(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "Picture") return user(G_USER_DIRECTORY_PICTURES);
  if (name == "Audio") return user(G_USER_DIRECTORY_MUSIC);
  if (name == "Video") return user(G_USER_DIRECTORY_VIDEOS);
  if (name == "Public") return user(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "Template") return user(G_USER_DIRECTORY_TEMPLATES);
  return std::nullopt;
}

// Lenient by design of its checks: a missing or non-array argument gives an empty list, and
// elements that are not strings are skipped, so ["a", 1, "b"] gives a and b.
std::vector<std::string> string_list(const json::Value& args, const char* name) {
  std::vector<std::string> out;
  auto it = args.find(name);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool handle_path(AppInner& app, Invocation& call, const json::Value& args, const Responder& reply) {
  const auto& command = call.parts.command;
  // Built before the command is known; commands that take no path, such as join, simply leave it
  // empty.
  const fs::path path(string_arg(args, "path").value_or(""));
  if (command == "basename") {
    std::string base = path.filename().string();
    // The suffix is removed exactly as given: a.txt with ".txt" gives a, but with "txt" gives
    // "a.". Since ends_with has matched, the subtraction cannot wrap below zero.
    if (auto ext = string_arg(args, "ext"); ext && base.ends_with(*ext)) base.resize(base.size() - ext->size());
    reply.resolve(base);
  } else if (command == "dirname") {
    reply.resolve(path.parent_path().string());
  } else if (command == "extname") {
    auto ext = path.extension().string();
    // The extension comes with its dot, so a.tar.gz gives gz. An empty one must be passed through,
    // because substr(1) on an empty string throws.
    reply.resolve(ext.empty() ? ext : ext.substr(1));
  } else if (command == "is_absolute") {
    reply.resolve(path.is_absolute());
  } else if (command == "normalize") {
    // Purely textual: a/../b becomes b without touching the disk, and symbolic links are not
    // followed.
    reply.resolve(path.lexically_normal().string());
  } else if (command == "join" || command == "resolve") {
    // The two commands differ just in where they start. With parts a, .. and b, join gives b,
    // while resolve gives b under the current directory. An absolute part discards what came
    // before it.
    fs::path out = command == "resolve" ? fs::current_path() : fs::path();
    for (const auto& part : string_list(args, "paths")) out /= part;
    reply.resolve(out.lexically_normal().string());
  } else if (command == "resolve_directory") {
    // A directory that is missing or not a string ends in the same rejection as an unknown name.
    auto directory = args.contains("directory") && args["directory"].is_string()
                         ? base_directory(app, args["directory"].get<std::string>())
                         : std::nullopt;
    if (!directory) {
      reply.reject("unknown path");
    } else {
      // Appending an empty path would leave a trailing separator, so the directory is then
      // returned as it is.
      reply.resolve((path.empty() ? *directory : *directory / path).string());
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool serves_core_namespace(std::string_view ns) {
  for (auto n : kCoreNamespaces) {
    if (n == ns) return true;
  }
  return false;
}

void handle_core_command(AppInner& app, Invocation& call, const Responder& reply) {
  auto args = call.args();
  // Arguments that could not be read are rejected here, so the handlers below can rely on having a
  // value.
  if (!args) {
    reply.reject(args.error());
    return;
  }
  const auto& ns = call.parts.ns;
  // Stays false for an unknown namespace, for an unknown command, and for window and webview calls
  // while app.gtk is unset. The && stops those before a handler can touch GTK, and all of them
  // share the one rejection at the end.
  bool handled = false;
  if (ns == "app") handled = handle_app(app, call.parts.command, *args, reply);
  else if (ns == "event") handled = handle_event(app, call, *args, reply);
  else if (ns == "window") handled = app.gtk && handle_window(app, call, *args, reply);
  else if (ns == "webview") handled = app.gtk && handle_webview(app, call, *args, reply);
  else if (ns == "path") handled = handle_path(app, call, *args, reply);
  else if (ns == "resources" && call.parts.command == "close") {
    reply.resolve(nullptr);  // the shell hands out no resources to close
    handled = true;
  }
  // image, menu and tray have no native counterpart in this shell.
  if (!handled) reply.reject("Command " + call.name + " not found");
}

}  // namespace zelk::webshell::detail
