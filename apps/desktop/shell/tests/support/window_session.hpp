// A desktop session for the window tests, started by the tests themselves: child processes that
// die with the test, an Xvfb screen per size, a private session bus, GTK on a first screen, the
// portal stand-in on that bus, and a window manager that publishes a work area.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct _GdkDisplay GdkDisplay;

namespace zelk::desktop::window::testing {

// A child process that is killed when this object goes, and also when the test process dies.
class Child {
 public:
  Child() = default;
  // `env` entries are added to (or replace) the test's environment. When `report_fd` is given,
  // the child gets the write end of a pipe as that descriptor number, and `read_report` reads
  // one line from it.
  static Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     std::optional<int> report_fd = std::nullopt);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // One line the child wrote to its report descriptor, without the line feed; nothing on time-out
  // or end of file.
  std::optional<std::string> read_report(std::chrono::milliseconds timeout);
  bool running();
  // SIGTERM, then SIGKILL after a grace period; waits for it.
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

// Xvfb with one screen of the given size; `display` is ":N".
struct Screen {
  Child server;
  std::string display;
};
std::optional<Screen> start_screen(int width, int height);

// The process-wide session: a 1024x768 screen as DISPLAY, a private session bus as
// DBUS_SESSION_BUS_ADDRESS and GTK initialised on them. False (with the reason in `why`) when it
// cannot be had; every later call gives the same answer.
bool ensure_gtk_session(std::string* why = nullptr);

// Runs the default main context until `done` holds or the time is up; gives `done()`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Runs the default main context for a while, handling whatever arrives.
void spin_for(std::chrono::milliseconds duration);

// The portal stand-in (python3-dbusmock with testing/portal/portal_settings.py) on the session
// bus; start() returns once its name is owned.
class PortalStandIn {
 public:
  bool start(unsigned color_scheme, unsigned layers = 2);
  void stop();
  // Calls one of the stand-in's steering methods on the mock interface.
  bool set_color_scheme(unsigned value, unsigned layers, bool announce);
  bool set_read_error(const std::string& name);
  bool set_read_delay(unsigned milliseconds);
  // Emits any signal through dbusmock's EmitSignal (signature and args as GVariant text).
  bool emit_signal(const std::string& interface, const std::string& name, const std::string& signature,
                   const std::string& args_text);
  ~PortalStandIn() { stop(); }

 private:
  Child process_;
};

// True when the session bus has an owner for `name`.
bool name_has_owner(const std::string& name);

// openbox on `display`; returns once it has taken over the screen (_NET_SUPPORTING_WM_CHECK set).
std::optional<Child> start_window_manager(const std::string& display);

}  // namespace zelk::desktop::window::testing
