/*
 * Runs the choice of the device store's folder over a table of fixed environments, so the real
 * environment plays no part. Each case holds one expected text, which is either the resulting
 * folder or the message of the refusal.
 */
#include "app/device_store.hpp"

#include <gtest/gtest.h>

namespace zelk::desktop::app {
namespace {

using settings::FixedEnvironment;

// ZELK_HOME comes first and gets only "/device" added, while XDG_DATA_HOME and the home folder get
// "zelk/device" below them. An empty, blank or non-UTF-8 ZELK_HOME counts as unset and falls back
// to HOME, but a relative one is refused even though HOME is there.
TEST(DeviceStoreDir, FromTheEnvironment) {
  struct Case {
    const char* name;
    FixedEnvironment env;
    std::string result;  // a folder, or the failure text
  } cases[] = {
      {"ZELK_HOME", {{"ZELK_HOME", "/data/x"}, {"HOME", "/home/u"}}, "/data/x/device"},
      {"ZELK_HOME padded", {{"ZELK_HOME", " \t/data/x \n"}}, "/data/x/device"},
      {"ZELK_HOME empty", {{"ZELK_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/zelk/device"},
      {"ZELK_HOME blank", {{"ZELK_HOME", "   "}, {"HOME", "/home/u"}}, "/home/u/.local/share/zelk/device"},
      {"ZELK_HOME not UTF-8", {{"ZELK_HOME", "/data/\xff"}, {"HOME", "/home/u"}}, "/home/u/.local/share/zelk/device"},
      {"ZELK_HOME relative", {{"ZELK_HOME", "data/x"}, {"HOME", "/home/u"}},
       "ZELK_HOME must name an absolute folder for the device store (it is data/x)"},
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", " /xdg "}, {"HOME", "/home/u"}}, "/xdg/zelk/device"},
      {"XDG_DATA_HOME relative", {{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}},
       "cannot place the device store in xdg/zelk/device: it is not an absolute folder"},
      // No home at all: refused, never a folder under the shared temporary folder.
      {"no home", {{"TMPDIR", "/tmp"}}, "cannot place the device store: no home folder is known (set ZELK_HOME)"},
      {"data_dir setting does not count", {{"USERPROFILE", "/profile"}}, "/profile/.local/share/zelk/device"},
  };
  for (const auto& c : cases) {
    auto got = device_store_dir(c.env);
    // Folder and error are compared as one string, so a wrong outcome shows its own text in the
    // failure.
    EXPECT_EQ(got ? got->string() : got.error(), c.result) << c.name;
  }
}

}  // namespace
}  // namespace zelk::desktop::app
