// Where a window's web view may go. Each window shows its own pages only: the origin of the URL it
// was opened with. A top-level load anywhere else (a link the page did not handle, a script
// assigning `location`, a form sent elsewhere) would replace the program's view with a foreign
// page, or with the engine's error page when that site cannot be reached, and nothing in the
// window could bring the program back. So the shell refuses such a navigation, and every request
// for a new window; a page hands outside links to the program, which opens them in the browser.
//
// This module decides from the two URLs alone; it knows nothing of the program's links and opens
// nothing. Subframes get no exception here either: the pages' policy already forbids foreign
// frames, and a frame of the page's own origin stays allowed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::webshell {

// "<scheme>://<host>[:<port>]" of an absolute URL with a host, read as the engine writes URLs
// (the target of a navigation is the engine's own writing): the scheme in lower case; the host of
// a web scheme (http, https, ws, wss, ftp, file) in lower case and its default port left out; the
// host of any other scheme byte for byte as written. The engine keeps such a host as written,
// escapes and case alike, and its origin for "zelk://local%68ost" is not that of
// "zelk://localhost", so the program's commands would refuse that page; upper case it only folds
// for the origin, yet the page's address would still be another spelling. So a window stays on
// the one spelling it was opened with. Nothing for a URL without a host (about:, data:, blob:, a
// text that is not a URL) or with a web scheme's host the engine would not have written.
std::optional<std::string> url_origin(std::string_view url);

// Whether a window opened with `own_url` may load `target` in its web view: both have an origin
// and it is the same one.
bool navigation_allowed(std::string_view own_url, std::string_view target);

}  // namespace zelk::webshell
