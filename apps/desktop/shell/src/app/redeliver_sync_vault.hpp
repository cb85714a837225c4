// Making sure the daemon holds this device's sync vault before a sync ceremony talks to it: loading
// is allowed again (a ceremony ends the user's lock), one session hand-over runs (it loads the
// key and posts it to the daemon), and the daemon generation that is current afterwards must be
// the one the session store recorded the delivery for. The connection it answers is the one the
// ceremony's request must go to.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/status.hpp"
#include "native_sync/sync_keys.hpp"
#include "sync_vault/vault.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

inline constexpr std::string_view kVaultNotAccepted = "the daemon did not accept the protected sync vault";

// The program's one hand-over step, managed by the set-up once the hand-over is wired; until
// then the re-delivery runs none and reports the vault as not accepted.
struct HandOverStep {
  std::function<boost::asio::awaitable<void>(const webshell::AppHandle&)> run;
};

// What the re-delivery needs of the program.
struct VaultRedelivery {
  std::shared_ptr<sync_vault::SyncVault> vault;
  std::function<boost::asio::awaitable<void>()> hand_over;
  std::function<std::expected<daemon::DaemonConnection, std::string>()> connection;
  std::function<bool(std::uint64_t daemon_generation)> vault_delivered_to;
};

boost::asio::awaitable<std::expected<daemon::DaemonConnection, std::string>> redeliver_sync_vault(VaultRedelivery env);
// Over the managed session store, supervisor and hand-over step. The caller holds the session
// store's hand-over lock.
boost::asio::awaitable<std::expected<daemon::DaemonConnection, std::string>> redeliver_sync_vault(
    const webshell::AppHandle& app);

// A sync-key request over the managed daemon API client and supervisor, after the re-delivery.
// The caller holds the session store's hand-over lock.
boost::asio::awaitable<std::expected<native_sync::SyncKeyState, commands::CommandError>> post_sync_key_request(
    const webshell::AppHandle& app, std::string path, common::json::Value body);

}  // namespace zelk::desktop::app
