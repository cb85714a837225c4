// The native transport's cloud operations (create, poll, redeem and cancel a sign-in
// transaction, refresh the shell grant, ask for the daemon grant) as awaitable operations: each
// captures its arguments when called, runs the blocking cloud call on the run time's blocking pool
// when awaited, and hands back the cloud call's result unchanged.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/native_signin.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::cloud {

template <class T>
using NativeResult = std::expected<T, NativeCallError>;
using Client = std::shared_ptr<const CloudClient>;

boost::asio::awaitable<NativeResult<NativeCreateReplyV2>> create_transaction(webshell::AsyncRuntime& runtime,
                                                                             Client client, DeviceKeys keys,
                                                                             NativeCreateRequest request);
boost::asio::awaitable<NativeResult<NativePollReplyV2>> poll_transaction(webshell::AsyncRuntime& runtime,
                                                                         Client client, DeviceKeys keys,
                                                                         NativePollRequest request);
boost::asio::awaitable<NativeResult<NativeRedeemReplyV2>> redeem_transaction(webshell::AsyncRuntime& runtime,
                                                                             Client client, DeviceKeys keys,
                                                                             NativeRedeemRequest request);
// `legacy` reads the reply as the older cancel reply (the transaction id and "cancelled").
boost::asio::awaitable<NativeResult<void>> cancel_transaction(webshell::AsyncRuntime& runtime, Client client,
                                                              DeviceKeys keys, NativeCancelRequest request,
                                                              bool legacy);
boost::asio::awaitable<NativeResult<NativeRefreshReply>> refresh_grant(webshell::AsyncRuntime& runtime,
                                                                       Client client, DeviceKeys keys,
                                                                       NativeRefreshRequest request);
boost::asio::awaitable<NativeResult<NativeDaemonGrantReply>> daemon_grant(webshell::AsyncRuntime& runtime,
                                                                          Client client, DeviceKeys keys,
                                                                          std::string op_id,
                                                                          common::SecretString access_token,
                                                                          std::string device_id,
                                                                          std::string install_id);

}  // namespace zelk::desktop::cloud
