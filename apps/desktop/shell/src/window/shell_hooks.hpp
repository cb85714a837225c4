// Where the window module meets the window shell and the command table: the main web view's
// context-menu filter, the main window's fit and its re-fit on a scale change, and the web UI
// commands `set_window_theme` and `open_path`. Start-up and set-up call these; the module holds
// no state of its own here (the appearance state lives in appearance.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/table.hpp"
#include "window/geometry.hpp"
#include "window/open_path.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::window {

// The minimum size of the configured window with this label (for "main": 1200 by 720).
MinSize main_window_min_size(const webshell::AppHandle& app, std::string_view label);

// Set-up: runs install_context_menu_filter on the window's platform web view. The error is the
// window shell's.
std::expected<void, std::string> install_context_menu_filter(const webshell::WebviewWindow& window);

// Set-up: fits the "main" window into its work area with its configured minimum size; nothing
// when there is no such window.
void fit_main_window(const webshell::AppHandle& app);

// The window shell's window-event handler: on a scale-factor change, fits that window again with
// the minimum size of its own label; every other event is ignored.
void refit_on_scale_change(const webshell::AppHandle& app, const webshell::WindowEvent& event);

// The current data folder for `open_path` (the supervisor's home); nothing while no supervisor
// is managed yet, which the command answers as a call before its state is there.
using DataFolderSource = std::function<std::optional<std::filesystem::path>(const webshell::AppHandle&)>;

// The two commands' bodies over the invocation's named arguments: nothing on success, else the
// rejection text (an argument error, or the body's message).
std::expected<void, std::string> set_window_theme_command(const common::json::Value& args);
std::expected<void, std::string> open_path_command(const common::json::Value& args,
                                                   const std::optional<std::filesystem::path>& data_folder,
                                                   Opener& opener);

// Adds `set_window_theme` (arguments `theme`, `chrome`) and `open_path` (argument `path`). Both
// run in place on the calling (main) thread, reply null, and reject with the bare message as a
// JSON string. `opener` defaults to the system opener.
void register_window_commands(commands::CommandTable& table, DataFolderSource data_folder,
                              std::shared_ptr<Opener> opener = nullptr);

}  // namespace zelk::desktop::window
