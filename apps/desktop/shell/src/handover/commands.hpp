// The web UI's command of the sign-out (`cloud_logout`) and the set-up step of this area: the
// device sync vault the hand-over reaches, managed for the rest of the run.
#pragma once

#include <expected>
#include <string>

#include "commands/table.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::handover {

// cloud_logout.
void register_handover_commands(commands::CommandTable& commands);
// Manages the vault (the session store's state until the sync keys area supplies the real one).
std::expected<void, std::string> register_handover(const webshell::AppHandle& app);

}  // namespace zelk::desktop::handover
