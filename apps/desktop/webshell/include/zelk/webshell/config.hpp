// The window shell's compile-time configuration records: the program's identity, its windows,
// the content-security policy of the pages it serves, and the opaque settings of its plugins.
// This module only describes; it must not read files, the environment or GTK state. The program
// fills these records from constants and hands them over inside a `Context`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelk/common/json.hpp"

namespace zelk::webshell {

// One window the shell creates at start, and the web view inside it (both carry `label`).
struct WindowConfig {
  std::string label = "main";
  // A path of the embedded files ("index.html") or an absolute URL.
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool center = false;
  bool decorations = true;
  bool drag_drop_enabled = true;
  // Asks for the https form of the shell's scheme. WebKitGTK cannot serve https from a custom
  // scheme handler, so on this platform pages always come from "<scheme>://localhost"; the
  // scheme is registered as secure, which gives the page the same secure-context rights.
  bool use_https_scheme = false;
};

struct SecurityConfig {
  // Directive name → one text of space-separated sources. Order is not significant.
  std::unordered_map<std::string, std::string> csp;
  std::optional<std::unordered_map<std::string, std::string>> dev_csp;
  // When true the shell serves pages unchanged (no hashes, no nonces added to the policy).
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  bool freeze_prototype = false;
};

struct ShellConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  // Reverse-domain application identifier; also names the web view's data folders.
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bin;
  // Packaging values with no run-time effect, kept as their JSON form.
  common::json::Value bundle_defaults = common::json::Value::object();
  // Plugin name → its settings object.
  std::map<std::string, common::json::Value> plugins;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
// "MAJOR.MINOR.PATCH[-pre][+build]" with numeric parts without leading zeros.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
std::string to_string(const SemanticVersion& version);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string_view description;
  std::string_view package_name;
};

// Raw RGBA pixels, 4 bytes a pixel, in constant storage.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace zelk::webshell
