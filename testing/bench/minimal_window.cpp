// The baseline of the start-up benchmark: the least a WebKitGTK window needs to show the
// program's entry page. One GtkWindow of the main window's size with one web view, the built web
// UI files served from their folder under the same app scheme and origin, and the first-script
// probe (ZELK_TEST_FIRST_SCRIPT_PROBE names its file, as for the program). Nothing else: no
// command channel, no content-security policy, no daemon.
//
//   zelk_minimal_window <web UI dist folder>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "zelk/webshell/first_script_probe.hpp"

namespace {

std::string dist;

const char* content_type(std::string_view path) {
  struct Type {
    const char* suffix;
    const char* type;
  };
  static constexpr Type kTypes[] = {{".html", "text/html"},      {".js", "text/javascript"},
                                    {".css", "text/css"},        {".svg", "image/svg+xml"},
                                    {".png", "image/png"},       {".json", "application/json"},
                                    {".woff2", "font/woff2"},    {".ico", "image/vnd.microsoft.icon"}};
  for (const auto& t : kTypes) {
    if (path.ends_with(t.suffix)) return t.type;
  }
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (path.find("..") != std::string_view::npos) {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  } else {
    const std::string file = dist + std::string(path);
    g_file_get_contents(file.c_str(), &contents, &length, &error);
  }
  if (error) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), content_type(path));
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <web UI dist folder>\n", argv[0]);
    return 2;
  }
  dist = argv[1];
  gtk_init(&argc, &argv);

  const std::string data = std::string(g_get_user_data_dir()) + "/app.zelk.minimal";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/app.zelk.minimal";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, "zelk", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "zelk");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (const char* probe = std::getenv("ZELK_TEST_FIRST_SCRIPT_PROBE"); probe && *probe) {
    zelk::webshell::probe::add_first_script_probe_file(content, probe);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Zelk");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "zelk://localhost/index.html");

  // The session ending the program (SIGTERM) closes the window like a user would.
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
  return 0;
}
