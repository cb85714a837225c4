/*
 * Turns capabilities into tables of allowed and denied commands, and decides from those tables
 * whether a page's command may run. resolve_capability walks a capability's permissions through an
 * Expansion, following sets into their members, and files a grant for each command under the text
 * a page sends, such as "plugin:window|show". admit looks a request up by that same text: denials
 * first, then the allowing grants, which travel on with the dispatch. The tables are filled in
 * place, so a capability counts only for requests admitted after it was resolved.
 */
#include "zelk/webshell/acl.hpp"

#include <fnmatch.h>

#include <set>

namespace zelk::webshell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// The context must agree first (a local grant for a local request, and the reverse); then one
// matching window or webview pattern is enough. A grant without patterns matches nothing.
bool grant_matches(const CommandGrant& grant, const AdmissionRequest& request) {
  const bool context_ok = (grant.context.kind == ExecutionContext::Kind::Local) == request.local;
  if (!context_ok) return false;
  for (const auto& pattern : grant.windows) {
    if (label_matches(pattern, request.window_label)) return true;
  }
  for (const auto& pattern : grant.webviews) {
    if (label_matches(pattern, request.webview_label)) return true;
  }
  return false;
}

// The command key of a catalogue namespace: "core:window" keys its commands under "window".
std::string key_namespace(std::string_view catalogue_ns) {
  constexpr std::string_view core = "core:";
  if (catalogue_ns.starts_with(core)) catalogue_ns.remove_prefix(core.size());
  return std::string(catalogue_ns);
}

struct Expansion {
  AccessControl& acl;
  const Capability& capability;
  // Holds the members on the path being expanded, not all those seen so far: a permission reached
  // through two different sets just adds its grants twice, while one that leads back to itself is
  // reported as a cycle.
  std::set<std::string> visiting;

  CommandGrant grant() const {
    return CommandGrant{capability.windows, capability.webviews, capability.context, std::nullopt};
  }

  std::expected<void, std::string> add_permission(const std::string& ns, const Permission& p) {
    const auto key_ns = key_namespace(ns);
    for (const auto& command : p.allow_commands) {
      acl.allowed_commands["plugin:" + key_ns + "|" + command].push_back(grant());
    }
    for (const auto& command : p.deny_commands) {
      acl.denied_commands["plugin:" + key_ns + "|" + command].push_back(grant());
    }
    return {};
  }

  std::expected<void, std::string> add_set(const std::string& ns, const PermissionSet& set) {
    for (const auto& member : set.permissions) {
      auto done = add_member(ns, member);
      if (!done) return done;
    }
    return {};
  }

  // `member` is "id" (in `ns`) or "other:ns:id" / "other:id".
  std::expected<void, std::string> add_member(const std::string& ns, std::string_view member) {
    std::string member_ns = ns;
    std::string id(member);
    // Split at the last colon, because a namespace may contain colons itself:
    // "core:window:allow-show" gives the namespace "core:window" and the id "allow-show".
    if (auto colon = member.rfind(':'); colon != std::string_view::npos) {
      member_ns = std::string(member.substr(0, colon));
      id = std::string(member.substr(colon + 1));
    }
    const std::string full = member_ns + ":" + id;
    if (!visiting.insert(full).second) return std::unexpected("permission cycle at " + full);
    auto manifest = acl.catalogue.find(member_ns);
    if (manifest == acl.catalogue.end()) {
      return std::unexpected("unknown permission namespace " + member_ns);
    }
    std::expected<void, std::string> done;
    // The id "default" means the manifest's default set and is settled before the named
    // permissions and sets are searched.
    if (id == "default") {
      if (!manifest->second.default_set) {
        return std::unexpected("namespace " + member_ns + " has no default set");
      }
      done = add_set(member_ns, *manifest->second.default_set);
    } else if (auto p = manifest->second.permissions.find(id);
               p != manifest->second.permissions.end()) {
      done = add_permission(member_ns, p->second);
    } else if (auto s = manifest->second.permission_sets.find(id);
               s != manifest->second.permission_sets.end()) {
      done = add_set(member_ns, s->second);
    } else {
      done = std::unexpected("unknown permission " + full);
    }
    visiting.erase(full);
    return done;
  }
};

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  // fnmatch needs terminated strings, which a string_view does not promise. With no flags set, "*"
  // also matches "/" and a leading dot; "main-*" matches "main-2" but not "main".
  const std::string p(pattern);
  const std::string l(label);
  return ::fnmatch(p.c_str(), l.c_str(), 0) == 0;
}

CommandName split_command_name(std::string_view name) {
  CommandName parts;
  if (!name.starts_with(kPluginPrefix)) {
    parts.command = std::string(name);
    return parts;
  }
  parts.plugin = true;
  name.remove_prefix(kPluginPrefix.size());
  const auto bar = name.find('|');
  // Without a bar, `bar` is npos: the whole rest becomes the namespace and the command stays
  // empty.
  parts.ns = std::string(name.substr(0, bar));
  if (bar != std::string_view::npos) parts.command = std::string(name.substr(bar + 1));
  return parts;
}

Admission admit(const AccessControl& acl, const AdmissionRequest& request) {
  if (!request.invoke_key_matches) return Drop{};
  Dispatch dispatch{split_command_name(request.command), {}};
  // A local page's call of one of the program's own commands passes with no grants unless the ACL
  // lists own commands; plugin commands and requests that are not local must find a grant.
  const bool checked = dispatch.name.plugin || !request.local || acl.lists_own_commands;
  if (!checked) return dispatch;

  const std::string key(request.command);
  // One matching denial ends the matter, however many grants would allow the command.
  if (auto denied = acl.denied_commands.find(key); denied != acl.denied_commands.end()) {
    for (const auto& grant : denied->second) {
      if (grant_matches(grant, request)) {
        return Refusal{"Command " + key + " not allowed by ACL"};
      }
    }
  }
  if (auto allowed = acl.allowed_commands.find(key); allowed != acl.allowed_commands.end()) {
    for (const auto& grant : allowed->second) {
      if (grant_matches(grant, request)) dispatch.grants.push_back(grant);
    }
  }
  if (dispatch.grants.empty()) return Refusal{"Command " + key + " not allowed by ACL"};
  return dispatch;
}

std::expected<void, std::string> resolve_capability(AccessControl& acl,
                                                    const Capability& capability) {
  // On an error the grants of the identifiers before it remain in `acl`.
  Expansion expansion{acl, capability, {}};
  for (const auto& identifier : capability.permissions) {
    const auto colon = identifier.rfind(':');
    if (colon == std::string::npos) {
      return std::unexpected("permission " + identifier + " names no namespace");
    }
    auto done = expansion.add_member(identifier.substr(0, colon), identifier);
    if (!done) return done;
  }
  return {};
}

}  // namespace zelk::webshell
