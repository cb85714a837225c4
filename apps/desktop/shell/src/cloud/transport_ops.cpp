/*
 * Each coroutine here hands one blocking cloud function to `runtime.run_blocking` and returns what
 * it yields, so the awaiting code is not held up by the network call. They share no state with
 * each other: client, keys and request come in by value and belong to that one call. Only
 * `runtime` is a reference, so it must outlive the await.
 */
#include "cloud/transport_ops.hpp"

namespace zelk::desktop::cloud {

boost::asio::awaitable<NativeResult<NativeCreateReplyV2>> create_transaction(webshell::AsyncRuntime& runtime,
                                                                             Client client, DeviceKeys keys,
                                                                             NativeCreateRequest request) {
  // The lambda may capture by reference because `client`, `keys` and `request` live in this
  // coroutine's frame, which is suspended here during the call. Making them reference parameters
  // would break this: an awaitable starts only when awaited, perhaps after the caller's
  // temporaries are gone.
  co_return co_await runtime.run_blocking([&] { return native_create(*client, keys, request); });
}

boost::asio::awaitable<NativeResult<NativePollReplyV2>> poll_transaction(webshell::AsyncRuntime& runtime,
                                                                         Client client, DeviceKeys keys,
                                                                         NativePollRequest request) {
  co_return co_await runtime.run_blocking([&] { return native_poll(*client, keys, request); });
}

boost::asio::awaitable<NativeResult<NativeRedeemReplyV2>> redeem_transaction(webshell::AsyncRuntime& runtime,
                                                                             Client client, DeviceKeys keys,
                                                                             NativeRedeemRequest request) {
  co_return co_await runtime.run_blocking([&] { return native_redeem(*client, keys, request); });
}

boost::asio::awaitable<NativeResult<void>> cancel_transaction(webshell::AsyncRuntime& runtime, Client client,
                                                              DeviceKeys keys, NativeCancelRequest request,
                                                              bool legacy) {
  co_return co_await runtime.run_blocking([&] {
    // The same request serves both forms; true picks `native_cancel`, false `native_cancel_v2`.
    return legacy ? native_cancel(*client, keys, request) : native_cancel_v2(*client, keys, request);
  });
}

boost::asio::awaitable<NativeResult<NativeRefreshReply>> refresh_grant(webshell::AsyncRuntime& runtime,
                                                                       Client client, DeviceKeys keys,
                                                                       NativeRefreshRequest request) {
  // `native_refresh` takes the request before the keys, the reverse of its neighbours.
  co_return co_await runtime.run_blocking([&] { return native_refresh(*client, request, keys); });
}

boost::asio::awaitable<NativeResult<NativeDaemonGrantReply>> daemon_grant(webshell::AsyncRuntime& runtime,
                                                                          Client client, DeviceKeys keys,
                                                                          std::string op_id,
                                                                          common::SecretString access_token,
                                                                          std::string device_id,
                                                                          std::string install_id) {
  // `op_id`, `device_id` and `install_id` are all plain strings, so swapping two of them would
  // still compile; keep this order in step with `native_daemon_grant`.
  co_return co_await runtime.run_blocking(
      [&] { return native_daemon_grant(*client, keys, op_id, access_token, device_id, install_id); });
}

}  // namespace zelk::desktop::cloud
