/*
 * Offers a plugin that passes a file name from the environment to the web shell's first-script
 * probe, once for each content manager, and is not created unless both the build and the
 * environment ask for it.
 */
#include "app/first_script_probe.hpp"

#include <cstdlib>
#include <string>

#include "config/build_settings.hpp"
#include "zelk/webshell/first_script_probe.hpp"

namespace zelk::desktop::app {
namespace {

class FirstScriptProbe final : public webshell::Plugin {
 public:
  explicit FirstScriptProbe(std::string file) : file_(std::move(file)) {}
  std::string_view name() const override { return "first_script_probe"; }
  // Plugins start after the shell made its content manager and before any window loads a page.
  std::expected<void, std::string> start(const webshell::AppHandle& app) override {
    for (auto* manager : app.user_content_managers()) webshell::probe::add_first_script_probe_file(manager, file_);
    return {};
  }
  // The plugin has no commands of its own, so it declines every invocation.
  bool handle(const webshell::AppHandle&, webshell::Invocation&, const webshell::Responder&) override { return false; }

 private:
  std::string file_;
};

}  // namespace

std::shared_ptr<webshell::Plugin> first_script_probe_plugin() {
  // Tested first, so a build without test hooks does not even read the variable.
  if (!config::build::test_hooks) return nullptr;
  const char* file = std::getenv("ZELK_TEST_FIRST_SCRIPT_PROBE");
  // A variable set to nothing counts as unset.
  if (!file || !*file) return nullptr;
  return std::make_shared<FirstScriptProbe>(file);
}

}  // namespace zelk::desktop::app
