// The program's light or dark appearance. The user's theme preference decides it; under "system"
// the desktop does, first through the colour scheme the desktop portal publishes on the session
// bus, then through the name of the GTK theme. The decision is written in one place only, GTK's
// "gtk-application-prefer-dark-theme" setting, with which GTK picks the dark or light variant of
// its theme for every window, menu and dialog of the program. The web UI paints its own page and
// is not touched here.
//
// This module owns the appearance state of the main thread (a slot that only the main thread
// ever sees), the watchers that re-decide when the desktop changes, and the coalescing of their
// bursts into one deferred run. Everything here except `decide_dark` and
// `portal_scheme_from_value` must be called on the GTK main thread, after GTK is initialised.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>

#include "settings/app_settings.hpp"

namespace zelk::desktop::window {

using settings::Theme;

enum class PortalScheme { Unknown, Dark, Light };

// Unwraps any number of variant layers, then maps the u32 1 to dark, 2 to light and anything else
// (0 is "no preference"; another type; a null value) to unknown.
PortalScheme portal_scheme_from_value(GVariant* value);

// The decision rule: dark or light by the preference; under "system" by the portal's scheme, and
// when that is unknown by the GTK theme name (dark exactly when it contains "dark" in any ASCII
// case; an unset name is light).
bool decide_dark(Theme preference, PortalScheme scheme, const char* gtk_theme_name);

// Creates the appearance state for the main thread: takes the default GTK settings object (when
// GTK has none, does nothing at all), opens the portal's settings proxy on the session bus (goes
// on without it when that fails), reads the colour scheme once, connects the watchers and applies
// the appearance. A second call replaces the state and releases the first one's handles.
void install_appearance_watcher(Theme preference);

// The synchronous read of the portal's colour scheme (1000 ms at most); unknown when the portal's
// name has no owner (no call is made then) or the call fails.
PortalScheme appearance_read_portal(GDBusProxy* portal);

// Decides and writes the GTK setting when it differs from the decision. Nothing without a state.
void apply_appearance();

// Queues one deferred apply_appearance on the default main context unless one is queued already.
void schedule_apply_appearance();

// Records the preference (the settings command's theme) and applies at once.
void set_theme_preference(Theme preference);

// What the main thread's appearance state holds; nothing before installation. For diagnostics
// and tests.
struct AppearanceSnapshot {
  Theme preference;
  PortalScheme portal_scheme;
  bool has_portal;
  bool apply_scheduled;
  std::uint64_t apply_runs;  // runs of apply_appearance that found the state, since installation
};
std::optional<AppearanceSnapshot> appearance_snapshot();

}  // namespace zelk::desktop::window
