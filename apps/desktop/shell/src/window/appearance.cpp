/*
 * Keeps GTK's prefer-dark setting in line with the user's preference, the desktop portal's color
 * scheme and the GTK theme name. install_appearance_watcher builds the state in a thread-local
 * slot, reads the portal once and connects the signal handlers. The handlers refresh the stored
 * portal scheme where it is concerned and queue an idle run of apply_appearance, which lets
 * decide_dark choose and writes the setting if it differs. Without a state on the calling thread,
 * applying and scheduling do nothing and the snapshot is empty.
 */
#include "window/appearance.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <string>

namespace zelk::desktop::window {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
// The portal read is synchronous, so this bounds how long an unresponsive portal can hold up the
// calling thread.
constexpr gint kPortalTimeoutMs = 1000;

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

// `settings` is set in every stored state, while `portal` may be null. `apply_scheduled` is raised
// when an idle run is queued and lowered by the next apply, whichever caller makes it.
struct AppearanceState {
  std::unique_ptr<GtkSettings, ObjectUnref> settings;
  std::unique_ptr<GDBusProxy, ObjectUnref> portal;
  PortalScheme portal_scheme = PortalScheme::Unknown;
  Theme preference = Theme::System;
  bool apply_scheduled = false;
  std::uint64_t apply_runs = 0;
};

// The main thread's slot. Other threads have their own, always empty, so nothing done from a
// wrong thread can reach the main thread's state.
thread_local std::unique_ptr<AppearanceState> slot;

void on_settings_notify(GObject*, GParamSpec*, gpointer) { schedule_apply_appearance(); }

void on_portal_signal(GDBusProxy*, const gchar*, const gchar* signal_name, GVariant* parameters, gpointer) {
  if (signal_name == nullptr || std::strcmp(signal_name, "SettingChanged") != 0) return;
  // The signal's arguments are namespace, key and value. Their shape is checked first because
  // GLib's accessors require the right type.
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) ||
      g_variant_n_children(parameters) < 3)
    return;
  // Each child comes with its own reference, so all three are released at the end whether or not
  // the signal concerned the color scheme.
  GVariant* ns = g_variant_get_child_value(parameters, 0);
  GVariant* key = g_variant_get_child_value(parameters, 1);
  GVariant* value = g_variant_get_child_value(parameters, 2);
  const bool well_formed = g_variant_is_of_type(ns, G_VARIANT_TYPE_STRING) &&
                           g_variant_is_of_type(key, G_VARIANT_TYPE_STRING) &&
                           g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT);
  // The portal sends this signal for other settings too. `well_formed` is tested first, so the
  // string reads are skipped for values that are not strings.
  const bool ours = well_formed && std::strcmp(g_variant_get_string(ns, nullptr), kAppearanceNamespace) == 0 &&
                    std::strcmp(g_variant_get_string(key, nullptr), kColorSchemeKey) == 0;
  if (ours) {
    if (slot) slot->portal_scheme = portal_scheme_from_value(value);
    schedule_apply_appearance();
  }
  g_variant_unref(ns);
  g_variant_unref(key);
  g_variant_unref(value);
}

// Runs when the portal service appears, changes or goes away. Once it has gone there is no owner,
// the read gives Unknown, and the decision falls back to the theme name.
void on_portal_owner(GObject* proxy, GParamSpec*, gpointer) {
  const PortalScheme scheme = appearance_read_portal(G_DBUS_PROXY(proxy));
  if (slot) slot->portal_scheme = scheme;
  schedule_apply_appearance();
}

gboolean run_scheduled_apply(gpointer) {
  apply_appearance();
  // Removes the idle source after one run; the next schedule call adds a new one.
  return G_SOURCE_REMOVE;
}

}  // namespace

PortalScheme portal_scheme_from_value(GVariant* value) {
  if (value == nullptr) return PortalScheme::Unknown;
  // The loop below releases each layer it leaves, so it needs a reference of its own; the caller's
  // stays untouched.
  g_variant_ref(value);
  // The value can arrive in several variant layers. A uint32 1 inside two of them takes two turns
  // and gives Dark; a value of another type gives Unknown.
  while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  PortalScheme scheme = PortalScheme::Unknown;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    switch (g_variant_get_uint32(value)) {
      case 1: scheme = PortalScheme::Dark; break;
      case 2: scheme = PortalScheme::Light; break;
      default: break;
    }
  }
  g_variant_unref(value);
  return scheme;
}

// An explicit preference wins, then a known portal scheme, then the theme name. With System and
// Unknown, "Adwaita-dark" gives true, while a null name gives false.
bool decide_dark(Theme preference, PortalScheme scheme, const char* gtk_theme_name) {
  switch (preference) {
    case Theme::Dark: return true;
    case Theme::Light: return false;
    case Theme::System: break;
  }
  if (scheme == PortalScheme::Dark) return true;
  if (scheme == PortalScheme::Light) return false;
  if (gtk_theme_name == nullptr) return false;
  std::string name(gtk_theme_name);
  // Lowercases ASCII letters only, which keeps the match independent of the locale.
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name.find("dark") != std::string::npos;
}

PortalScheme appearance_read_portal(GDBusProxy* portal) {
  // Without an owner there is no service to ask, so the call and its possible wait are skipped.
  gchar* owner = g_dbus_proxy_get_name_owner(portal);
  if (owner == nullptr) return PortalScheme::Unknown;
  g_free(owner);
  GError* error = nullptr;
  // The call takes over the floating reference of the new argument tuple, so it is not released
  // here; the reply is owned and must be.
  GVariant* reply = g_dbus_proxy_call_sync(portal, "Read", g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey),
                                           G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return PortalScheme::Unknown;
  }
  PortalScheme scheme = PortalScheme::Unknown;
  if (g_variant_is_container(reply) && g_variant_n_children(reply) >= 1) {
    GVariant* first = g_variant_get_child_value(reply, 0);
    scheme = portal_scheme_from_value(first);
    g_variant_unref(first);
  }
  g_variant_unref(reply);
  return scheme;
}

void install_appearance_watcher(Theme preference) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  // gtk_settings_get_default lends its object, so a reference is taken for the unique_ptr to give
  // back.
  g_object_ref(settings);
  std::unique_ptr<GtkSettings, ObjectUnref> settings_ref(settings);

  GError* error = nullptr;
  // Yields null on failure, for example without a session bus; the watcher then works from the
  // preference and theme name. The flags keep the proxy from starting the portal service or
  // loading its properties.
  GDBusProxy* portal = g_dbus_proxy_new_for_bus_sync(
      G_BUS_TYPE_SESSION,
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
      nullptr, kPortalName, kPortalPath, kPortalInterface, nullptr, &error);
  g_clear_error(&error);
  std::unique_ptr<GDBusProxy, ObjectUnref> portal_ref(portal);

  PortalScheme scheme = PortalScheme::Unknown;
  if (portal != nullptr) scheme = appearance_read_portal(portal);
  // The handlers get no user data and find the state through `slot`, so they stay harmless while
  // it is empty.
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_settings_notify), nullptr);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_settings_notify), nullptr);
  if (portal != nullptr) {
    g_signal_connect(portal, "g-signal", G_CALLBACK(on_portal_signal), nullptr);
    g_signal_connect(portal, "notify::g-name-owner", G_CALLBACK(on_portal_owner), nullptr);
  }

  // The earlier state's handles go before the new ones are stored.
  slot.reset();
  auto state = std::make_unique<AppearanceState>();
  state->settings = std::move(settings_ref);
  state->portal = std::move(portal_ref);
  state->portal_scheme = scheme;
  state->preference = preference;
  state->apply_scheduled = false;
  slot = std::move(state);

  apply_appearance();
}

void apply_appearance() {
  if (!slot) return;
  AppearanceState& state = *slot;
  // Lowered before the write below, so that the notification the write causes can queue its
  // follow-up run.
  state.apply_scheduled = false;
  ++state.apply_runs;

  gchar* theme_name = nullptr;
  g_object_get(state.settings.get(), "gtk-theme-name", &theme_name, nullptr);
  const bool dark = decide_dark(state.preference, state.portal_scheme, theme_name);
  // g_object_get hands out a copy of the string, which has to be freed here; g_free accepts null.
  g_free(theme_name);

  gboolean current = FALSE;
  g_object_get(state.settings.get(), "gtk-application-prefer-dark-theme", &current, nullptr);
  // Writing only a change keeps the notification it causes to one extra run that writes nothing.
  if (static_cast<bool>(current) != dark)
    g_object_set(state.settings.get(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

void schedule_apply_appearance() {
  if (!slot) return;
  // Several signals arriving before the main loop is idle are merged: five theme changes in a row
  // lead to one run.
  if (slot->apply_scheduled) return;
  slot->apply_scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_scheduled_apply, nullptr, nullptr);
}

// Applies at once instead of queueing. An idle run already queued still fires later and writes
// only if the decision has changed by then.
void set_theme_preference(Theme preference) {
  if (slot) slot->preference = preference;
  apply_appearance();
}

// The third value says that a portal proxy exists, not that the service behind it is running.
std::optional<AppearanceSnapshot> appearance_snapshot() {
  if (!slot) return std::nullopt;
  return AppearanceSnapshot{slot->preference, slot->portal_scheme, slot->portal != nullptr, slot->apply_scheduled,
                            slot->apply_runs};
}

}  // namespace zelk::desktop::window
