// Start-up timing: a build with test hooks, run with ZELK_TEST_FIRST_SCRIPT_PROBE naming a file,
// appends "first-script <epoch ms> <pid>" to that file when the entry page's first script has run
// (the start-up benchmark reads it). Other builds, and runs without the setting, add nothing.
#pragma once

#include <memory>

#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

// The plugin that adds the probe, or null when it is not asked for.
std::shared_ptr<webshell::Plugin> first_script_probe_plugin();

}  // namespace zelk::desktop::app
