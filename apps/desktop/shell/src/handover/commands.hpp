// The web UI's command of the workspace switch (`account_switch_workspace`) and the set-up step of
// this area: the device sync vault the hand-over reaches, managed for the rest of the run. (The
// sign-out command, which also ends a browser sign-in, is an account command of `app`.)
#pragma once

#include <expected>
#include <string>

#include "commands/table.hpp"
#include "session/manager.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::handover {

// account_switch_workspace.
void register_handover_commands(commands::CommandTable& commands);
// Manages the vault (the session store's state until the sync keys area supplies the real one).
std::expected<void, std::string> register_handover(const webshell::AppHandle& app);

// Fills the session store's workspace rebinder slot with the daemon's workspace reconciler, which
// reaches the other states through the app when it runs; refused when the slot is filled.
std::expected<void, std::string> install_workspace_rebinder(const webshell::AppHandle& app,
                                                            session::SessionManager& sessions);

}  // namespace zelk::desktop::handover
