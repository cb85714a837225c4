// The window shell: a generic layer over GTK 3 and WebKitGTK that knows nothing of the program it
// hosts. It owns the windows and their web views, the URI scheme that serves the embedded files
// under their content-security policy, the command channel from the pages (invoke key, access
// control, asynchronous replies), events to the pages and between native listeners, managed
// states, the run events of the main loop (exit requested and held, exit, restart by
// re-executing the program), posting work to the main thread, and the plugins.
//
// Threads: the loop, the windows, every GTK and WebKit call and the run-event handler live on
// the main thread. An `AppHandle` may be copied to and used from any thread: emitting, states,
// posting, exit and restart carry themselves to the main thread. It must not be used to call GTK
// from elsewhere; `run_on_main_thread` is the one way there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/common/json.hpp"
#include "zelk/common/random.hpp"
#include "zelk/webshell/context.hpp"
#include "zelk/webshell/ipc.hpp"
#include "zelk/webshell/runtime.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace zelk::webshell {

class AppHandle;
namespace detail {
struct AppInner;
AppInner& inner(const AppHandle& app);
}  // namespace detail

// The code of an exit request that is the shell's restart; such a request cannot be held.
inline constexpr int RESTART_EXIT_CODE = 2147483647;

// The shell's own version, answered by its version query in the `app` namespace.
inline constexpr std::string_view WEBSHELL_VERSION = "1.0.0";

// Who an event is for: every listener, or the listeners of one window or web view label.
struct EventTarget {
  enum class Kind { Any, Label };
  Kind kind = Kind::Any;
  std::string label;
  static EventTarget any() { return {}; }
  static EventTarget to(std::string label) { return {Kind::Label, std::move(label)}; }
};

struct Event {
  std::string name;
  std::uint64_t id = 0;  // the listener's id
  common::json::Value payload;
};

using ListenerId = std::uint64_t;

// Event names: letters, digits and "-", "/", ":", "_", not empty.
bool is_valid_event_name(std::string_view name);

namespace run_event {
struct Ready {};
struct ExitRequested {
  // Absent when the request comes from the last window closing or from the session ending.
  std::optional<int> code;
  // Keeps the loop running; ignored for a restart, which cannot be held.
  void prevent_exit() const;
  bool* prevented = nullptr;
};
struct Exit {};
}  // namespace run_event
using RunEvent = std::variant<run_event::Ready, run_event::ExitRequested, run_event::Exit>;

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, ScaleFactorChanged, Resized };
  std::string label;
  Kind kind = Kind::CloseRequested;
  bool focused = false;
  double scale_factor = 1.0;
  int width = 0;
  int height = 0;
};

class AppHandle;

// One window and its web view, by label. Methods with results need the main thread.
class WebviewWindow {
 public:
  const std::string& label() const noexcept { return label_; }
  // Main thread only; null when the window is gone.
  GtkWindow* gtk_window() const;
  WebKitWebView* webview() const;
  // The configured minimum size in logical pixels, when the window has one.
  std::optional<std::pair<int, int>> min_size() const;
  // Main thread: the result of the request. Elsewhere: carried to the main thread; the result
  // then only says whether it could be posted.
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> set_focus() const;
  // Runs `fn` with the platform web view on the main thread.
  std::expected<void, std::string> with_webview(std::function<void(WebKitWebView*)> fn) const;

 private:
  friend class AppHandle;
  WebviewWindow(std::shared_ptr<detail::AppInner> inner, std::string label)
      : inner_(std::move(inner)), label_(std::move(label)) {}
  std::expected<void, std::string> on_main(std::function<std::expected<void, std::string>()> fn) const;
  // `op` on the window on the main thread; fails when the window is gone.
  std::expected<void, std::string> with_gtk_window(void (*op)(GtkWindow*)) const;
  std::shared_ptr<detail::AppInner> inner_;
  std::string label_;
};

class AppHandle {
 public:
  const Context& context() const;
  const ShellConfig& config() const { return context().config; }
  const PackageInfo& package_info() const { return context().package_info; }

  // Managed states, one per type. `manage` is false when that type is already managed (the
  // first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }
  // Ends the program with a message naming the type when it is not managed.
  template <class T>
  T& state() const {
    auto found = try_state<T>();
    if (!found) missing_state(typeid(T).name());
    return *found;
  }

  // Events to every page listener and native listener of `event` (or of that label's listeners
  // and the catch-all ones). Native listeners run on the emitting thread; pages hear it from the
  // main thread.
  void emit(std::string_view event, const common::json::Value& payload) const;
  void emit_to(std::string_view label, std::string_view event,
               const common::json::Value& payload) const;
  // The same with the payload as a serialised JSON text, which pages receive unchanged (its keys
  // in their written order; a loose value's keys are sorted). False, and nothing is emitted, when
  // the text is not one JSON value.
  bool emit_json_text(std::string_view event, std::string_view payload_text) const;
  bool emit_json_text_to(std::string_view label, std::string_view event, std::string_view payload_text) const;
  // For a payload the program wrote itself with the common JSON writer, so one JSON value
  // already: pages receive the text as it is, and `payload` builds the value only when a native
  // listener hears the event (an event stream's frames are written once and never read back).
  void emit_written(std::string_view event, std::string payload_text,
                    const std::function<common::json::Value()>& payload) const;
  // Runs `fn`; what it emits from this thread goes to the main thread in one hand-over when it
  // returns, not with the first event while the rest are still being emitted (which would leave
  // them for the page's next batch). For a run of events emitted back to back.
  void emit_together(const std::function<void()>& fn) const;
  ListenerId listen(std::string event, std::function<void(const Event&)> handler) const;
  void unlisten(ListenerId id) const;

  // Queues `fn` for the main loop; false when the shell is no longer running.
  bool run_on_main_thread(std::function<void()> fn) const;
  bool on_main_thread() const;

  // Asks the loop to exit with `code`: an exit-requested run event first, which the program may
  // hold. Safe from any thread.
  void exit(int code) const;
  // Exits and starts the program again by re-executing it; cannot be held.
  void restart() const;

  AsyncRuntime& runtime() const;

  std::optional<WebviewWindow> get_webview_window(std::string_view label) const;
  // The user-content managers of the shell's web views, one per window (none when the
  // configuration has no windows). Scripts and message handlers added to each before the loop
  // runs reach every page of its window. Main thread only.
  std::vector<WebKitUserContentManager*> user_content_managers() const;

 private:
  friend class App;
  friend struct detail::AppInner;
  friend detail::AppInner& detail::inner(const AppHandle& app);
  explicit AppHandle(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}
  bool manage_erased(std::type_index type, std::shared_ptr<void> state) const;
  // Native listeners get `payload`, or when it is null what `make_payload` builds (only if one
  // listens).
  void deliver(std::string_view label, std::string_view event, const common::json::Value* payload,
               const std::function<common::json::Value()>& make_payload,
               std::string payload_text) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  [[noreturn]] static void missing_state(const char* type_name);
  std::shared_ptr<detail::AppInner> inner_;
};

// A namespace of "plugin:<name>|<command>" commands, with an optional script for every page.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Started during the build, in registration order; an error fails the build.
  virtual std::expected<void, std::string> start(const AppHandle& app) { return {}; }
  // Added to every page at document start, after the shell's own channel script.
  virtual std::string init_script() const { return {}; }
  // One admitted command of this namespace. False when the plugin has no such command.
  virtual bool handle(const AppHandle& app, Invocation& call, const Responder& reply) = 0;
};

// The program's own commands (plain names). False when the name is not one of them.
using CommandHandler = std::function<bool(const AppHandle&, Invocation&, const Responder&)>;
using SetupHandler = std::function<std::expected<void, std::string>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using WindowEventHandler = std::function<void(const AppHandle&, const WindowEvent&)>;
// Told the event name each time a page starts listening, on the main thread, after the listener
// is in place: a state announced only when it changes can be told again to a page that came later.
using PageListenHandler = std::function<void(const AppHandle&, const std::string& event)>;

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();

  AppHandle handle() const;

  // Runs the main loop on the calling thread, which must be the one that built the shell:
  // creates the configured windows, calls the set-up handler, then hands every run event to
  // `handler` until the loop ends, and returns the exit code. A failed set-up writes
  // "Failed to setup app: <error>" to standard error and returns 1 without any run event. A
  // restart re-executes the program after the exit event instead of returning.
  int run(RunEventHandler handler);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<detail::AppInner> inner);
  std::shared_ptr<detail::AppInner> inner_;
};

class Builder {
 public:
  // Makes this run's invoke key (16 random bytes written in Z85). Fails when the random source
  // cannot give them.
  static std::expected<Builder, std::string> create(
      common::RandomSource& random = common::system_random());
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  Builder& plugin(std::shared_ptr<Plugin> plugin);
  Builder& invoke_handler(CommandHandler handler);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
    return *this;
  }
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_page_listen(PageListenHandler handler);
  Builder& setup(SetupHandler handler);
  // Lets a WebDriver session drive the windows (WebKit's automation). Off unless asked for.
  Builder& allow_automation(bool allowed);
  // Replaces re-executing the program at a restart (tests).
  Builder& relaunch_with(std::function<void()> relaunch);

  // Initialises GTK when the context has windows, registers the schemes and starts the plugins
  // in order. Fails with the reason, e.g. "plugin fs failed to start: …".
  std::expected<App, std::string> build(Context context);

 private:
  Builder();
  void manage_erased(std::type_index type, std::shared_ptr<void> state);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace zelk::webshell
