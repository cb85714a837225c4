/*
 * Connects the hand-over to the rest of the program: the page's workspace switch command, the
 * managed vault and the session store's rebinder. The vault wraps the store's shared sync vault,
 * so register_handover needs the session store to be managed already. The command and the rebinder
 * build their context when they run, and handover_context then expects the vault to be there.
 */
#include "handover/commands.hpp"

#include "handover/app_context.hpp"
#include "handover/workspace_switch.hpp"
#include "commands/args.hpp"
#include "session/manager.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::handover {

std::expected<void, std::string> DeviceVault::ensure_loaded() {
  if (vault_->ensure_loaded()) return {};
  return std::unexpected(vault_->state().reason.value_or(std::string(sync_vault::kVaultNotLoaded)));
}

// The callback runs exactly once, with an empty optional when there is no usable key. The span
// points into a local buffer, so it must not be kept after the callback returns.
void DeviceVault::with_key(const std::function<void(std::optional<std::span<const std::uint8_t, 32>>)>& use) const {
  auto text = vault_->key_base64();
  common::SecretBuffer key;
  // Text that decodes to 31 or 33 bytes is treated like a missing key, since the fixed-size span
  // below needs exactly 32.
  if (!text || !common::base64_decode(text->view(), key) || key.size() != 32) return use(std::nullopt);
  use(std::span<const std::uint8_t, 32>(key.span().data(), 32));
}

void register_handover_commands(commands::CommandTable& commands) {
  commands.add_task("account_switch_workspace", {commands::text_arg("workspaceId")},
      [](webshell::AppHandle app, webshell::Invocation call,
                                                   webshell::Responder reply) -> boost::asio::awaitable<void> {
    auto workspace = commands::Args(call).required<std::string>("workspaceId");
    if (!workspace) co_return reply.reject(workspace.error());
    Context ctx = handover_context(app);
    auto result = co_await account_switch_workspace(ctx, std::move(*workspace));
    if (!result) co_return reply.reject_value(result.error().serialize());
    const std::string text = result->serialize();
    reply.resolve_json_text(common::SecretBuffer(common::byte_view(text)));
  });
}

std::expected<void, std::string> register_handover(const webshell::AppHandle& app) {
  auto sessions = app.try_state<session::SessionManager>();
  if (!sessions) return std::unexpected(std::string("the session store is not managed"));
  app.manage(std::shared_ptr<SyncVault>(std::make_shared<DeviceVault>(sessions->shared_sync_vault(), *sessions)));
  return {};
}

// Only the app handle is captured, so the context is looked up at each reconciliation instead of
// being fixed at set-up.
std::expected<void, std::string> install_workspace_rebinder(const webshell::AppHandle& app,
                                                            session::SessionManager& sessions) {
  // The session store reconciles the daemon's workspace through the daemon switch.
  return sessions.install_workspace_rebinder(
      std::make_shared<DaemonWorkspaceReconciler>([app] { return handover_context(app); }));
}

}  // namespace zelk::desktop::handover
