#include "support/window_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

extern char** environ;

namespace zelk::desktop::window::testing {
namespace {

using namespace std::chrono_literals;

// Sleeps between checks and runs no main loop, so it suits conditions outside this process;
// spin_until() is for those that need GLib events. The condition is checked once even with a zero
// timeout.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The first call fixes the connection for the whole process, so DBUS_SESSION_BUS_ADDRESS must be
// set before it.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// The call takes over `args` when it is a floating GVariant, as g_variant_new returns. The reply's
// content is ignored: true means the method returned without an error.
bool mock_call(const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(session_bus(), "org.freedesktop.portal.Desktop",
                                                "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock",
                                                method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "portal stand-in %s: %s\n", method, error ? error->message : "?");
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::string run_and_read(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

}  // namespace

// A failed pipe or fork gives an empty Child, on which stop() does nothing and read_report() gives
// nothing. A failed exec is not seen here: the child exits with 127, which shows up later as end
// of file or as running() turning false.
Child Child::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   std::optional<int> report_fd) {
  // Everything the child needs is built here: between fork and exec only async-signal-safe calls
  // are made, since other threads (GDBus's worker) may hold the allocator's locks.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splitting at the first '=' keeps later ones in the value: "A=b=c" gives A with "b=c".
    auto eq = entry.find('=');
    if (eq != std::string_view::npos) merged[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into the strings' own buffers, so they are taken only after `env_strings`
  // is complete; growing the vector later could move short strings.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings(argv);
  std::vector<char*> args;
  for (auto& a : arg_strings) args.push_back(a.data());
  args.push_back(nullptr);
  const bool quiet = std::getenv("ZELK_TEST_CHILD_OUTPUT") == nullptr;

  int pipe_fds[2] = {-1, -1};
  // Close-on-exec keeps both ends out of other children. A stray copy of the write end would hold
  // back end of file for the reader.
  if (report_fd && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    if (report_fd) {
      // When the pipe end already has the wanted number, dup2 would do nothing and leave
      // close-on-exec set, so the flag is cleared by hand.
      if (pipe_fds[1] == *report_fd) ::fcntl(pipe_fds[1], F_SETFD, 0);
      else ::dup2(pipe_fds[1], *report_fd);  // dup2 clears close-on-exec on the copy
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    if (quiet) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // The parent must drop its write end, or read_report() would never see end of file after the
  // child exits.
  if (report_fd) ::close(pipe_fds[1]);
  Child child;
  if (pid < 0) {
    if (report_fd) ::close(pipe_fds[0]);
    return child;
  }
  child.pid_ = pid;
  if (report_fd) child.report_ = pipe_fds[0];
  return child;
}

// The source is emptied so that its destructor does not stop the process now owned here.
Child::Child(Child&& other) noexcept : pid_(other.pid_), report_(other.report_) {
  other.pid_ = -1;
  other.report_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended before its pid is overwritten; otherwise nothing would reap
    // it.
    stop();
    pid_ = other.pid_;
    report_ = other.report_;
    other.pid_ = -1;
    other.report_ = -1;
  }
  return *this;
}

Child::~Child() { stop(); }

// Reads byte by byte so that nothing past the line feed is consumed. The timeout covers the whole
// line, not each byte, and a line cut short by time-out or end of file is dropped.
std::optional<std::string> Child::read_report(std::chrono::milliseconds timeout) {
  if (report_ < 0) return std::nullopt;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{report_, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, where the remaining time decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = ::read(report_, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // This check also reaps an ended child. The pid is then cleared, since the system may give that
  // number to another process.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::stop() {
  if (report_ >= 0) {
    ::close(report_);
    report_ = -1;
  }
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // running() reaps the child and clears `pid_` during the wait, so SIGKILL is sent only to a
  // child that outlasted the three seconds.
  const bool ended = wait_until([&] { return !running(); }, 3s);
  if (!ended && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::optional<Screen> start_screen(int width, int height) {
  const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
  Screen screen;
  // With -displayfd, Xvfb picks a free display itself and writes its number once it is ready: "7"
  // becomes ":7". Returning early destroys `screen` and so stops the server.
  screen.server = Child::spawn({"Xvfb", "-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp", "-noreset",
                                "-ac"},
                               {}, 3);
  auto number = screen.server.read_report(10s);
  if (!number || number->empty()) return std::nullopt;
  screen.display = ":" + *number;
  return screen;
}

// The outcome and both processes are kept in statics, so the work is done once and the screen and
// bus last until the program exits.
bool ensure_gtk_session(std::string* why) {
  static std::optional<bool> ready;
  static std::string reason;
  static std::optional<Screen> screen;
  static Child bus;
  if (!ready) {
    // Set before any step is tried, so each failing path below leaves a lasting false.
    ready = false;
    screen = start_screen(1024, 768);
    if (!screen) {
      reason = "Xvfb did not start";
    } else {
      // --nofork keeps the daemon in the process that Child tracks; a forked daemon would escape
      // stop().
      bus = Child::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {}, 3);
      auto address = bus.read_report(10s);
      if (!address || address->empty()) {
        reason = "dbus-daemon did not start";
      } else {
        ::setenv("DISPLAY", screen->display.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        if (!std::getenv("XDG_RUNTIME_DIR")) {
          const auto runtime = std::filesystem::path(ZELK_TEST_BUILD_DIR) / "test-scratch" /
                               ("runtime-" + std::to_string(::getpid()));
          std::filesystem::create_directories(runtime);
          ::chmod(runtime.c_str(), 0700);
          ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        }
        // GTK reads DISPLAY and GDK_BACKEND here, so the variables come first. The _check form
        // returns false where gtk_init would end the program.
        if (gtk_init_check(nullptr, nullptr)) {
          ready = true;
        } else {
          reason = "GTK could not open " + screen->display;
        }
      }
    }
  }
  if (why) *why = reason;
  return *ready;
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Asks once more, because the last events handled may have fulfilled the condition just as
    // time ran out.
    if (std::chrono::steady_clock::now() > deadline) return done();
    // The iteration does not block, so the deadline is still noticed when no event arrives; the
    // sleep is taken only when nothing was dispatched.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

void spin_for(std::chrono::milliseconds duration) {
  spin_until([] { return false; }, duration);
}

bool name_has_owner(const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool PortalStandIn::start(unsigned color_scheme, unsigned layers) {
  stop();
  const std::string script = std::string(ZELK_TEST_SOURCE_DIR) + "/testing/portal/portal_settings.py";
  const std::string parameters =
      "{\"color-scheme\": " + std::to_string(color_scheme) + ", \"layers\": " + std::to_string(layers) + "}";
  process_ = Child::spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", script, "-p", parameters});
  return wait_until([] { return name_has_owner("org.freedesktop.portal.Desktop"); }, 15s);
}

void PortalStandIn::stop() {
  if (!process_.running()) return;
  process_.stop();
  // Ending the process and the bus dropping its name are separate events; waiting for the second
  // lets a following start() trust what it sees.
  wait_until([] { return !name_has_owner("org.freedesktop.portal.Desktop"); }, 5s);
}

bool PortalStandIn::set_color_scheme(unsigned value, unsigned layers, bool announce) {
  return mock_call("SetColorScheme", g_variant_new("(uub)", value, layers, announce ? TRUE : FALSE));
}

bool PortalStandIn::set_read_error(const std::string& name) {
  return mock_call("SetReadError", g_variant_new("(s)", name.c_str()));
}

bool PortalStandIn::set_read_delay(unsigned milliseconds) {
  return mock_call("SetReadDelay", g_variant_new("(u)", milliseconds));
}

bool PortalStandIn::emit_signal(const std::string& interface, const std::string& name, const std::string& signature,
                                const std::string& args_text) {
  GError* error = nullptr;
  // The text must be an array of variants, for example "[<'x'>, <uint32 1>]". The "@av" below
  // inserts the parsed value as it is.
  GVariant* args = g_variant_parse(G_VARIANT_TYPE("av"), args_text.c_str(), nullptr, nullptr, &error);
  if (args == nullptr) {
    std::fprintf(stderr, "bad signal arguments %s: %s\n", args_text.c_str(), error->message);
    g_clear_error(&error);
    return false;
  }
  return mock_call("EmitSignal",
                   g_variant_new("(sss@av)", interface.c_str(), name.c_str(), signature.c_str(), args));
}

std::optional<Child> start_window_manager(const std::string& display) {
  Child wm = Child::spawn({"openbox", "--sm-disable"}, {{"DISPLAY", display}});
  const std::string query = "xprop -display " + display + " -root _NET_SUPPORTING_WM_CHECK _NET_WORKAREA 2>/dev/null";
  const bool up = wait_until(
      [&] {
        // Both properties are required: "window id" shows the manager's check window, and
        // "(CARDINAL)" appears only when the work area has a value. On time-out, `wm` is destroyed
        // and openbox stopped.
        const auto out = run_and_read(query);
        return out.find("window id") != std::string::npos && out.find("_NET_WORKAREA(CARDINAL)") != std::string::npos;
      },
      10s);
  if (!up) return std::nullopt;
  return wm;
}

}  // namespace zelk::desktop::window::testing
