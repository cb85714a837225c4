// A probe that makes the entry page's first script observable from the native side: the page's
// first inline script sets the theme attribute on the document element, and the probe, added at
// document start, posts the page's own clock (milliseconds since the epoch) to a script-message
// handler at that moment. Start-up benchmarks add it to the program (only in builds with test
// hooks) and to a bare WebKitGTK window alike, so both are timed the same way.
//
// Header-only on purpose: the bare window includes it without linking the window shell.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <webkit2/webkit2.h>

namespace zelk::webshell::probe {

inline constexpr const char* kFirstScriptHandler = "zelkFirstScript";

// Pages of the app scheme only; a page loaded later in the same view (a reload) posts again.
inline constexpr const char* kFirstScriptProbe = R"JS((function () {
  if (location.protocol !== "zelk:") return;
  var seen = false;
  new MutationObserver(function () {
    if (seen) return;
    seen = true;
    window.webkit.messageHandlers.zelkFirstScript.postMessage(performance.timeOrigin + performance.now());
  }).observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
})();)JS";

using FirstScriptSeen = std::function<void(double epoch_ms)>;

namespace detail {

inline void on_first_script(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_number(value)) return;
  (*static_cast<FirstScriptSeen*>(data))(jsc_value_to_double(value));
}

inline void drop_callback(gpointer data, GClosure*) { delete static_cast<FirstScriptSeen*>(data); }

}  // namespace detail

// Adds the probe to every page of `manager` and calls `seen` on the main thread each time a page
// reports its first script. Add it before the views load their pages.
inline void add_first_script_probe(WebKitUserContentManager* manager, FirstScriptSeen seen) {
  const std::string signal = std::string("script-message-received::") + kFirstScriptHandler;
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(detail::on_first_script),
                        new FirstScriptSeen(std::move(seen)), detail::drop_callback, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler(manager, kFirstScriptHandler);
  WebKitUserScript* script = webkit_user_script_new(kFirstScriptProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// The probe writing one line per report, "first-script <epoch ms> <pid>", appended to `file`
// (created when missing), for a harness that started the process.
inline void add_first_script_probe_file(WebKitUserContentManager* manager, std::string file) {
  add_first_script_probe(manager, [file = std::move(file)](double at) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "first-script %.3f %d\n", at, static_cast<int>(::getpid()));
    if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(n));
    ::close(fd);
  });
}

}  // namespace zelk::webshell::probe
