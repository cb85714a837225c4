// The team ownership acceptance command: the new owner accepts a workspace transfer with its
// transfer token. The daemon answers the acceptance with the workspace's new recovery code, which
// is written into a recovery file the user chose before the daemon is told the acceptance is
// complete. Every request carries an idempotency key derived from the token, so a repeated or
// interrupted acceptance finds the daemon's record of the earlier attempt.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/client.hpp"
#include "commands/error.hpp"
#include "commands/table.hpp"
#include "daemon/supervisor.hpp"
#include "native_sync/dialogs.hpp"
#include "native_sync/recovery_file.hpp"
#include "session/manager.hpp"
#include "zelk/common/random.hpp"
#include "zelk/common/secret.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

// The UUID-form key of the token's bytes.
std::string ownership_idempotency_key(std::span<const std::uint8_t> token);

// What the command reaches; `acceptance_env` fills it from the program's states.
struct AcceptanceEnv {
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<daemon::Supervisor> supervisor;
  std::shared_ptr<const api::ApiClient> api;
  std::function<native_sync::SaveDialogContext()> dialog;
  // Makes sure the daemon holds the sync vault; the connection it was delivered to.
  std::function<boost::asio::awaitable<std::expected<daemon::DaemonConnection, std::string>>()> redeliver;
  std::function<boost::asio::awaitable<std::optional<session::DaemonSessionStatus>>(const daemon::DaemonConnection&)>
      read_state;
  common::RandomSource* random = &common::system_random();
  native_sync::RecoveryFileOps* file_ops = &native_sync::real_recovery_file_ops();
};
AcceptanceEnv acceptance_env(const webshell::AppHandle& app);

// The reply text {"cancelled", "acceptance"} or the error. The token is wiped on every path.
boost::asio::awaitable<std::expected<std::string, commands::CommandError>> team_accept_ownership(
    const AcceptanceEnv& env, common::SecretString token, std::string expected_workspace_id);

// team_accept_ownership.
void register_ownership_commands(commands::CommandTable& commands);

}  // namespace zelk::desktop::app
