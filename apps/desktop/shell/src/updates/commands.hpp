// The update commands of the web UI and what they take from the program: `update_check_signed`,
// `update_download_signed`, `update_reveal_signed`, `update_install_signed` and
// `prepare_for_update`, over the managed `UpdateSecurity`, the settings store, the supervisor and
// the daemon API client.
#pragma once

#include <filesystem>
#include <optional>

#include "commands/table.hpp"
#include "settings/environment.hpp"
#include "updates/state.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::update_security {

// <XDG data folder>/<application identifier>: XDG_DATA_HOME when it is an absolute path, else
// <home>/.local/share; none when neither is known.
std::optional<std::filesystem::path> app_data_folder(std::string_view identifier,
                                                     const settings::Environment& env = settings::process_environment());

// The program's release host, keys, clock and folders, and a channel resolver over its states.
UpdateEnv program_update_env(const webshell::AppHandle& app);

void register_update_commands(commands::CommandTable& table);

}  // namespace zelk::desktop::update_security
