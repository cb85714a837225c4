/*
 * Runs a hand-over and then proves that the current daemon is the one that received the sync
 * vault, answering its connection or an error text. The core works on callbacks; the app overload
 * fills them from managed states. Sync-key requests plug the same step in front of their send, so
 * they go out on the connection just checked.
 */
#include "app/redeliver_sync_vault.hpp"

#include "api/client.hpp"

#include "daemon/supervisor.hpp"
#include "session/manager.hpp"

namespace zelk::desktop::app {

boost::asio::awaitable<std::expected<daemon::DaemonConnection, std::string>> redeliver_sync_vault(VaultRedelivery env) {
  // Must precede the hand-over, which loads the key: with loading still barred there would be
  // nothing to deliver.
  env.vault->allow_loading();
  if (env.hand_over) co_await env.hand_over();
  // Asked for after the hand-over, so a daemon restarted meanwhile shows its new epoch. If the
  // delivery was recorded for epoch 4 and the daemon is now at 5, the check below fails.
  auto connection = env.connection();
  if (!connection) co_return std::unexpected(connection.error());
  // The hand-over records a delivery under the connection's epoch, the number it counts
  // daemon generations by.
  if (!env.vault_delivered_to(connection->epoch)) co_return std::unexpected(std::string(kVaultNotAccepted));
  co_return std::move(*connection);
}

boost::asio::awaitable<std::expected<daemon::DaemonConnection, std::string>> redeliver_sync_vault(
    const webshell::AppHandle& app) {
  auto sessions = app.try_state<session::SessionManager>();
  auto supervisor = app.try_state<daemon::Supervisor>();
  if (!sessions) app.state<session::SessionManager>();  // a set-up fault: ends the program naming the state
  if (!supervisor) app.state<daemon::Supervisor>();
  VaultRedelivery env;
  env.vault = sessions->shared_sync_vault();
  // With no step registered, or one without a function, the callback stays empty and is skipped;
  // the delivery check alone then decides the result.
  if (auto step = app.try_state<HandOverStep>(); step && step->run) {
    env.hand_over = [step, app]() { return step->run(app); };
  }
  env.connection = [supervisor] { return supervisor->connection(); };
  env.vault_delivered_to = [sessions](std::uint64_t generation) { return sessions->vault_delivered_to(generation); };
  co_return co_await redeliver_sync_vault(std::move(env));
}

boost::asio::awaitable<std::expected<native_sync::SyncKeyState, commands::CommandError>> post_sync_key_request(const webshell::AppHandle& app,
                                                                                        std::string path,
                                                                                        common::json::Value body) {
  auto client = app.try_state<api::ApiClient>();
  auto supervisor = app.try_state<daemon::Supervisor>();
  if (!client) app.state<api::ApiClient>();  // a set-up fault: ends the program naming the state
  if (!supervisor) app.state<daemon::Supervisor>();
  native_sync::SyncKeyRequestEnv env;
  // The app handle is captured by value because the request environment is moved away and used
  // across suspensions.
  env.redeliver = [app] { return redeliver_sync_vault(app); };
  env.send = [client, supervisor](const daemon::DaemonConnection& connection, const api::ApiRequest& request) {
    return client->send(*supervisor, connection, request);
  };
  co_return co_await native_sync::post_sync_key_request(std::move(env), std::move(path), std::move(body));
}

}  // namespace zelk::desktop::app
