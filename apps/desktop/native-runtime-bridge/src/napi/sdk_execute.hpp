// The asynchronous SDK entry of the module, `execute(request)`: the request (one Uint8Array of 1
// to 16384 bytes) is copied and run on the Node-API worker pool; the call returns at once an
// object with `cancel()` and the `completion` promise. The promise resolves with a result object
// ({bytes, release()}) that keeps the native result, and with it the verified engine, alive until
// `release()` or until it is collected; it rejects only for an invalid request or an internal
// failure. Only the worker step runs off the JavaScript thread, and it touches no JavaScript value.
#pragma once

#include "napi/call.hpp"

namespace zelk::bridge::napi {

inline constexpr std::string_view kSdkBindingFailed = "Native runtime SDK binding failed.";

napi_value sdk_execute(napi_env env, napi_callback_info info);

}  // namespace zelk::bridge::napi
