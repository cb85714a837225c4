// The C ABI for native SDK clients: tokens over a shared cancel flag, the synchronous request
// entry and the result handles. No exception crosses this boundary: an internal failure is the
// status ZELK_RUNTIME_INTERNAL (or NULL from the token constructor).
#include "zelk_runtime_bridge.h"

#include <atomic>
#include <memory>
#include <new>

#include "core/sdk/execute.hpp"

#define ZELK_EXPORT extern "C" __attribute__((visibility("default")))

// The flag is held by shared_ptr, so a running request can keep it alive on its own after the
// token has been freed.
struct zelk_runtime_cancel {
  std::shared_ptr<std::atomic<bool>> flag;
};

struct zelk_runtime_result {
  zelk::bridge::sdk::ExecutionResult result;
};

namespace {
constexpr std::int32_t kAbiVersion = 1;
}  // namespace

ZELK_EXPORT int32_t zelk_runtime_abi_version(void) { return kAbiVersion; }

ZELK_EXPORT zelk_runtime_cancel* zelk_runtime_cancel_new(void) {
  try {
    return new zelk_runtime_cancel{std::make_shared<std::atomic<bool>>(false)};
  } catch (...) {
    return nullptr;
  }
}

// Nothing here sets the flag back to false, so a token once cancelled stays cancelled for later
// calls that use it.
ZELK_EXPORT void zelk_runtime_cancel_request(zelk_runtime_cancel* cancel) {
  if (cancel != nullptr && cancel->flag) cancel->flag->store(true, std::memory_order_release);
}

ZELK_EXPORT void zelk_runtime_cancel_free(zelk_runtime_cancel* cancel) { delete cancel; }

ZELK_EXPORT int32_t zelk_runtime_execute_v1(const uint8_t* request, size_t request_len, zelk_runtime_cancel* cancel,
                                            zelk_runtime_result** out) {
  namespace sdk = zelk::bridge::sdk;
  // Checked alone and first, because the paths below write through `out`; after this a caller sees
  // NULL there unless the call succeeds.
  if (out == nullptr) return ZELK_RUNTIME_INVALID_REQUEST;
  *out = nullptr;
  if (request == nullptr || cancel == nullptr || !cancel->flag || request_len == 0 ||
      request_len > sdk::kMaxRequestBytes) {
    return ZELK_RUNTIME_INVALID_REQUEST;
  }
  try {
    // Once this copy of the pointer exists, freeing the token during the call no longer destroys
    // the flag that execute_v1 is given by reference.
    const std::shared_ptr<std::atomic<bool>> flag = cancel->flag;
    zelk::common::SecretBuffer copy(std::span<const std::uint8_t>(request, request_len));
    auto done = sdk::execute_v1(copy.span(), *flag);
    copy.reset();
    // Shifted by one so that an error whose underlying value is 0 is returned as status 1.
    if (!done) return static_cast<int32_t>(done.error()) + 1;
    *out = new zelk_runtime_result{std::move(*done)};
    return ZELK_RUNTIME_OK;
  } catch (...) {
    *out = nullptr;
    return ZELK_RUNTIME_INTERNAL;
  }
}

// Nothing is copied: the pointer leads into the handle's own bytes and may be used only until
// zelk_runtime_result_free. With a NULL argument `out_len` is not written.
ZELK_EXPORT const uint8_t* zelk_runtime_result_bytes(const zelk_runtime_result* result, size_t* out_len) {
  if (result == nullptr || out_len == nullptr) return nullptr;
  *out_len = result->result.bytes.size();
  return result->result.bytes.data();
}

ZELK_EXPORT void zelk_runtime_result_free(zelk_runtime_result* result) { delete result; }
