// The two entry points of the Node-API module as a Node host finds them in the shared library.
#include <cstdint>

#include <dlfcn.h>
#include <gtest/gtest.h>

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
