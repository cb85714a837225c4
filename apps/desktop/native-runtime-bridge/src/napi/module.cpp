// The module entry: the Node-API version the module is built against and the registration that
// fills `exports` with one function per built row of the table, each carrying its number, and
// then the asynchronous `execute`.
#include <string>

#include "napi/call.hpp"
#include "napi/sdk_execute.hpp"

namespace {

using namespace zelk::bridge::napi;

napi_value init_failed(napi_env env, napi_value exports) {
  napi_throw_error(env, std::string(kErrorCode).c_str(), std::string(kInitFailure).c_str());
  return exports;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return kApiVersion; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  for (const Row& row : rows()) {
    if (row.operation == nullptr) continue;
    const std::string name(row.name);
    napi_value fn = nullptr;
    if (napi_create_function(env, name.c_str(), name.size(), call,
                             reinterpret_cast<void*>(static_cast<std::uintptr_t>(row.number)), &fn) != napi_ok ||
        napi_set_named_property(env, exports, name.c_str(), fn) != napi_ok)
      return init_failed(env, exports);
  }
  napi_value execute = nullptr;
  if (napi_create_function(env, "execute", 7, sdk_execute, nullptr, &execute) != napi_ok ||
      napi_set_named_property(env, exports, "execute", execute) != napi_ok)
    return init_failed(env, exports);
  return exports;
}

}  // extern "C"
