// The set-up step: runs once on the main thread when the window shell's loop is ready, creates
// and registers the program's shared states in their fixed order and starts the background
// tasks. Each later area adds itself through its register_* step in setup.cpp, in the order the
// steps stand there; nothing else of the program registers states.
#pragma once

#include <expected>
#include <string>

#include "app/startup.hpp"
#include "signin/state.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

std::expected<void, std::string> setup(const webshell::AppHandle& app, const StartupReport& report);

// The sign-in state's status callback: every status goes to the page; a signed-in one also brings
// the main window forward (un-minimised, shown, focused; each refusal logged at debug and the
// next request still made). Callable from any thread.
void show_main_window(const webshell::AppHandle& app, const signin::BrowserAuthStatus& status);

}  // namespace zelk::desktop::app
