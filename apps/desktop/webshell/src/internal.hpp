// The shell's inner state shared by its source files: the windows, listeners, states, run
// state and the scheme handlers' helpers. Nothing outside the shell's src/ includes it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "reply_room.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::webshell::detail {

struct StreamState;

inline constexpr std::string_view kLogTarget = "webshell";
inline constexpr std::string_view kIpcScheme = "ipc";
// The invoke key's header ("Webshell-Invoke-Key" in the channel script) as the request headers
// hold it: their names are lower-cased when they are read.
inline constexpr std::string_view kInvokeKeyHeader = "webshell-invoke-key";
// The reply header naming a reply whose room is kept until the page says it has read it, and the
// message handler the channel script says so through.
inline constexpr std::string_view kReplyHeader = "Webshell-Reply";
inline constexpr std::string_view kReplyReadHandler = "webshellReplyRead";
// Invoke requests without a reply that one web view may hold at a time.
inline constexpr std::size_t kMaxHeldRequests = 16;
// Reply bytes the page may have on their way to it at once.
inline constexpr std::size_t kUnreadReplyBytes = std::size_t{2} << 20;

// A reference to a scheme request, let go of with it.
class RequestRef {
 public:
  RequestRef() = default;
  explicit RequestRef(WebKitURISchemeRequest* request) : request_(request) {
    if (request_) g_object_ref(request_);
  }
  RequestRef(RequestRef&& other) noexcept : request_(std::exchange(other.request_, nullptr)) {}
  RequestRef& operator=(RequestRef&& other) noexcept {
    if (this != &other) {
      reset();
      request_ = std::exchange(other.request_, nullptr);
    }
    return *this;
  }
  RequestRef(const RequestRef&) = delete;
  RequestRef& operator=(const RequestRef&) = delete;
  ~RequestRef() { reset(); }
  WebKitURISchemeRequest* get() const { return request_; }

 private:
  void reset() {
    if (request_) g_object_unref(std::exchange(request_, nullptr));
  }
  WebKitURISchemeRequest* request_ = nullptr;
};

struct PageListener {
  ListenerId id = 0;
  std::string event;
  EventTarget target;
  std::string webview;
  std::uint64_t handler = 0;
};

struct NativeListener {
  ListenerId id = 0;
  std::string event;
  std::shared_ptr<std::function<void(const Event&)>> handler;
};

struct WindowRecord {
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  // Requests with a wrong invoke key: kept unanswered (each holds a reference).
  std::deque<WebKitURISchemeRequest*> held;
  // Events for this page not yet handed to it: batch texts (a JSON array of callback id and
  // message pairs, the last one still open), and the batches the page has not finished yet.
  std::deque<std::string> batches;
  unsigned batches_in_flight = 0;
};

// An event on its way to the pages, queued by whichever thread emitted it.
struct QueuedEvent {
  std::string event;
  EventTarget target;
  std::string payload_text;
};

struct AppInner : std::enable_shared_from_this<AppInner> {
  Context context;
  common::SecretString invoke_key;
  std::string scheme;  // the scheme the embedded files are served under
  std::vector<std::shared_ptr<Plugin>> plugins;
  CommandHandler invoke_handler;
  SetupHandler setup;
  WindowEventHandler window_event_handler;
  PageListenHandler page_listen_handler;
  std::function<void()> relaunch;
  bool automation_allowed = false;
  bool gtk = false;

  std::mutex states_mutex;  // "managed states"
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::mutex events_mutex;  // "event listeners"
  std::vector<PageListener> page_listeners;
  std::vector<NativeListener> native_listeners;
  std::atomic<std::uint64_t> next_id{1};

  // Events for the pages, in the order they were emitted: one post to the main thread carries
  // all that gathered meanwhile, so a flood wakes the main loop once per batch, not per event.
  // While every listening page is busy with a batch (`outbox_held`), nothing is posted at all:
  // the end of a batch hands over what gathered, so a steady stream crosses once per batch the
  // page finishes. An event with an idle page to go to is posted at once.
  std::mutex outbox_mutex;  // "page events"
  std::vector<QueuedEvent> outbox;
  bool outbox_posted = false;
  bool outbox_held = false;

  std::unique_ptr<AsyncRuntime> runtime;
  std::thread::id main_thread;
  std::atomic<bool> accepting_posts{false};

  // Main thread only.
  std::map<std::string, WindowRecord, std::less<>> windows;
  // What a reply keeps (Reply::keep) until its page has read it, by the number in its
  // kReplyHeader: WebKit reads a body well before the page has it and holds it meanwhile, so the
  // room goes only when the page says so, or with its document.
  struct KeptReply {
    std::shared_ptr<const void> keep;
    // A reply written while it is read: where its failure part-way is kept.
    std::shared_ptr<StreamState> stream;
  };
  // A reply waiting to be handed to WebKit until the page has read enough of those it holds:
  // what WebKit holds for the page is delivered in order, so a small answer finished behind a
  // pile of large bodies would reach the page only after all of them.
  struct PendingReply {
    RequestRef request;
    std::string origin;
    PageDocument document;
    Responder::Reply reply;
  };
  using Replies = ReplyRoom<KeptReply, PendingReply>;
  Replies replies{kUnreadReplyBytes};
  WebKitWebContext* web_context = nullptr;
  // One per window, made with the shell, by window label: a page's word that it has read a reply
  // then comes with the web view it came from.
  std::map<std::string, WebKitUserContentManager*, std::less<>> content_managers;
  GMainLoop* loop = nullptr;
  RunEventHandler run_handler;
  int exit_code = 0;
  bool exiting = false;
  bool restarting = false;

  AppHandle handle() { return AppHandle(shared_from_this()); }
  std::string origin() const { return scheme + "://localhost"; }

  WindowRecord* window_by_webview(WebKitWebView* view);
  // Main thread: hands an exit request to the run-event handler and ends the loop unless held.
  void request_exit(std::optional<int> code);
  // `payload_text` is one JSON text, written into each page's message as it is, so the page
  // sees the keys in the order the text has them. Queues the event and, on the main thread,
  // hands over everything queued; elsewhere it posts that hand-over once per batch.
  void deliver_to_pages(std::string event, EventTarget target, std::string payload_text);
  // Posts the hand-over of what is queued unless one is posted or the outbox is held.
  void post_outbox();
  // Main thread: the queued events into each listening page's batches, then to the pages; also
  // decides whether the outbox is held (run it again when a page's batch or listeners change).
  void flush_outbox();
  // Main thread: whether every page that has listeners has a batch in flight.
  bool listening_pages_busy();
  // Main thread: queued events into the batches of the pages that listen to them.
  void hand_over(const std::vector<QueuedEvent>& taken);
  // Main thread: hands the page its waiting batches, as many as may be in flight.
  void send_batches(const std::string& label, WindowRecord& record);
  void drop_page_listeners(const std::string& webview);

  void window_event(const WindowEvent& event);
};

// Queues `fn` on the default main context; false once the loop no longer takes work.
bool post_to_main(AppInner& app, std::function<void()> fn);

// The scheme handlers (scheme.cpp).
void register_schemes(AppInner& app);
void release_held_requests(WindowRecord& record);
// The channel script's word that the page of window `view` has read a reply, through that
// window's content manager.
void register_reply_read_handler(AppInner& app, WebKitUserContentManager* manager, const std::string& view);
// A new document or a closed window: its replies' room goes, with those still waiting, and the
// replies of the old document that end later keep none.
void page_replaced(AppInner& app, const std::string& webview);

// The shell's own namespaces: app, event, image, menu, path, resources, tray, webview, window.
bool serves_core_namespace(std::string_view ns);
void handle_core_command(AppInner& app, Invocation& call, const Responder& reply);

// The channel script placed in every page.
std::string channel_script(std::string_view invoke_key, std::string_view ipc_endpoint);

}  // namespace zelk::webshell::detail
