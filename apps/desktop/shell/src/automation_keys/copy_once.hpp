// Copying a new key's text once to the desktop clipboard: only a key this run created within the
// copy window, whose credential belongs to the daemon's current context and which both the local
// files and the daemon show as live. The text comes from the credential file, goes to the main
// thread in a wiped buffer, and is taken off the clipboard again after its lifetime unless another
// program took the clipboard meanwhile.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "automation_keys/management.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::automation_keys {

// {"copied":true} when the text is on the clipboard, {"copied":false} when the id is not in the
// copy window; otherwise an automation error code.
Reply api_key_copy_once(webshell::AppHandle app, std::string id);

}  // namespace zelk::desktop::automation_keys
