#include "handover/commands.hpp"

#include "handover/app_context.hpp"
#include "session/manager.hpp"
#include "zelk/common/encoding.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::handover {

std::expected<void, std::string> DeviceVault::ensure_loaded() {
  if (vault_->ensure_loaded()) return {};
  return std::unexpected(vault_->state().reason.value_or(std::string(sync_vault::kVaultNotLoaded)));
}

void DeviceVault::with_key(const std::function<void(std::optional<std::span<const std::uint8_t, 32>>)>& use) const {
  auto text = vault_->key_base64();
  common::SecretBuffer key;
  if (!text || !common::base64_decode(text->view(), key) || key.size() != 32) return use(std::nullopt);
  use(std::span<const std::uint8_t, 32>(key.span().data(), 32));
}

std::expected<void, std::string> register_handover(const webshell::AppHandle& app) {
  auto sessions = app.try_state<session::SessionManager>();
  if (!sessions) return std::unexpected(std::string("the session store is not managed"));
  app.manage(std::shared_ptr<SyncVault>(std::make_shared<DeviceVault>(sessions->shared_sync_vault(), *sessions)));
  return {};
}

}  // namespace zelk::desktop::handover
