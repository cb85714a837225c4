// The set-up step: runs once on the main thread when the window shell's loop is ready, creates
// and registers the program's shared states in their fixed order and starts the background
// tasks. Each later area adds itself through its register_* step in setup.cpp, in the order the
// steps stand there; nothing else of the program registers states.
#pragma once

#include <expected>
#include <string>

#include "app/startup.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

std::expected<void, std::string> setup(const webshell::AppHandle& app, const StartupReport& report);

}  // namespace zelk::desktop::app
