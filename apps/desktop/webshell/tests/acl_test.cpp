/*
 * Checks how a command call is admitted and how the grants behind that decision are built. The
 * admission tests fill an AccessControl by hand, pass a request to admit and compare the result as
 * text made by outcome. The capability test covers the step before: resolve_capability fills
 * allowed_commands and denied_commands from a catalogue of permissions. Both maps are keyed by
 * full command names such as "plugin:fs|read".
 */
#include "zelk/webshell/acl.hpp"

#include <gtest/gtest.h>

namespace zelk::webshell {
namespace {

// Grants a command to windows labelled "main", and to local content only.
CommandGrant main_local() { return CommandGrant{{"main"}, {}, {ExecutionContext::Kind::Local, ""}, std::nullopt}; }

AccessControl sample_acl() {
  AccessControl acl;
  acl.allowed_commands["plugin:window|title"] = {main_local()};
  acl.allowed_commands["plugin:app|version"] = {main_local()};
  acl.allowed_commands["plugin:fs|read_text_file"] = {main_local()};
  return acl;
}

// Folds the result into text so that one table can expect any kind. std::get throws on a kind not
// handled here, which fails the test. The number counts the grants handed on; 0 means admitted
// without one.
std::string outcome(const Admission& a) {
  if (std::holds_alternative<Drop>(a)) return "drop";
  if (auto* r = std::get_if<Refusal>(&a)) return r->text;
  const auto& d = std::get<Dispatch>(a);
  return "dispatch " + std::to_string(d.grants.size());
}

TEST(Admission, FollowsKeyOriginKindAndGrants) {
  const auto acl = sample_acl();
  struct Case {
    std::string command;
    std::string window;
    bool local;
    bool key;
    std::string expected;
  };
  // Without the key a call is dropped with no message, even one that would dispatch with it. With
  // the key, a "plugin:" name needs a grant that fits window and origin, while an own command such
  // as settings_get passes with 0 grants, but from local content only. A plugin name without a bar
  // is refused.
  const Case cases[] = {
      {"plugin:window|title", "main", true, true, "dispatch 1"},
      {"plugin:window|title", "main", true, false, "drop"},
      {"settings_get", "main", true, false, "drop"},
      {"plugin:window|set_title", "main", true, true, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|title", "other", true, true, "Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", "main", false, true, "Command plugin:window|title not allowed by ACL"},
      {"settings_get", "main", true, true, "dispatch 0"},
      {"settings_get", "other", true, true, "dispatch 0"},
      {"settings_get", "main", false, true, "Command settings_get not allowed by ACL"},
      {"plugin:window", "main", true, true, "Command plugin:window not allowed by ACL"},
      {"plugin:", "main", true, true, "Command plugin: not allowed by ACL"},
  };
  for (const auto& c : cases) {
    AdmissionRequest request{c.command, c.window, c.window, c.local, c.key};
    EXPECT_EQ(outcome(admit(acl, request)), c.expected) << c.command << " from " << c.window;
  }
}

TEST(Admission, DeniedGrantsWinAndListedOwnCommandsAreChecked) {
  auto acl = sample_acl();
  // The same grant now stands in both maps; the denied one decides.
  acl.denied_commands["plugin:app|version"] = {main_local()};
  EXPECT_EQ(outcome(admit(acl, {"plugin:app|version", "main", "main", true, true})),
            "Command plugin:app|version not allowed by ACL");

  // From here an own command is checked like a plugin's: refused while unlisted, dispatched with 1
  // grant once listed.
  acl.lists_own_commands = true;
  EXPECT_EQ(outcome(admit(acl, {"settings_get", "main", "main", true, true})),
            "Command settings_get not allowed by ACL");
  acl.allowed_commands["settings_get"] = {main_local()};
  EXPECT_EQ(outcome(admit(acl, {"settings_get", "main", "main", true, true})), "dispatch 1");
}

TEST(Admission, WebviewPatternsAndGlobsMatchLabels) {
  AccessControl acl;
  // A match on either list is enough: "tool-1" fits by window, "panel2" by webview. "?" takes one
  // character, so "panel22" fails.
  acl.allowed_commands["plugin:app|name"] = {
      CommandGrant{{"tool-*"}, {"panel?"}, {ExecutionContext::Kind::Local, ""}, std::nullopt}};
  EXPECT_EQ(outcome(admit(acl, {"plugin:app|name", "tool-1", "x", true, true})), "dispatch 1");
  EXPECT_EQ(outcome(admit(acl, {"plugin:app|name", "x", "panel2", true, true})), "dispatch 1");
  EXPECT_EQ(outcome(admit(acl, {"plugin:app|name", "x", "panel22", true, true})),
            "Command plugin:app|name not allowed by ACL");
}

TEST(CommandNames, SplitAtPrefixAndFirstBar) {
  auto a = split_command_name("plugin:fs|read_text_file");
  EXPECT_TRUE(a.plugin);
  EXPECT_EQ(a.ns, "fs");
  EXPECT_EQ(a.command, "read_text_file");
  auto b = split_command_name("plugin:window");
  EXPECT_EQ(b.ns, "window");
  EXPECT_EQ(b.command, "");
  // Only the first bar splits; later ones stay in the command.
  auto c = split_command_name("plugin:a|b|c");
  EXPECT_EQ(c.ns, "a");
  EXPECT_EQ(c.command, "b|c");
  auto d = split_command_name("api_request");
  EXPECT_FALSE(d.plugin);
  EXPECT_EQ(d.command, "api_request");
}

TEST(Capabilities, ExpandDefaultSetsAcrossNamespaces) {
  AccessControl acl;
  PermissionManifest core;
  // A set may point into another namespace: "core:default" leads to "core:window:default", and
  // that to allow-title and deny-close. The command key drops "core:", giving
  // "plugin:window|title".
  core.default_set = PermissionSet{"default", "", {"core:window:default"}};
  acl.catalogue["core"] = core;
  PermissionManifest window;
  window.permissions["allow-title"] = Permission{"allow-title", {"title"}, {}, {}, {}, {}};
  window.permissions["deny-close"] = Permission{"deny-close", {}, {"close"}, {}, {}, {}};
  window.default_set = PermissionSet{"default", "", {"allow-title", "deny-close"}};
  acl.catalogue["core:window"] = window;
  PermissionManifest fs;
  fs.permissions["allow-read"] = Permission{"allow-read", {"read"}, {}, {}, {}, {}};
  fs.permission_sets["reads"] = PermissionSet{"reads", "", {"allow-read"}};
  acl.catalogue["fs"] = fs;

  Capability capability{{"main"}, {}, {}, {"core:default", "fs:reads"}};
  ASSERT_TRUE(resolve_capability(acl, capability));
  ASSERT_EQ(acl.allowed_commands.size(), 2u);
  // ASSERT stops the test on a missing key; operator[] further down would create an empty list,
  // and front() on that is undefined.
  ASSERT_TRUE(acl.allowed_commands.contains("plugin:window|title"));
  ASSERT_TRUE(acl.allowed_commands.contains("plugin:fs|read"));
  ASSERT_TRUE(acl.denied_commands.contains("plugin:window|close"));
  EXPECT_EQ(acl.allowed_commands["plugin:fs|read"].front().windows, std::vector<std::string>{"main"});

  Capability unknown{{"main"}, {}, {}, {"fs:allow-write"}};
  auto failed = resolve_capability(acl, unknown);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unknown permission fs:allow-write");

  // The two sets name each other. Resolving must end in an error instead of following the cycle
  // for ever.
  acl.catalogue["loop"].permission_sets["a"] = PermissionSet{"a", "", {"b"}};
  acl.catalogue["loop"].permission_sets["b"] = PermissionSet{"b", "", {"a"}};
  EXPECT_FALSE(resolve_capability(acl, Capability{{"main"}, {}, {}, {"loop:a"}}));
}

}  // namespace
}  // namespace zelk::webshell
