// The end of the update flow on this platform: `update_reveal_signed` checks the saved package
// once more and opens the folder that holds it in the desktop's file manager, so that the user
// installs it; `update_install_signed` answers that installation is manual.
//
// The reveal verifies the package and copies its path under the `UpdateSecurity` lock, then lets
// go of the lock before it starts an opener: some openers return only when the program they
// launched exits, and a check or a download must not wait for that.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "updates/state.hpp"

namespace zelk::desktop::update_security {

inline constexpr std::string_view INSTALL_IS_MANUAL = "Linux installation is manual";

// The folder of the verified package (checked against the signed size and digest), or the
// message. Runs under the lock.
Checked<std::filesystem::path> verified_package_folder(UpdateSecurity& security);

// The openers of this system, in the order they are tried: under the Windows Subsystem for
// Linux the Windows shell first, then xdg-open, gio open, gnome-open and kde-open.
std::vector<window::Launcher> reveal_openers();

// Opens `folder` with the first opener that can be started; that opener's exit status decides.
// Standard input, output and error of the opener are connected to nothing.
Checked<void> open_folder(const std::vector<window::Launcher>& openers, const std::filesystem::path& folder);

std::string reveal_folder_error(const std::string& opener_failure);

// The whole command: null's JSON text, or the message. Blocking (an opener is waited for).
Checked<std::string> update_reveal_signed(UpdateSecurity& security, const UpdateEnv& env);

}  // namespace zelk::desktop::update_security
