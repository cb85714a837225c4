// The commands granted to the web UI: the permission catalogue of the window shell and its
// plugins, the program's one capability (window "main", local content only) and the allow-list
// it resolves to. Data only; the window shell does the admission.
#pragma once

#include <expected>
#include <string>

#include "zelk/webshell/acl.hpp"

namespace zelk::desktop::config {

// The catalogue as the window shell and its plugins define it.
std::map<std::string, webshell::PermissionManifest> permission_catalogue();

// The program's capability in catalogue terms.
webshell::Capability main_capability();

// Catalogue plus the resolved allow-list; nothing denied, no scopes, own commands not listed.
// Fails only if the constant data above does not resolve.
std::expected<webshell::AccessControl, std::string> build_access_control();

}  // namespace zelk::desktop::config
