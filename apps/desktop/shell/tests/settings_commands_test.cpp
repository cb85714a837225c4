/*
 * Drives the settings commands against a real store in a scratch folder, with recording hooks in
 * place of the window and the crash reporter. A patch goes through settings_set into the store,
 * and after the store has accepted it the hooks run: the theme first, then the crash-report
 * switch. The tests then compare the JSON reply, the recorded calls, the logs and the file on
 * disk. The last test goes through the command table instead, where arguments are JSON objects and
 * errors are JSON strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/commands.hpp"
#include "zelk/common/log.hpp"
#include "settings_support.hpp"

namespace settings = zelk::desktop::settings;
using settings::AppSettings;
using settings::SettingsStore;
using settings::Theme;
using settings::json::Value;
using settings_test::read_file;
using settings_test::ScratchDir;

namespace {

// Records what settings_set hands to the appearance and crash-reporting owners, in order.
struct Owners {
  std::vector<std::string> calls;
  std::optional<std::string> theme_error;

  // The recording closures capture `this`, so the Owners object must outlive the hooks made from
  // it. The theme call is recorded before theme_error is returned, so a failing hand-over still
  // leaves its entry.
  settings::CommandHooks hooks() {
    settings::CommandHooks h;
    h.apply_theme = [this](Theme t) -> std::expected<void, std::string> {
      calls.push_back("theme " + std::string(settings::theme_name(t)));
      if (theme_error) return std::unexpected(*theme_error);
      return {};
    };
    // A fixed answer: "/srv/zelk" must show up in the configure calls, and in data_dir_info
    // together with the source "setting".
    h.current_home = [] { return settings::ResolvedHome{"/srv/zelk", settings::HomeSource::Setting}; };
    h.configure_crash_reports = [this](bool on, const std::filesystem::path& folder) {
      calls.push_back(std::string("configure ") + (on ? "on " : "off ") + folder.string());
    };
    h.push_daemon_crash_reports = [this](bool on) { calls.push_back(std::string("push ") + (on ? "on" : "off")); };
    return h;
  }
};

class SettingsCommands : public ::testing::Test {
 protected:
  // The order of the members matters: path needs dir, the store loads from path, and hooks points
  // into owners. No file exists at path yet, so each test starts from the defaults.
  ScratchDir dir;
  std::filesystem::path path = dir / "settings.json";
  SettingsStore store = SettingsStore::load(path);
  Owners owners;
  settings::CommandHooks hooks = owners.hooks();
};

TEST_F(SettingsCommands, DataFolderIsRefusedWholeEvenWithNull) {
  // A null data_dir is refused just as a folder would be, and the valid theme beside it is dropped
  // as well.
  auto r = settings::settings_set(store, hooks, Value{{"data_dir", nullptr}, {"theme", "dark"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "use change_data_dir to change the data folder");
  EXPECT_EQ(store.get(), AppSettings{});
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(owners.calls.empty());
}

TEST_F(SettingsCommands, StoreRefusalsPassThroughAndNothingFollows) {
  // One wrong shape, one wrong key and one wrong value. The key update_channel is known to the
  // file reader, but a patch may not name it.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::array({1}), "settings patch must be a JSON object"},
      {Value{{"update_channel", "beta"}, {"theme", "dark"}}, "unknown setting `update_channel`"},
      {Value{{"crash_reports", "no"}}, "invalid setting value: invalid type: string \"no\", expected a boolean"},
  };
  for (const auto& [patch, error] : cases) {
    auto r = settings::settings_set(store, hooks, patch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_TRUE(owners.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SettingsCommands, ThemeOnlyReachesTheAppearance) {
  auto r = settings::settings_set(store, hooks, Value{{"theme", "light"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, R"({"theme":"light","locale":"system","data_dir":null,"check_updates":true,"crash_reports":true,)"
                R"("first_run_completed":false,"onboarding_dismissed":false})");
  // The patch does not name crash_reports, so neither configure nor push is called.
  EXPECT_EQ(owners.calls, std::vector<std::string>{"theme light"});
}

TEST_F(SettingsCommands, CrashSwitchFollowsEvenWhenUnchangedAndAfterTheTheme) {
  // Crash reports are on by default, so naming the key is enough to pass the switch on. The theme
  // stands second in the patch, yet it is applied first.
  auto r = settings::settings_set(store, hooks, Value{{"crash_reports", true}, {"theme", "dark"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(owners.calls, (std::vector<std::string>{"theme dark", "configure on /srv/zelk", "push on"}));

  owners.calls.clear();
  ASSERT_TRUE(settings::settings_set(store, hooks, Value{{"crash_reports", false}}).has_value());
  EXPECT_EQ(owners.calls, (std::vector<std::string>{"configure off /srv/zelk", "push off"}));
}

TEST_F(SettingsCommands, ThemeHandOverFailureIsOnlyLogged) {
  // The store has already taken the theme when the hook fails, so the command succeeds and the
  // failure becomes one warning.
  owners.theme_error = "event loop closed";
  zelk::common::log::Capture logs;
  auto r = settings::settings_set(store, hooks, Value{{"theme", "dark"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(store.get().theme, Theme::Dark);
  auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, zelk::common::log::Level::Warn);
  EXPECT_EQ(entries[0].target, "zelk_desktop_lib");
  EXPECT_EQ(entries[0].message, "could not apply saved window theme: event loop closed");
}

TEST_F(SettingsCommands, RepliesNeverShowTheUpdateRecords) {
  // A patch cannot set the update records, so they are saved under the store's lock.
  ASSERT_TRUE(store.with_lock([](SettingsStore::Locked& locked) {
    AppSettings next = locked.current();
    next.update_channel = settings::UpdateChannel::Beta;
    next.update_security["beta"] = {1, "d", 2};
    return locked.save(std::move(next));
  }));
  // The empty patch changes nothing but still returns the full reply, so both commands are checked
  // on the same settings.
  for (const auto& reply : {settings::settings_get(store), settings::settings_set(store, hooks, Value::object()).value()}) {
    EXPECT_EQ(reply.find("update_"), std::string::npos) << reply;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(reply.rfind("{\"theme\":", 0), 0u) << reply;
  }
  // The records are hidden from the replies only; the file still holds them.
  EXPECT_NE(read_file(path).find("\"update_channel\": \"beta\""), std::string::npos);
}

TEST_F(SettingsCommands, ThroughTheCommandTable) {
  settings::CommandTable table;
  // A path of its own keeps this store apart from the fixture's store.
  auto shared = std::make_shared<SettingsStore>(SettingsStore::load(dir / "shared" / "settings.json"));
  settings::register_commands(table, shared, owners.hooks());
  ASSERT_TRUE(table.contains("settings_get"));
  ASSERT_TRUE(table.contains("settings_set"));
  ASSERT_TRUE(table.contains("data_dir_info"));

  auto set = table.at("settings_set")(Value{{"patch", Value{{"locale", "pt-BR"}}}});
  ASSERT_TRUE(set.has_value());
  EXPECT_NE(set->find(R"("locale":"pt-BR")"), std::string::npos);
  EXPECT_EQ(table.at("settings_get")(Value::object()).value(), *set);

  // Rejections are bare JSON strings.
  auto refused = table.at("settings_set")(Value{{"patch", Value{{"data_dir", "/x"}}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), R"("use change_data_dir to change the data folder")");
  // The quote inside the key is escaped in the JSON error string, while the backtick stays as it
  // is.
  auto unknown = table.at("settings_set")(Value{{"patch", Value{{"a`\"b", 1}}}});
  EXPECT_EQ(unknown.error(), R"("unknown setting `a`\"b`")");
  auto null_patch = table.at("settings_set")(Value{{"patch", nullptr}});
  EXPECT_EQ(null_patch.error(), R"("settings patch must be a JSON object")");
  // Leaving out "patch" is refused too, just as an explicit null is.
  EXPECT_FALSE(table.at("settings_set")(Value::object()).has_value());

  auto info = table.at("data_dir_info")(Value::object());
  ASSERT_TRUE(info.has_value());
  // The comparison stops before the value of platform_default, which the fixed home does not
  // determine.
  EXPECT_EQ(info->rfind(R"({"path":"/srv/zelk","source":"setting","platform_default":)", 0), 0u) << *info;
}

}  // namespace
