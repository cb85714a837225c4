// The two entry points of the Node-API module as a Node host finds them in the shared library,
// and that the library exports nothing else but the C ABI of its header.
#include <cstdint>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "fixtures/process.hpp"

TEST(NapiModule, AnswersTheNodeApiVersionItIsBuiltAgainst) {
  // Lazy binding: the Node-API functions the module calls are the host's and are not needed here.
  void* module = ::dlopen(ZELK_BRIDGE_MODULE_FILE, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  using Version = std::int32_t (*)();
  auto version = reinterpret_cast<Version>(::dlsym(module, "node_api_module_get_api_version_v1"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 8);
  EXPECT_NE(::dlsym(module, "napi_register_module_v1"), nullptr);
  ::dlclose(module);
}

// Every other symbol of the core, the common library and the C++ pieces linked in stays inside:
// exported, it could bind to (or be bound by) another module loaded into the same daemon.
TEST(NapiModule, ExportsOnlyItsEntryPoints) {
  std::set<std::string> expected{"napi_register_module_v1", "node_api_module_get_api_version_v1"};
  std::ifstream header(ZELK_BRIDGE_ABI_HEADER);
  std::stringstream text;
  text << header.rdbuf();
  const std::string declarations = text.str();
  const std::regex function(R"(\b(zelk_runtime_[a-z0-9_]+)\()");
  for (auto it = std::sregex_iterator(declarations.begin(), declarations.end(), function); it != std::sregex_iterator();
       ++it)
    expected.insert((*it)[1].str());
  ASSERT_GE(expected.size(), 9u) << declarations;

  auto listed = zelk::test::fixtures::run_command({"nm", "-D", "--defined-only", "--format=posix", ZELK_BRIDGE_MODULE_FILE});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  std::set<std::string> exported;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    exported.insert(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(exported, expected);
}
