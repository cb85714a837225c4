/*
 * Builds and runs the desktop shell: its GTK windows with their web views, the main loop, and the
 * passing of events from the program to its pages. Builder::build moves the collected parts into
 * one shared AppInner, prepares WebKit and starts the plugins; App::run then creates the windows,
 * runs set-up and the loop, and ends with the exit event and a possible restart. An emitted event
 * calls the native listeners on the emitting thread, then waits in the outbox until the main
 * thread writes it into a batch for each listening window. The window map and the widgets are used
 * on the main thread, while the outbox, the listener lists and the managed states have mutexes
 * because other threads reach them too.
 */
#include <glib-unix.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "internal.hpp"
#include "zelk/webshell/navigation.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/log.hpp"

namespace zelk::webshell {

namespace json = common::json;
using detail::AppInner;
using detail::WindowRecord;

namespace detail {

AppInner& inner(const AppHandle& app) { return *app.inner_; }

// Runs `fn` once on the main loop. False means the shell takes no more work and `fn` was dropped
// unrun; true means only that it was queued, not that it has run.
bool post_to_main(AppInner& app, std::function<void()> fn) {
  if (!app.accepting_posts.load()) return false;
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // An idle source starts at a lower priority and would wait behind ordinary events; at the
  // default priority posted work takes its turn with them.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // Attached to the default main context, which keeps its own reference. The boxed function is
  // deleted by the destroy notify, so it is freed even when the source is removed without having
  // run.
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

WindowRecord* AppInner::window_by_webview(WebKitWebView* view) {
  for (auto& [label, record] : windows) {
    if (record.webview == view) return &record;
  }
  return nullptr;
}

void AppInner::request_exit(std::optional<int> code) {
  // Once an exit is under way further requests do nothing, so the first exit code stands.
  if (exiting) return;
  const bool restart = code == RESTART_EXIT_CODE;
  bool prevented = false;
  if (run_handler) {
    RunEvent event = run_event::ExitRequested{code, &prevented};
    run_handler(handle(), event);
  }
  // The handler can hold back an ordinary exit but not a restart. A held exit leaves `exiting`
  // false, so a later request asks the handler again.
  if (prevented && !restart) return;
  // Set before the windows are destroyed: on_window_destroy asks for an exit when the last window
  // goes, unless it sees this flag.
  exiting = true;
  restarting = restart;
  exit_code = code.value_or(0);
  // Closing the windows now makes the exit visible at once, while the exit event may still
  // take time (a daemon to stop).
  std::vector<GtkWidget*> open;
  // The widgets are collected first because destroying a window makes on_window_destroy erase its
  // record, which would invalidate an iterator over the map.
  for (auto& [label, record] : windows) open.push_back(record.window);
  for (auto* window : open) gtk_widget_destroy(window);
  if (loop) g_main_loop_quit(loop);
}

namespace {

// Events reach a page as batches handed to one function whose text never changes, so the page
// compiles it once and keeps nothing per event: a script text of its own for every event would
// leave its compiled code behind in the web process, about a kilobyte each, for good. A batch is
// cut at about kBatchBytes, and at most kBatchesInFlight wait in the page at a time: whatever
// gathers while the page works goes into the next batch, so a flood crosses in few, large
// hand-overs and a quiet stream in one per event, at once.
constexpr std::size_t kBatchBytes = 256 * 1024;
// With two in flight the page has the next batch at hand when it finishes one, while anything more
// stays on this side and can still grow.
constexpr unsigned kBatchesInFlight = 2;
constexpr std::string_view kDeliverBody = "window.__WEBSHELL__&&window.__WEBSHELL__.deliver(batch);";

// Travels with one asynchronous call and is deleted by batch_done. It names the window by label
// and holds the shell weakly, since both may be gone when the page answers.
struct BatchCall {
  std::weak_ptr<AppInner> app;
  std::string label;
};

void batch_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BatchCall> call(static_cast<BatchCall*>(data));
  auto* view = WEBKIT_WEB_VIEW(source);
  GError* error = nullptr;
  // The script's result is of no use, but the finish function hands over a reference to it that
  // has to be released.
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, &error)) g_object_unref(value);
  if (error) {
    common::log::debug(kLogTarget, std::string("event batch not delivered: ") + error->message);
    g_error_free(error);
  }
  auto app = call->app.lock();
  if (!app) return;
  auto found = app->windows.find(call->label);
  // The label alone is not enough: the view is compared too, so that a late answer from a closed
  // window cannot lower the count of another view under the same label.
  if (found != app->windows.end() && found->second.webview == view && found->second.batches_in_flight > 0)
    --found->second.batches_in_flight;
  // What gathered while the page was busy goes now, with its waiting batches.
  app->flush_outbox();
}

// One callback id and message pair, the message as the page's handler receives it.
void append_to_batch(WindowRecord& record, const PageListener& listener, std::string_view event_literal,
                     std::string_view payload_text) {
  // The size is checked before appending, so a batch may pass the limit by one message and a large
  // payload is never split. A batch of 262,143 bytes still takes the next message; one of 262,144
  // does not.
  if (record.batches.empty() || record.batches.back().size() >= kBatchBytes) {
    record.batches.emplace_back("[");
  } else {
    record.batches.back().push_back(',');
  }
  std::string& batch = record.batches.back();
  // A batch is one flat array of alternating ids and messages, such as
  // [7,{"event":"saved","id":3,"payload":null},9,{...}]. The closing bracket is missing until
  // send_batches adds it, so a waiting batch can still grow.
  batch += std::to_string(listener.handler);
  batch += ",{\"event\":";
  batch += event_literal;
  batch += ",\"id\":";
  batch += std::to_string(listener.id);
  batch += ",\"payload\":";
  // The payload goes in as text, unparsed, so it must be one complete JSON value; anything else
  // would spoil the whole batch and not just this message.
  batch += payload_text;
  batch += '}';
}

}  // namespace

namespace {
// The shell whose emits on this thread are being gathered (AppHandle::emit_together), and
// whether one of them still owes the main thread its hand-over.
thread_local AppInner* gathering = nullptr;
// Both variables belong to the thread, so emits that `fn` causes on another thread are posted in
// the usual way.
thread_local bool gathered_owed = false;
}  // namespace

// Queues the event and picks how the outbox gets emptied: at once on the main thread, at the end
// of emit_together while gathering, or by a posted flush from any other thread.
void AppInner::deliver_to_pages(std::string event, EventTarget target, std::string payload_text) {
  const bool here = std::this_thread::get_id() == main_thread && accepting_posts;
  const bool gathered = gathering == this;
  {
    std::lock_guard lock(outbox_mutex);
    outbox.push_back({std::move(event), std::move(target), std::move(payload_text)});
  }
  // On the main thread everything queued before this event goes out with it, in order.
  if (here) {
    flush_outbox();
    return;
  }
  if (gathered) {
    gathered_owed = true;
    return;
  }
  post_outbox();
}

void AppInner::post_outbox() {
  {
    std::lock_guard lock(outbox_mutex);
    // One posted flush serves all that is queued before it runs, so a thread that emits a hundred
    // events in a row wakes the main loop far fewer times. A held outbox needs no post, because
    // batch_done flushes it.
    if (outbox_posted || outbox_held || outbox.empty()) return;
    outbox_posted = true;
  }
  // Posted after the outbox lock is released. The captured shared pointer keeps the shell alive
  // until the flush has run.
  if (!post_to_main(*this, [self = shared_from_this()] { self->flush_outbox(); })) {
    std::lock_guard lock(outbox_mutex);
    // The shell has stopped taking work, so these events can reach no page and are dropped instead
    // of piling up.
    outbox.clear();
    outbox_posted = false;
  }
}

// True only when there is at least one listening page and each of them has a batch in flight. With
// page A at two and page B at none the answer is false, and with no listening page it is false
// too, so the outbox is emptied and never held with no batch left to release it.
bool AppInner::listening_pages_busy() {
  std::lock_guard lock(events_mutex);
  bool any = false;
  for (const auto& listener : page_listeners) {
    auto found = windows.find(listener.webview);
    if (found == windows.end() || !found->second.webview) continue;
    if (found->second.batches_in_flight == 0) return false;
    any = true;
  }
  return any;
}

// Main thread only, as it touches the windows. It moves the outbox into the batches of the
// listening windows and sends what each page has room for, repeating until the outbox is empty or
// held.
void AppInner::flush_outbox() {
  std::vector<QueuedEvent> taken;
  for (;;) {
    {
      std::lock_guard lock(outbox_mutex);
      taken.clear();
      taken.swap(outbox);
      // Cleared together with the swap: an event queued from here on is not in `taken`, so its
      // emitter must be able to post a new flush.
      outbox_posted = false;
    }
    hand_over(taken);
    // Runs even when nothing was taken, since batches from earlier rounds may be waiting for a
    // page that has just finished one.
    for (auto& [label, record] : windows) send_batches(label, record);
    // Held while every listening page is busy: the end of one of its batches runs this again.
    // Otherwise what came in meanwhile (its emitters saw the outbox held and posted nothing)
    // goes round once more.
    const bool busy = listening_pages_busy();
    std::lock_guard lock(outbox_mutex);
    // The hold is set and the outbox checked under one lock. An emitter therefore either queued
    // its event before this check, or sees the new value of outbox_held and posts for itself.
    outbox_held = busy;
    if (busy || outbox.empty()) return;
  }
}

void AppInner::hand_over(const std::vector<QueuedEvent>& taken) {
  if (taken.empty()) return;
  std::vector<PageListener> listeners;
  {
    std::lock_guard lock(events_mutex);
    // Works on a copy, so threads that add or remove listeners do not wait while the batches are
    // written.
    listeners = page_listeners;
  }
  std::string event_literal;
  for (const auto& queued : taken) {
    // The batch is one JSON text handed over as a string, which must be UTF-8 throughout.
    if (!g_utf8_validate(queued.payload_text.data(), static_cast<gssize>(queued.payload_text.size()), nullptr)) {
      common::log::warn(kLogTarget, "event " + queued.event + " not delivered: its payload is not UTF-8");
      continue;
    }
    event_literal.clear();
    for (const auto& listener : listeners) {
      if (listener.event != queued.event) continue;
      const auto& target = queued.target;
      // A labelled event is heard by a listener that accepts any target, one registered for that
      // label, and one living in the web view of that label. An event without a label is heard by
      // all who listen for its name.
      const bool heard = target.kind == EventTarget::Kind::Any || listener.target.kind == EventTarget::Kind::Any ||
                         listener.target.label == target.label || listener.webview == target.label;
      if (!heard) continue;
      auto found = windows.find(listener.webview);
      if (found == windows.end() || !found->second.webview) continue;
      // The name is quoted and escaped at the first listener that needs it and reused for the
      // rest; an event nobody hears costs nothing here.
      if (event_literal.empty()) event_literal = json::dump_compact(json::Value(queued.event));
      append_to_batch(found->second, listener, event_literal, queued.payload_text);
    }
  }
}

void AppInner::send_batches(const std::string& label, WindowRecord& record) {
  // With three batches waiting and none in flight, two go now and the third goes when batch_done
  // lowers the count and flushes again.
  while (record.webview && record.batches_in_flight < kBatchesInFlight && !record.batches.empty()) {
    std::string text = std::move(record.batches.front());
    record.batches.pop_front();
    text.push_back(']');
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "batch", g_variant_new_string(text.c_str()));
    // The builder returns a floating reference. Sinking it gives this function a reference of its
    // own, released after the call, whatever the call does with the value.
    GVariant* packed = g_variant_ref_sink(g_variant_builder_end(&arguments));
    webkit_web_view_call_async_javascript_function(record.webview, kDeliverBody.data(),
                                                   static_cast<gssize>(kDeliverBody.size()), packed, nullptr,
                                                   nullptr, nullptr, batch_done,
                                                   new BatchCall{weak_from_this(), label});
    g_variant_unref(packed);
    // Counted here and lowered in batch_done; the two must stay paired, or a page ends up starved
    // or flooded.
    ++record.batches_in_flight;
  }
}

void AppInner::drop_page_listeners(const std::string& webview) {
  std::lock_guard lock(events_mutex);
  std::erase_if(page_listeners, [&](const PageListener& l) { return l.webview == webview; });
}

void AppInner::window_event(const WindowEvent& event) {
  if (window_event_handler) window_event_handler(handle(), event);
}

}  // namespace detail

namespace {

// Derives the scheme of the program's own pages: letters and digits only, in lower case. "Zelk
// Shell" becomes "zelkshell"; a URL scheme must begin with a letter, so "3D Tool", which leaves
// "3dtool", falls back to "app", as does a name with nothing left.
std::string scheme_for(const ShellConfig& config) {
  std::string scheme;
  for (char c : config.main_binary_name.empty() ? config.product_name : config.main_binary_name) {
    if (std::isalnum(static_cast<unsigned char>(c))) scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) scheme = "app";
  return scheme;
}

std::string url_for(const AppInner& app, const std::string& url) {
  // A URL with "://" is taken as it stands. Anything else is a path of the shell's own origin
  // joined by exactly one slash, so "settings.html" and "/settings.html" give the same address and
  // "" gives the root.
  if (url.find("://") != std::string::npos) return url;
  std::string_view path = url;
  while (path.starts_with('/')) path.remove_prefix(1);
  return app.origin() + "/" + std::string(path);
}

// argv of this process as it was started, from /proc (the program's main gets no arguments
// through to here).
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    // Each argument ends with a zero byte, so an empty argument shows up as two in a row and is
    // kept.
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(current);
  return args;
}

void reexecute_program() {
  auto args = own_arguments();
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay alive and unchanged until
  // execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // exec discards the stdio buffers, so output not yet written would be lost.
  std::fflush(nullptr);
  // Nothing of this run may leak into the next one: every descriptor beyond the standard ones
  // closes at exec.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execv("/proc/self/exe", argv.data());
  common::log::error(detail::kLogTarget,
                     std::string("could not re-execute the program: ") + std::strerror(errno));
}

GdkPixbuf* icon_pixbuf(const Icon& icon) {
  // The pixels must be exactly four bytes each, so a 32 by 32 icon needs 4096. An absent icon of
  // zero size would pass that test, hence the separate check of the width. The caller goes without
  // an icon on null.
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.width == 0) {
    return nullptr;
  }
  // The pixels are not copied: they must outlive the pixbuf. Here they belong to the shell's
  // context. The returned pixbuf is the caller's to release.
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(icon.width),
                                                static_cast<int>(icon.height),
                                                static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

// What a signal handler gets as its data. Each connection has its own copy, and the window is
// looked up by label at each signal, so a handler that runs late finds nothing instead of a stale
// record.
struct WindowSignalData {
  std::weak_ptr<AppInner> app;
  std::string label;
};

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<WindowSignalData*>(data);
  auto app = d->app.lock();
  if (!app) return;
  auto found = app->windows.find(d->label);
  if (found == app->windows.end()) return;
  // Done before the erase, because the held requests belong to the record.
  detail::release_held_requests(found->second);
  // Erased before the flush and the event below: the flush must not count this window as a busy
  // page, and the handler must already find it gone.
  app->windows.erase(found);
  app->drop_page_listeners(d->label);
  detail::page_replaced(*app, d->label);
  // A page that held the outbox may be the one gone.
  app->flush_outbox();
  WindowEvent event;
  event.label = d->label;
  event.kind = WindowEvent::Kind::Destroyed;
  app->window_event(event);
  // The last window closing asks for an exit. If the program holds it back, the loop goes on
  // without windows.
  if (app->windows.empty() && !app->exiting) app->request_exit(std::nullopt);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* d = static_cast<WindowSignalData*>(data);
  if (auto app = d->app.lock()) {
    WindowEvent event;
    event.label = d->label;
    // This is a notice only: the handler has no way to keep the window open, and Destroyed follows
    // for the same label.
    event.kind = WindowEvent::Kind::CloseRequested;
    app->window_event(event);
  }
  return FALSE;  // let GTK destroy the window
}

void on_scale_factor(GObject* object, GParamSpec*, gpointer data) {
  auto* d = static_cast<WindowSignalData*>(data);
  if (auto app = d->app.lock()) {
    WindowEvent event;
    event.label = d->label;
    event.kind = WindowEvent::Kind::ScaleFactorChanged;
    event.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(object));
    app->window_event(event);
  }
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto* d = static_cast<WindowSignalData*>(data);
  if (auto app = d->app.lock()) {
    WindowEvent event;
    event.label = d->label;
    event.kind = WindowEvent::Kind::Focused;
    // One handler serves both the focus-in and the focus-out signal; this field tells them apart.
    event.focused = focus->in != 0;
    app->window_event(event);
  }
  return FALSE;
}

// Ctrl+Q quits, as in every desktop program: the same exit as closing the last window, asked
// before the page sees the key.
gboolean on_key_press(GtkWidget*, GdkEventKey* key, gpointer data) {
  // The mask leaves out Caps Lock and Num Lock, and the key is compared in lower case, so Ctrl+Q
  // works with either lock on. Ctrl+Shift+Q has a further modifier and goes on to the page.
  const auto mods = key->state & gtk_accelerator_get_default_mod_mask();
  if (mods != GDK_CONTROL_MASK || gdk_keyval_to_lower(key->keyval) != GDK_KEY_q) return FALSE;
  auto* d = static_cast<WindowSignalData*>(data);
  if (auto app = d->app.lock()) app->request_exit(std::nullopt);
  return TRUE;
}

void on_webview_close(WebKitWebView*, gpointer data) {
  auto* d = static_cast<WindowSignalData*>(data);
  auto app = d->app.lock();
  if (!app) return;
  auto found = app->windows.find(d->label);
  // The page closed itself from script. Destroying the window directly sends no delete-event, so
  // the program hears Destroyed without CloseRequested before it.
  if (found != app->windows.end() && found->second.window) gtk_widget_destroy(found->second.window);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer data) {
  // Until the commit the old document is still the one shown and a load may yet fail, so its
  // listeners must stay until then.
  if (load != WEBKIT_LOAD_COMMITTED) return;
  auto* d = static_cast<WindowSignalData*>(data);
  auto app = d->app.lock();
  if (!app) return;
  // A new document: the old one's listeners, its events not yet handed over and its unanswered
  // requests are gone with it (the new page's callback ids start again from the beginning).
  app->drop_page_listeners(d->label);
  detail::page_replaced(*app, d->label);
  auto found = app->windows.find(d->label);
  if (found != app->windows.end()) {
    detail::release_held_requests(found->second);
    // batches_in_flight is not reset: the calls already made still end in batch_done, which lowers
    // it.
    found->second.batches.clear();
  }
  // Its listeners no longer hold the outbox.
  app->flush_outbox();
}

// Keeps the web view on its window's own pages (navigation.hpp). The shell's own first load goes
// through here as well, and passes.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Decisions about responses are left to WebKit's default handling; FALSE means that this handler
  // took no decision.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* d = static_cast<WindowSignalData*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool own_page = false;
  if (auto app = d->app.lock(); app && target != nullptr) {
    auto found = app->windows.find(d->label);
    // The configured URL is resolved just as for the first load, so a relative "index.html" is
    // compared by the shell's own origin. A window no longer on record has no page of its own and
    // the load is refused.
    own_page = found != app->windows.end() && navigation_allowed(url_for(*app, found->second.config.url), target);
  }
  // A new window is refused even for the page's own origin; only a navigation inside the view can
  // pass.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_page) return FALSE;
  webkit_policy_decision_ignore(decision);
  // A page of the program never asks for this, so it is worth a warning. Only the origin is
  // named: the rest of an address may carry what the log must not keep.
  const auto origin = target ? url_origin(target) : std::nullopt;
  common::log::warn(detail::kLogTarget,
                    std::string(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "refused a new window"
                                                                                      : "refused to leave its own pages") +
                        " for window " + d->label + " (to " + origin.value_or("an address without an origin") + ")");
  return TRUE;
}

void free_signal_data(gpointer data, GClosure*) { delete static_cast<WindowSignalData*>(data); }

void connect(gpointer instance, const char* signal, GCallback callback, AppInner& app,
             const std::string& label) {
  // The data is deleted by free_signal_data when the handler is disconnected or its widget goes
  // away, so nobody else may free or share it.
  g_signal_connect_data(instance, signal, callback, new WindowSignalData{app.weak_from_this(), label},
                        free_signal_data, GConnectFlags{});
}

// Creates one configured window with its web view and starts loading its page. The content manager
// for the label must exist already; build makes one for each configured window, and at() throws
// without it.
void create_window(AppInner& app, const WindowConfig& config) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  // Either bound may be given alone: a minimum width of 400 with no height becomes 400 by 0, which
  // leaves the height free.
  if (config.min_width || config.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width.value_or(0);
    geometry.min_height = config.min_height.value_or(0);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = icon_pixbuf(app.context.default_window_icon)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }

  // The context and the content manager can only be set while the view is being constructed, hence
  // g_object_new with properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                            "user-content-manager", app.content_managers.at(config.label),
                                            "is-controlled-by-automation",
                                            static_cast<gboolean>(app.automation_allowed), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  WindowRecord record;
  record.config = config;
  record.window = window;
  record.webview = view;
  // The record goes in before the signals are connected and the load begins. on_decide_policy
  // looks it up for the first load as well and would refuse that load if it were missing.
  app.windows.emplace(config.label, std::move(record));

  connect(window, "destroy", G_CALLBACK(on_window_destroy), app, config.label);
  connect(window, "delete-event", G_CALLBACK(on_delete_event), app, config.label);
  connect(window, "notify::scale-factor", G_CALLBACK(on_scale_factor), app, config.label);
  connect(window, "focus-in-event", G_CALLBACK(on_focus), app, config.label);
  connect(window, "focus-out-event", G_CALLBACK(on_focus), app, config.label);
  connect(window, "key-press-event", G_CALLBACK(on_key_press), app, config.label);
  connect(view, "close", G_CALLBACK(on_webview_close), app, config.label);
  connect(view, "load-changed", G_CALLBACK(on_load_changed), app, config.label);
  connect(view, "decide-policy", G_CALLBACK(on_decide_policy), app, config.label);

  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, url_for(app, config.url).c_str());
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppInner*>(data);
  // The session drives the program's own first window; it never opens windows of its own.
  for (auto& config : app->context.config.windows) {
    auto found = app->windows.find(config.label);
    if (found != app->windows.end()) return found->second.webview;
  }
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppInner*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context.config.product_name.c_str());
  const auto& v = app->context.package_info.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The handler gets a plain pointer to the shell, not a counted one, so the shell must outlive
  // the session.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
}

std::string data_folder(const char* base, const std::string& identifier) {
  // Without an identifier the folder is called "webshell", so that the data never lands in the
  // base directory itself.
  return std::string(base) + "/" + (identifier.empty() ? std::string("webshell") : identifier);
}

// The session asking the program to end (SIGTERM at log-out, SIGINT from a terminal) is an exit
// request like closing the last window, so the program may hold it to stop what it started.
gboolean on_termination_signal(gpointer data) {
  auto* app = static_cast<AppInner*>(data);
  // GLib calls this from the main loop and not inside the signal handler, so ordinary code may run
  // here.
  app->request_exit(std::nullopt);
  // The source stays installed: if the program held back the first request, a second signal asks
  // again.
  return G_SOURCE_CONTINUE;
}

}  // namespace

void run_event::ExitRequested::prevent_exit() const {
  // The flag is a local variable of request_exit, so this works only during the handler call; an
  // event kept for later must not be used this way.
  if (prevented) *prevented = true;
}

bool is_valid_event_name(std::string_view name) {
  // The name must be non-empty and made of letters, digits and "-", "/", ":", "_". "fs:change-1"
  // passes; "fs.change" and "fs change" do not.
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---- WebviewWindow ----

GtkWindow* WebviewWindow::gtk_window() const {
  // Reads the window map without a lock, so it must run on the main thread; null means the window
  // is closed.
  auto found = inner_->windows.find(label_);
  return found == inner_->windows.end() ? nullptr : GTK_WINDOW(found->second.window);
}

WebKitWebView* WebviewWindow::webview() const {
  auto found = inner_->windows.find(label_);
  return found == inner_->windows.end() ? nullptr : found->second.webview;
}

std::optional<std::pair<int, int>> WebviewWindow::min_size() const {
  for (const auto& config : inner_->context.config.windows) {
    // Answered from the configuration and not from the widget, so it also works on other threads
    // and for a closed window. A bound that was not given reads as 0.
    if (config.label == label_ && (config.min_width || config.min_height)) {
      return std::pair{config.min_width.value_or(0), config.min_height.value_or(0)};
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> WebviewWindow::on_main(
    std::function<std::expected<void, std::string>()> fn) const {
  // On the main thread the caller gets the real result of `fn`. From another thread success means
  // only that `fn` was queued, and an error it meets later is discarded.
  if (std::this_thread::get_id() == inner_->main_thread) return fn();
  if (!detail::post_to_main(*inner_, [fn = std::move(fn)] { (void)fn(); })) {
    return std::unexpected("the window shell is not running");
  }
  return {};
}

std::expected<void, std::string> WebviewWindow::with_gtk_window(void (*op)(GtkWindow*)) const {
  // The handle is copied into the closure and the window looked up when the closure runs, since it
  // may have closed in the meantime.
  return on_main([self = *this, op]() -> std::expected<void, std::string> {
    GtkWindow* w = self.gtk_window();
    if (!w) return std::unexpected("window " + self.label_ + " not found");
    op(w);
    return {};
  });
}

std::expected<void, std::string> WebviewWindow::unminimize() const {
  return with_gtk_window(gtk_window_deiconify);
}

std::expected<void, std::string> WebviewWindow::show() const {
  return with_gtk_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

std::expected<void, std::string> WebviewWindow::set_focus() const {
  return with_gtk_window(gtk_window_present);
}

std::expected<void, std::string> WebviewWindow::with_webview(std::function<void(WebKitWebView*)> fn) const {
  return on_main([self = *this, fn = std::move(fn)]() -> std::expected<void, std::string> {
    // The view is looked up on the main thread right before use; `fn` must not keep the pointer,
    // which is good only while the window is open.
    WebKitWebView* view = self.webview();
    if (!view) return std::unexpected("webview " + self.label_ + " not found");
    fn(view);
    return {};
  });
}

// ---- AppHandle ----

const Context& AppHandle::context() const { return inner_->context; }

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> state) const {
  std::lock_guard lock(inner_->states_mutex);
  // The first state of a type stays: a second one is dropped and the answer is false.
  return inner_->states.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lock(inner_->states_mutex);
  auto found = inner_->states.find(type);
  return found == inner_->states.end() ? nullptr : found->second;
}

void AppHandle::missing_state(const char* type_name) {
  std::fprintf(stderr, "state not managed: %s\n", type_name);
  // A state asked for but never managed is a mistake in the program's wiring, so it ends the
  // process instead of handing out a null.
  std::abort();
}

void AppHandle::emit(std::string_view event, const json::Value& payload) const {
  // An empty label means no particular target.
  emit_to({}, event, payload);
}

void AppHandle::emit_to(std::string_view label, std::string_view event, const json::Value& payload) const {
  deliver(label, event, &payload, {}, json::dump_compact(payload));
}

void AppHandle::emit_written(std::string_view event, std::string payload_text,
                             const std::function<json::Value()>& payload) const {
  // The text for the pages is ready, so the value is built by `payload` only if a native listener
  // needs it.
  deliver({}, event, nullptr, payload, std::move(payload_text));
}

bool AppHandle::emit_json_text(std::string_view event, std::string_view payload_text) const {
  return emit_json_text_to({}, event, payload_text);
}

bool AppHandle::emit_json_text_to(std::string_view label, std::string_view event, std::string_view payload_text) const {
  // Read once: only a whole JSON text may go into the pages' script, and native listeners get
  // the value. Any JSON the page reads is taken: a lone surrogate escape, and a value read at the
  // reader's usual bound wrapped in a few levels of the caller's own (an event frame in its
  // envelope).
  auto payload = json::read_value(payload_text, json::Bounds{.max_nesting = 255, .lone_surrogates = true});
  if (!payload) return false;
  deliver(label, event, &*payload, {}, std::string(payload_text));
  return true;
}

// The common end of all the emit functions. Native listeners run first, on the calling thread, and
// get the event whatever its label; then the text is queued for the pages. Either `payload` or
// `make_payload` must be given, since native listeners need the value.
void AppHandle::deliver(std::string_view label, std::string_view event, const json::Value* payload,
                        const std::function<json::Value()>& make_payload, std::string payload_text) const {
  const std::string name(event);
  const EventTarget target = label.empty() ? EventTarget::any() : EventTarget::to(std::string(label));
  std::vector<std::pair<ListenerId, std::shared_ptr<std::function<void(const Event&)>>>> natives;
  {
    std::lock_guard lock(inner_->events_mutex);
    for (const auto& l : inner_->native_listeners) {
      // The handlers are copied as shared pointers and called after the lock is released, so a
      // handler may itself listen, unlisten or emit. One removed meanwhile by another thread may
      // still be called this once.
      if (l.event == name) natives.emplace_back(l.id, l.handler);
    }
  }
  if (!natives.empty()) {
    std::optional<json::Value> made;
    // `made` owns the built value and `payload` points into it, so it has to live until the last
    // handler has returned.
    if (!payload) payload = &made.emplace(make_payload());
    for (const auto& [id, handler] : natives) {
      (*handler)(Event{name, id, *payload});
    }
  }
  inner_->deliver_to_pages(name, target, std::move(payload_text));
}

void AppHandle::emit_together(const std::function<void()>& fn) const {
  // A nested call joins the gathering already open. On the main thread there is nothing to gather,
  // because each emit is flushed at once.
  if (detail::gathering || on_main_thread()) {
    fn();
    return;
  }
  // Opens and closes the gathering by its lifetime, so the thread is reset and the events already
  // queued are still posted when `fn` throws.
  struct Gathering {
    detail::AppInner& inner;
    explicit Gathering(detail::AppInner& app) : inner(app) {
      detail::gathering = &app;
      detail::gathered_owed = false;
    }
    ~Gathering() {
      detail::gathering = nullptr;
      // One post covers all that was emitted: ten events from `fn` wake the main thread once.
      // Without an emit nothing is posted.
      if (std::exchange(detail::gathered_owed, false)) inner.post_outbox();
    }
  } gathering(*inner_);
  fn();
}

ListenerId AppHandle::listen(std::string event, std::function<void(const Event&)> handler) const {
  // Native and page listeners are both removed by id in unlisten, which searches the two lists, so
  // an id must not occur in both.
  const ListenerId id = inner_->next_id.fetch_add(1);
  std::lock_guard lock(inner_->events_mutex);
  inner_->native_listeners.push_back(
      {id, std::move(event), std::make_shared<std::function<void(const Event&)>>(std::move(handler))});
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard lock(inner_->events_mutex);
  std::erase_if(inner_->native_listeners, [id](const detail::NativeListener& l) { return l.id == id; });
  std::erase_if(inner_->page_listeners, [id](const detail::PageListener& l) { return l.id == id; });
}

bool AppHandle::run_on_main_thread(std::function<void()> fn) const {
  return detail::post_to_main(*inner_, std::move(fn));
}

bool AppHandle::on_main_thread() const { return std::this_thread::get_id() == inner_->main_thread; }

void AppHandle::exit(int code) const {
  auto inner = inner_;
  // Posted even from the main thread, so the caller returns before the windows go, and a request
  // made during set-up waits until the loop runs. Once the shell takes no more work it has no
  // effect.
  detail::post_to_main(*inner, [inner, code] { inner->request_exit(code); });
}

void AppHandle::restart() const { exit(RESTART_EXIT_CODE); }

AsyncRuntime& AppHandle::runtime() const { return *inner_->runtime; }

std::vector<WebKitUserContentManager*> AppHandle::user_content_managers() const {
  std::vector<WebKitUserContentManager*> out;
  // The pointers are borrowed: no reference is added, and the shell keeps the managers.
  for (const auto& [label, manager] : inner_->content_managers) out.push_back(manager);
  return out;
}

std::optional<WebviewWindow> AppHandle::get_webview_window(std::string_view label) const {
  if (on_main_thread()) {
    // Only the main thread may read the window map. Other threads go by the configuration, so they
    // can get a handle to a window already closed; its operations then find no window when they
    // run.
    if (inner_->windows.find(label) == inner_->windows.end()) return std::nullopt;
  } else {
    bool known = false;
    for (const auto& config : inner_->context.config.windows) known = known || config.label == label;
    if (!known) return std::nullopt;
  }
  return WebviewWindow(inner_, std::string(label));
}

// ---- App ----

App::App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() {
  // An App that was moved from holds nothing and has nothing to end.
  if (!inner_) return;
  // Listeners and states may hold handles to the shell; dropping them here ends those cycles.
  {
    std::lock_guard lock(inner_->events_mutex);
    inner_->native_listeners.clear();
    inner_->page_listeners.clear();
  }
  {
    std::lock_guard lock(inner_->states_mutex);
    inner_->states.clear();
  }
  inner_->plugins.clear();
  inner_->invoke_handler = nullptr;
  inner_->setup = nullptr;
  inner_->window_event_handler = nullptr;
  inner_->page_listen_handler = nullptr;
  inner_->run_handler = nullptr;
  // Comes last and joins the run time's threads, so none of them is still running once the App is
  // gone.
  if (inner_->runtime) inner_->runtime->shutdown();
}

AppHandle App::handle() const { return AppHandle(inner_); }

int App::run(RunEventHandler handler) {
  auto& app = *inner_;
  app.run_handler = std::move(handler);
  // Set again here, because the thread that runs the loop counts as the main thread, whichever one
  // called build.
  app.main_thread = std::this_thread::get_id();
  app.loop = g_main_loop_new(nullptr, FALSE);

  // Only a program with windows takes over the termination signals; GLib keeps its handlers
  // once installed. They are taken before set-up, so a request that arrives while set-up runs
  // waits for the loop instead of killing the program unstopped.
  const guint term = app.gtk ? g_unix_signal_add(SIGTERM, on_termination_signal, &app) : 0;
  const guint intr = app.gtk ? g_unix_signal_add(SIGINT, on_termination_signal, &app) : 0;
  if (app.gtk) {
    // The windows exist before set-up runs, so set-up can already find them by label.
    for (const auto& config : app.context.config.windows) create_window(app, config);
  }
  if (app.setup) {
    auto done = app.setup(handle());
    // A failed set-up ends the run with code 1 before the loop starts: the program gets neither
    // Ready nor Exit, and later posts are refused.
    if (!done) {
      if (term) g_source_remove(term);
      if (intr) g_source_remove(intr);
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      app.accepting_posts = false;
      g_main_loop_unref(app.loop);
      app.loop = nullptr;
      return 1;
    }
  }
  {
    RunEvent ready = run_event::Ready{};
    if (app.run_handler) app.run_handler(handle(), ready);
  }
  g_main_loop_run(app.loop);
  if (term) g_source_remove(term);
  if (intr) g_source_remove(intr);

  RunEvent exit_event = run_event::Exit{};
  // The program stops what it started here, after the loop has ended and before a restart, so the
  // next run does not meet leftovers of this one.
  if (app.run_handler) app.run_handler(handle(), exit_event);
  app.accepting_posts = false;

  if (app.restarting) {
    // A relaunch function given to the builder replaces the re-execution. reexecute_program comes
    // back only when it failed, and the run then ends with the exit code as usual.
    if (app.relaunch) {
      app.relaunch();
    } else {
      reexecute_program();
    }
  }
  g_main_loop_unref(app.loop);
  app.loop = nullptr;
  return app.exit_code;
}

// ---- Builder ----

struct Builder::Parts {
  // The parts gather here until build moves them into the shell, so a builder is good for one
  // build.
  common::SecretString invoke_key;
  std::vector<std::shared_ptr<Plugin>> plugins;
  CommandHandler invoke_handler;
  SetupHandler setup;
  WindowEventHandler window_event_handler;
  PageListenHandler page_listen_handler;
  std::function<void()> relaunch;
  bool automation = false;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

std::expected<Builder, std::string> Builder::create(common::RandomSource& random) {
  std::uint8_t key[16];
  if (auto filled = random.fill(key); !filled) {
    return std::unexpected("failed to make the invoke key: " + filled.error().message());
  }
  Builder builder;
  // Sixteen bytes become twenty printable characters, which can be placed in the channel script as
  // text.
  auto encoded = common::z85_encode(std::span<const std::uint8_t>(key, sizeof key),
                                    builder.parts_->invoke_key);
  // Wiped before the result is looked at, so the raw bytes are cleared on failure too.
  common::secure_zero(key, sizeof key);
  if (!encoded) return std::unexpected("failed to write the invoke key");
  return builder;
}

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  // The order of registration is also the order of the init scripts and of the starts in build.
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}
void Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  parts_->states.emplace_back(type, std::move(state));
}

Builder& Builder::on_page_listen(PageListenHandler handler) {
  parts_->page_listen_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_event_handler = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  parts_->setup = std::move(handler);
  return *this;
}
Builder& Builder::allow_automation(bool allowed) {
  parts_->automation = allowed;
  return *this;
}
Builder& Builder::relaunch_with(std::function<void()> relaunch) {
  parts_->relaunch = std::move(relaunch);
  return *this;
}

std::expected<App, std::string> Builder::build(Context context) {
  auto inner = std::make_shared<AppInner>();
  inner->context = std::move(context);
  inner->invoke_key = std::move(parts_->invoke_key);
  inner->scheme = scheme_for(inner->context.config);
  inner->plugins = std::move(parts_->plugins);
  inner->invoke_handler = std::move(parts_->invoke_handler);
  inner->setup = std::move(parts_->setup);
  inner->window_event_handler = std::move(parts_->window_event_handler);
  inner->page_listen_handler = std::move(parts_->page_listen_handler);
  inner->relaunch = std::move(parts_->relaunch);
  inner->automation_allowed = parts_->automation;
  inner->main_thread = std::this_thread::get_id();
  // The builder's states are in place before the plugins start, so a plugin finds them, and one
  // that manages the same type is told false. Of two states of one type the first stays.
  for (auto& [type, state] : parts_->states) inner->states.emplace(type, std::move(state));

  // With no window configured neither GTK nor WebKit is touched, so such a program runs without a
  // display; `gtk` stays false and run then creates no windows.
  if (!inner->context.config.windows.empty()) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("failed to initialise GTK (no display?)");
    inner->gtk = true;
    const auto& identifier = inner->context.config.identifier;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_folder(g_get_user_data_dir(), identifier).c_str(),
        "base-cache-directory", data_folder(g_get_user_cache_dir(), identifier).c_str(), nullptr);
    inner->web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_automation_allowed(inner->web_context, inner->automation_allowed);
    if (inner->automation_allowed) {
      g_signal_connect(inner->web_context, "automation-started", G_CALLBACK(on_automation_started),
                       inner.get());
    }
    detail::register_schemes(*inner);

    std::string script = detail::channel_script(inner->invoke_key.view(),
                                                std::string(detail::kIpcScheme) + "://localhost/");
    // The plugins' scripts follow the channel script, so they can already use what it sets up.
    for (const auto& plugin : inner->plugins) {
      auto extra = plugin->init_script();
      if (!extra.empty()) script += "\n" + extra;
    }
    // Only the top frame gets the script, which carries the invoke key. Injected at document
    // start, it has run before the page's own scripts look for the channel.
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // A content manager of its own for each window: a script message does not say which web view
    // sent it, its manager does.
    for (const auto& window : inner->context.config.windows) {
      if (inner->content_managers.contains(window.label)) continue;
      WebKitUserContentManager* manager = webkit_user_content_manager_new();
      detail::register_reply_read_handler(*inner, manager, window.label);
      webkit_user_content_manager_add_script(manager, user_script);
      inner->content_managers.emplace(window.label, manager);
    }
    webkit_user_script_unref(user_script);
    // WebKit holds its own copy by now, so this buffer with the key in it is overwritten.
    common::secure_zero(script.data(), script.size());
  }

  // Made before the plugins start, because a plugin may spawn tasks at once.
  inner->runtime = std::make_unique<AsyncRuntime>();
  if (inner->context.assets) inner->context.assets->setup();

  // Work posted from now on waits in the main context until the loop runs.
  inner->accepting_posts = true;
  AppHandle handle = inner->handle();
  for (const auto& plugin : inner->plugins) {
    // The first plugin that fails ends the build; those after it are not started.
    if (auto started = plugin->start(handle); !started) {
      return std::unexpected("plugin " + std::string(plugin->name()) + " failed to start: " + started.error());
    }
  }
  return App(std::move(inner));
}

}  // namespace zelk::webshell
