// The compiled configuration of the window shell: the application context `AppContext` (shell
// configuration, embedded web UI files, window icon, package information, access control) and
// the configuration file's text `CONFIG_JSON`. Everything here is built from constants; this
// module must not read files, the environment or the network.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zelk/webshell/context.hpp"

namespace zelk::desktop::config {

using AppContext = webshell::Context;

inline constexpr std::string_view PRODUCT_NAME = "Zelk";
inline constexpr std::string_view VERSION = "0.3.21";
inline constexpr std::string_view PACKAGE_NAME = "zelk-desktop";
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// The configuration file's text, byte for byte (generated with the embedded files).
extern const std::string_view CONFIG_JSON;

// The application identifier compiled into the program; the same value as the top-level
// `identifier` of CONFIG_JSON.
std::string_view builtin_identifier();

// Builds the whole context from constants. Called once per process, on the start-up thread.
// Fails only when the constant data is inconsistent (a build fault), which start-up treats as
// a failure of the start-up thread.
std::expected<AppContext, std::string> build_context();

}  // namespace zelk::desktop::config
