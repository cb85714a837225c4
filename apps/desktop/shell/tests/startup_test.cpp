/*
 * Exercises the startup helpers that settle the log folder, the data folder and the app's context.
 * The log folder cases run against real directories and compare failures with the system's own
 * error texts. The fallback reason and the environment variables outlive the test that sets them,
 * so later tests in the same process see what was left behind.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/startup_settings.hpp"
#include "zelk/common/files.hpp"

namespace zelk::desktop::app {
namespace {

namespace fs = std::filesystem;

// Empties and recreates the folder, so files of an earlier run can't decide a result. Two tests
// that run side by side need different names. The environment variable wins over the path compiled
// in.
fs::path scratch(const std::string& name) {
  const char* build = std::getenv("ZELK_TEST_BUILD_DIR");
  fs::path dir = fs::path(build ? build : ZELK_TEST_BUILD_DIR) / "test-scratch" / ("startup-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(LogFolder, IsAcceptedOnlyWhenDesktopLogCanBeCreatedInIt) {
  auto none = prepare_log_folder(std::nullopt);
  EXPECT_FALSE(none.first);
  EXPECT_FALSE(none.second);

  const auto dir = scratch("log-folder");
  auto fresh = prepare_log_folder(dir / "data" / "logs");
  ASSERT_TRUE(fresh.first) << fresh.second.value_or("");
  EXPECT_EQ(*fresh.first, dir / "data" / "logs");
  EXPECT_TRUE(fs::is_regular_file(dir / "data" / "logs" / "desktop.log"));
  EXPECT_EQ(fs::file_size(dir / "data" / "logs" / "desktop.log"), 0u) << "nothing is written";

  std::ofstream(dir / "logs-file") << "not a folder";
  auto blocked = prepare_log_folder(dir / "logs-file");
  EXPECT_FALSE(blocked.first);
  ASSERT_TRUE(blocked.second);
  // What mkdir says about a name taken by a file, not a text made up on the way.
  EXPECT_EQ(*blocked.second, common::os_error_text(EEXIST));

  // Below a file named "logs" nothing can be made.
  fs::create_directories(dir / "data2");
  std::ofstream(dir / "data2" / "logs") << "x";
  // Here a parent of the wanted folder is a file, hence ENOTDIR; above, the folder's own name was
  // taken, hence EEXIST.
  auto deeper = prepare_log_folder(dir / "data2" / "logs" / "deeper");
  EXPECT_FALSE(deeper.first);
  EXPECT_EQ(deeper.second, common::os_error_text(ENOTDIR));

  // The empty last component only adds a trailing slash; the missing parents must still be
  // created.
  auto nested = prepare_log_folder(dir / "a" / "b" / "c" / "");
  EXPECT_TRUE(nested.first) << nested.second.value_or("");
  EXPECT_TRUE(fs::is_regular_file(dir / "a" / "b" / "c" / "desktop.log"));

  // A directory holds the log's name, so the folder itself is fine and only opening the file
  // fails.
  fs::create_directories(dir / "odd" / "desktop.log");
  auto unopenable = prepare_log_folder(dir / "odd");
  EXPECT_FALSE(unopenable.first);
  EXPECT_EQ(unopenable.second, common::os_error_text(EISDIR));
}

// The first check needs a process in which no reason was set before, so repeating this test within
// one process fails.
TEST(LogFolder, TheFallbackReasonIsSetOnce) {
  EXPECT_EQ(log_fallback_reason(), std::nullopt);
  set_log_fallback_reason("Not a directory (os error 20)");
  set_log_fallback_reason("later");
  ASSERT_NE(log_fallback_reason(), std::nullopt);
  EXPECT_EQ(*log_fallback_reason(), "Not a directory (os error 20)");
}

TEST(StartupThread, BuildsTheContextOnItsOwnThread) {
  auto context = build_context_on_startup_thread();
  ASSERT_EQ(context.config.windows.size(), 1u);
  EXPECT_EQ(context.config.windows[0].label, "main");
}

TEST(DataFolder, FromTheEnvironmentTheSettingOrTheDefault) {
  ::setenv("HOME", "/home/someone", 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("ZELK_HOME", "  /srv/zelk \t", 1);
  auto env = resolve_data_folder(std::string("/elsewhere"));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->folder, "/srv/zelk");
  EXPECT_EQ(debug_name(env->source), "Env");

  ::setenv("ZELK_HOME", "", 1);
  // An empty ZELK_HOME counts as unset, so the setting is used.
  auto setting = resolve_data_folder(std::string("/elsewhere"));
  EXPECT_EQ(setting->folder, "/elsewhere");
  EXPECT_EQ(debug_name(setting->source), "Setting");

  // A blank setting is passed over too, which leaves the default below HOME, as XDG_DATA_HOME is
  // unset.
  auto fallback = resolve_data_folder(std::string("   "));
  EXPECT_EQ(fallback->folder, "/home/someone/.local/share/zelk");
  EXPECT_EQ(debug_name(fallback->source), "Default");

  ::unsetenv("HOME");
  // With neither variable nor a setting to build on, there is no folder to give.
  EXPECT_FALSE(resolve_data_folder(std::nullopt));
}

}  // namespace
}  // namespace zelk::desktop::app
