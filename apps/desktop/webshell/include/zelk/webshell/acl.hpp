// Command access control: the catalogue of permissions the shell and its plugins define, the
// allow- and deny-lists a program's capabilities resolve to, and the admission of one command
// request against them. This module decides only; it must not dispatch, log or touch GTK. The
// records are built once before the shell exists and are read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/common/json.hpp"

namespace zelk::webshell {

// Where the sending page comes from: the window's own embedded content, or a remote URL.
struct ExecutionContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url_pattern;  // Remote only: a glob over the page URL
};

struct CommandGrant {
  std::vector<std::string> windows;   // glob patterns over the sending window's label
  std::vector<std::string> webviews;  // glob patterns over the sending web view's label
  ExecutionContext context;
  std::optional<std::uint64_t> scope_id;
};

using ScopeEntry = std::map<std::string, common::json::Value>;

struct Permission {
  std::string identifier;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::optional<std::vector<ScopeEntry>> scope_allow;
  std::optional<std::vector<ScopeEntry>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // members; "ns:id" names another namespace
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
};

struct ScopeEntries {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

struct AccessControl {
  std::map<std::string, PermissionManifest> catalogue;
  // "plugin:<ns>|<command>" (or an own command's plain name) → its grants.
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<std::uint64_t, ScopeEntries> command_scopes;
  std::map<std::string, ScopeEntries> global_scopes;
  // Whether the program's own commands appear in the lists and go through the same check.
  bool lists_own_commands = false;
};

// A capability: what a program grants to which windows, in catalogue terms ("core:default",
// "fs:allow-read-text-file", "dialog:default").
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  ExecutionContext context;
  std::vector<std::string> permissions;
};

// Expands a capability through the catalogue into allow- and deny-lists (the program does this
// when it is built and carries the result). An identifier the catalogue lacks is an error.
std::expected<void, std::string> resolve_capability(AccessControl& acl, const Capability& capability);

// The parts of a command name.
struct CommandName {
  bool plugin = false;
  std::string ns;       // text after "plugin:" up to the first "|"
  std::string command;  // text after that "|"; empty when there is none
};
CommandName split_command_name(std::string_view name);

struct AdmissionRequest {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  bool local = true;
  bool invoke_key_matches = false;
};

struct Dispatch {
  CommandName name;
  std::vector<CommandGrant> grants;  // the matching grants, for scope look-ups
};
struct Refusal {
  std::string text;
};
struct Drop {};  // no reply at all

using Admission = std::variant<Dispatch, Refusal, Drop>;

Admission admit(const AccessControl& acl, const AdmissionRequest& request);

// Glob match with "*" (any run) and "?" (one character) over labels.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace zelk::webshell
