/*
 * Runs an SDK request on a worker thread and settles a promise with its outcome. `start` copies
 * the request into a WorkState and queues it, run_work fills in the result, and complete_work
 * settles the promise on the JavaScript thread and frees the state. The cancel flag is shared with
 * the call object and may be set while the worker runs; the other fields pass from one step to the
 * next. A successful result moves on into a ResultState owned by the JavaScript result object.
 */
#include "napi/sdk_execute.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/sdk/execute.hpp"

namespace zelk::bridge::napi {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;
using Outcome = std::expected<sdk::ExecutionResult, sdk::CallError>;

// Holds its own share of the flag, so the call object may be collected before the work ends, or
// outlive it, without leaving a dangling pointer.
struct CallState {
  Flag cancel;
};

struct WorkState {
  common::SecretBuffer request;
  // Stays empty until run_work has run; complete_work reports an empty one as an internal failure.
  std::optional<Outcome> result;
  Flag cancel;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
};

struct ResultState {
  std::optional<sdk::ExecutionResult> result;
  bool released = false;
};

constexpr std::string_view kResourceName = "zelk_runtime_execute";

void throw_binding_failed(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  napi_throw_error(env, std::string(kErrorCode).c_str(), std::string(kSdkBindingFailed).c_str());
}

void reject(napi_env env, napi_deferred deferred, std::string_view code, std::string_view message) {
  napi_value code_value = nullptr;
  napi_value message_value = nullptr;
  napi_value error = nullptr;
  if (napi_create_string_utf8(env, code.data(), code.size(), &code_value) != napi_ok ||
      napi_create_string_utf8(env, message.data(), message.size(), &message_value) != napi_ok ||
      napi_create_error(env, code_value, message_value, &error) != napi_ok)
    return;
  napi_reject_deferred(env, deferred, error);
}

napi_value undefined(napi_env env) {
  napi_value out = nullptr;
  napi_get_undefined(env, &out);
  return out;
}

// Only sets the flag that execute_v1 was given; it neither waits for the work nor settles the
// promise, and after completion it has no effect.
napi_value cancel(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  void* state = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr) == napi_ok && self != nullptr &&
      napi_unwrap(env, self, &state) == napi_ok && state != nullptr) {
    static_cast<CallState*>(state)->cancel->store(true, std::memory_order_release);
  }
  return undefined(env);
}

// Removing the wrap detaches the state and its finalizer, so the state is deleted once: a second
// release() finds nothing wrapped and just returns undefined.
napi_value release_result(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  void* state = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, &self, nullptr) == napi_ok && self != nullptr &&
      napi_remove_wrap(env, self, &state) == napi_ok && state != nullptr) {
    auto* held = static_cast<ResultState*>(state);
    held->result.reset();
    held->released = true;
    delete held;
  }
  return undefined(env);
}

void finalize_call(napi_env, void* data, void*) { delete static_cast<CallState*>(data); }
// Runs when a result object is collected without release() having been called.
void finalize_result(napi_env, void* data, void*) { delete static_cast<ResultState*>(data); }

void run_work(napi_env, void* data) {
  auto* work = static_cast<WorkState*>(data);
  try {
    work->result.emplace(sdk::execute_v1(work->request.span(), *work->cancel));
  } catch (...) {
    // An exception must not leave the worker callback, so it is stored as an internal error for
    // complete_work to report.
    work->result.emplace(std::unexpected(sdk::CallError::Internal));
  }
}

// Builds {bytes, release} holding the result; false when a Node-API call failed (the state is
// then freed here).
bool resolve_with(napi_env env, napi_deferred deferred, sdk::ExecutionResult result) {
  // The unique_ptr frees the state on each early return until the wrap has succeeded.
  auto state = std::make_unique<ResultState>();
  state->result.emplace(std::move(result));
  const auto& bytes = state->result->bytes;
  napi_value object = nullptr;
  napi_value buffer = nullptr;
  napi_value array = nullptr;
  napi_value release = nullptr;
  void* data = nullptr;
  if (napi_create_object(env, &object) != napi_ok ||
      napi_create_arraybuffer(env, bytes.size(), &data, &buffer) != napi_ok || (data == nullptr && bytes.size() > 0))
    return false;
  // The bytes are copied into memory JavaScript owns, so the array stays readable after release()
  // has dropped the native result. An empty result may come with a null data pointer and skips the
  // copy.
  if (bytes.size() > 0) std::memcpy(data, bytes.data(), bytes.size());
  if (napi_create_typedarray(env, napi_uint8_array, bytes.size(), buffer, 0, &array) != napi_ok ||
      napi_set_named_property(env, object, "bytes", array) != napi_ok ||
      napi_create_function(env, "release", 7, release_result, nullptr, &release) != napi_ok ||
      napi_set_named_property(env, object, "release", release) != napi_ok ||
      napi_wrap(env, object, state.get(), finalize_result, nullptr, nullptr) != napi_ok)
    return false;
  // The wrapped object owns the state from here on; keeping it in the unique_ptr as well would
  // delete it twice.
  state.release();
  return napi_resolve_deferred(env, deferred, object) == napi_ok;
}

// The status is not needed, because work that was cancelled before it ran leaves the result empty.
// The unique_ptr frees the state on return, after the work handle has been read for deletion.
void complete_work(napi_env env, napi_status, void* data) {
  std::unique_ptr<WorkState> work(static_cast<WorkState*>(data));
  std::optional<Outcome> outcome = std::move(work->result);
  work->result.reset();
  try {
    // Internal errors and a missing result are taken out first, so any other CallError is reported
    // as an invalid request.
    if (!outcome || (!*outcome && (*outcome).error() == sdk::CallError::Internal)) {
      reject(env, work->deferred, "runtime.internal", "Native SDK operation failed.");
    } else if (!*outcome) {
      reject(env, work->deferred, "runtime.invalid_request", "Native SDK request is invalid.");
    } else if (!resolve_with(env, work->deferred, std::move(**outcome))) {
      reject(env, work->deferred, "runtime.internal", "Native result allocation failed.");
    }
  } catch (...) {
    reject(env, work->deferred, "runtime.internal", "Native result allocation failed.");
  }
  napi_delete_async_work(env, work->work);
}

// Every step of `execute`; false when one failed (the caller throws unless an exception is
// already pending).
napi_value start(napi_env env, napi_callback_info info) {
  napi_value argv[1] = {nullptr};
  std::size_t argc = 1;
  // argc comes back as the real count, so execute() with 0 arguments and execute(a, b) with 2 are
  // both refused.
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc != 1) return nullptr;
  napi_typedarray_type type{};
  std::size_t length = 0;
  void* bytes = nullptr;
  // The length counts elements, which equals bytes only because the type must be Uint8Array.
  if (napi_get_typedarray_info(env, argv[0], &type, &length, &bytes, nullptr, nullptr) != napi_ok ||
      type != napi_uint8_array || bytes == nullptr || length < 1 || length > sdk::kMaxRequestBytes)
    return nullptr;

  auto work = std::make_unique<WorkState>();
  // JavaScript may change or drop its array while the worker is running, so the worker gets its
  // own copy.
  work->request = common::SecretBuffer(std::span(static_cast<const std::uint8_t*>(bytes), length));
  Flag flag = std::make_shared<std::atomic<bool>>(false);
  work->cancel = flag;

  napi_value promise = nullptr;
  napi_value name = nullptr;
  if (napi_create_promise(env, &work->deferred, &promise) != napi_ok) return nullptr;
  if (napi_create_string_utf8(env, kResourceName.data(), kResourceName.size(), &name) != napi_ok ||
      napi_create_async_work(env, nullptr, name, run_work, complete_work, work.get(), &work->work) != napi_ok) {
    // The promise was never handed out; it stays unsettled and is collected.
    return nullptr;
  }
  if (napi_queue_async_work(env, work->work) != napi_ok) {
    // Work that was never queued never reaches complete_work, so its handle is deleted here and
    // the unique_ptr frees the state.
    napi_delete_async_work(env, work->work);
    return nullptr;
  }
  // From here the work state belongs to the queued work; complete_work frees it.
  work.release();

  auto call = std::make_unique<CallState>(CallState{std::move(flag)});
  napi_value object = nullptr;
  napi_value cancel_fn = nullptr;
  // The work is already queued, but complete_work runs on this same thread and so cannot settle
  // the promise before this function returns. If a step fails here, execute throws while the work
  // still runs and frees its own state.
  if (napi_create_object(env, &object) != napi_ok ||
      napi_create_function(env, "cancel", 6, cancel, nullptr, &cancel_fn) != napi_ok ||
      napi_set_named_property(env, object, "cancel", cancel_fn) != napi_ok ||
      napi_set_named_property(env, object, "completion", promise) != napi_ok ||
      napi_wrap(env, object, call.get(), finalize_call, nullptr, nullptr) != napi_ok)
    return nullptr;
  call.release();
  return object;
}

}  // namespace

// Catches C++ exceptions such as a failed allocation, so that they reach JavaScript as the same
// binding error as a null return from `start`.
napi_value sdk_execute(napi_env env, napi_callback_info info) {
  napi_value out = nullptr;
  try {
    out = start(env, info);
  } catch (...) {
    out = nullptr;
  }
  if (out == nullptr) throw_binding_failed(env);
  return out;
}

}  // namespace zelk::bridge::napi
