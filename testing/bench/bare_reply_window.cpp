// The baseline of the api_request page benchmark (api_page_bench.mjs): the least a WebKitGTK
// window needs to hand a page a large JSON reply through a custom URI scheme. One GtkWindow with
// one web view, a blank page under the program's app scheme and origin, and an "ipc" scheme (secure
// and CORS-enabled, as the shell registers it) that answers every POST with the same JSON text from
// memory, with its length, the way the shell hands over a reply it holds whole. The page asks it
// with the fetch and the headers the channel script uses (a preflight included) and reads it with
// `response.json()`.
//
//   zelk_bare_reply_window [--unknown-length] <reply JSON file>
// Each line "go" on standard input makes the page fetch the reply once; the program prints the
// page's time in ms for it, the body's length and the time in ms at which the response (its head)
// was there, or "error <text>", on a line of its own. End of input ends the program.
// --unknown-length hands WebKit the reply without its length, as a reply written while it is read
// goes, so the cost of WebKit not knowing the length can be seen on its own.
#include <cstdio>
#include <cstring>
#include <string>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

GBytes* reply = nullptr;
bool unknown_length = false;
WebKitWebView* view = nullptr;

constexpr const char* kPage = "<!doctype html><meta charset=utf-8><title>bare</title><body>bare</body>";

// One fetch as the channel script makes it; the body's length is checked so nothing is skipped.
constexpr const char* kFetch = R"JS((async function () {
  const t0 = performance.now();
  try {
    const response = await fetch("ipc://localhost/reply", {
      method: "POST",
      headers: { "Webshell-Invoke-Key": "bench", "Content-Type": "application/json" },
      body: JSON.stringify({ req: { method: "GET", path: "/v1/bench/blob" } }),
    });
    const head = performance.now() - t0;
    const value = await response.json();
    const ms = performance.now() - t0;
    window.webkit.messageHandlers.done.postMessage(String(ms) + " " + value.body.length + " " + String(head));
  } catch (e) {
    window.webkit.messageHandlers.done.postMessage("error " + String(e));
  }
})();)JS";

void add_header(SoupMessageHeaders* headers, const char* name, const char* value) {
  soup_message_headers_append(headers, name, value);
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const bool preflight = method && std::strcmp(method, "OPTIONS") == 0;
  GInputStream* stream = preflight ? g_memory_input_stream_new() : g_memory_input_stream_new_from_bytes(reply);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, preflight          ? 0
                                             : unknown_length ? -1
                                                              : static_cast<gint64>(g_bytes_get_size(reply)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  add_header(headers, "Access-Control-Allow-Origin", "zelk://localhost");
  if (preflight) {
    webkit_uri_scheme_response_set_status(response, 204, nullptr);
    add_header(headers, "Access-Control-Allow-Methods", "POST");
    add_header(headers, "Access-Control-Allow-Headers", "*");
  } else {
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    add_header(headers, "Content-Type", "application/json");
    add_header(headers, "Cache-Control", "no-store");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (line && std::strncmp(line, "go", 2) == 0)
    webkit_web_view_evaluate_javascript(view, kFetch, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_free(line);
  return G_SOURCE_CONTINUE;
}

void on_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  unknown_length = argc == 3 && std::strcmp(argv[1], "--unknown-length") == 0;
  if (argc != 2 && !unknown_length) {
    std::fprintf(stderr, "usage: %s [--unknown-length] <reply JSON file>\n", argv[0]);
    return 2;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(argv[argc - 1], &contents, &length, &error)) {
    std::fprintf(stderr, "%s\n", error->message);
    return 2;
  }
  reply = g_bytes_new_take(contents, length);

  const std::string data = std::string(g_get_user_data_dir()) + "/app.zelk.bare-reply";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/app.zelk.bare-reply";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, "zelk", serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", serve_ipc, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "zelk");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "done");
  g_signal_connect(content, "script-message-received::done", G_CALLBACK(on_done), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_loaded), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "zelk://localhost/index.html");

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
  return 0;
}
