/*
 * Builds the program's access-control table and checks it from two sides: the raw grants it holds,
 * and the answers the admission check gives when a window asks for a command. Both tests build a
 * fresh table and stop at once if that fails, because the lines after it dereference the result.
 * The expected counts, keys and refusal texts are written out by hand, so a changed grant has to
 * be changed here too.
 */
#include "config/access_control.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zelk::desktop::config {
namespace {

using webshell::Admission;
using webshell::Dispatch;
using webshell::Refusal;

// Flattens the admission variant to one string, so grants and refusals fit in the same table.
// Whatever is not a Refusal reads as "admitted", and the window label fills two members of the
// request.
std::string outcome(const webshell::AccessControl& acl, std::string_view command, std::string_view window = "main",
                    bool local = true) {
  auto admission = webshell::admit(acl, {command, window, window, local, true});
  if (auto* r = std::get_if<Refusal>(&admission)) return r->text;
  return "admitted";
}

TEST(GrantedCommands, TheCapabilityResolvesToTheNinetyNineKeys) {
  auto acl = build_access_control();
  ASSERT_TRUE(acl) << acl.error();
  EXPECT_EQ(acl->allowed_commands.size(), 99u);
  EXPECT_TRUE(acl->denied_commands.empty());
  EXPECT_TRUE(acl->command_scopes.empty());
  EXPECT_TRUE(acl->global_scopes.empty());
  EXPECT_FALSE(acl->lists_own_commands);

  std::map<std::string, int> per_namespace;
  for (const auto& [key, grants] : acl->allowed_commands) {
    const auto parts = webshell::split_command_name(key);
    ASSERT_TRUE(parts.plugin) << key;
    ++per_namespace[parts.ns];
    // The size is asserted, not merely expected, because the next lines read grants[0].
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_EQ(grants[0].context.kind, webshell::ExecutionContext::Kind::Local);
    EXPECT_FALSE(grants[0].scope_id);
  }
  // The counts add up to the 99 keys checked above. Comparing whole maps also catches a namespace
  // that is missing or new.
  const std::map<std::string, int> expected = {{"app", 8},  {"dialog", 3},    {"event", 4}, {"fs", 2},
                                               {"image", 5}, {"log", 1},      {"menu", 22}, {"path", 8},
                                               {"process", 1}, {"resources", 1}, {"tray", 12}, {"webview", 4},
                                               {"window", 28}};
  EXPECT_EQ(per_namespace, expected);
  // Counts alone would miss one key swapped for another in the same namespace, so some keys are
  // checked by name.
  for (auto key : {"plugin:fs|read_text_file", "plugin:fs|write_text_file", "plugin:dialog|message",
                   "plugin:dialog|open", "plugin:dialog|save", "plugin:log|log", "plugin:process|restart",
                   "plugin:event|listen", "plugin:event|unlisten", "plugin:app|version",
                   "plugin:window|internal_toggle_maximize"}) {
    EXPECT_TRUE(acl->allowed_commands.contains(key)) << key;
  }
}

TEST(GrantedCommands, AdmissionOfTheMainWindowAndOfAnythingElse) {
  auto acl = build_access_control();
  ASSERT_TRUE(acl);
  // "settings_get" has no plugin prefix and is admitted without a key of its own, while a plugin
  // command needs its exact key: "title" passes and "set_title" does not.
  const std::pair<std::string_view, std::string_view> main_window[] = {
      {"plugin:window|title", "admitted"},
      {"plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|close", "Command plugin:window|close not allowed by ACL"},
      {"plugin:process|restart", "admitted"},
      {"plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
      {"plugin:shell|open", "Command plugin:shell|open not allowed by ACL"},
      {"plugin:updater|download_and_install", "Command plugin:updater|download_and_install not allowed by ACL"},
      {"plugin:dialog|message", "admitted"},
      {"plugin:fs|read_file", "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:window", "Command plugin:window not allowed by ACL"},
      {"settings_get", "admitted"},
  };
  for (auto [command, expected] : main_window) EXPECT_EQ(outcome(*acl, command), expected) << command;
  EXPECT_EQ(outcome(*acl, "plugin:window|title", "settings"), "Command plugin:window|title not allowed by ACL");
  EXPECT_EQ(outcome(*acl, "plugin:window|title", "main", false), "Command plugin:window|title not allowed by ACL");
  // A command that needs no key is still refused when the request is not local.
  EXPECT_EQ(outcome(*acl, "settings_get", "main", false), "Command settings_get not allowed by ACL");
}

}  // namespace
}  // namespace zelk::desktop::config
