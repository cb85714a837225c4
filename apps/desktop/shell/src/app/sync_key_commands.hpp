// The sync-key commands of the page over the program's managed states.
#pragma once

#include "commands/table.hpp"
#include "native_sync/ceremonies.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

// sync_keys_setup, sync_keys_recover, sync_keys_rotation_code, sync_keys_lock, sync_keys_unlock,
// sync_keys_state (the workspace keys' public state) and sync_reset_offer (the committed reset
// the signed-in workspace waits for).
void register_sync_key_commands(commands::CommandTable& commands);
native_sync::CeremonyEnv sync_key_ceremony_env(const webshell::AppHandle& app);

}  // namespace zelk::desktop::app
