// The sync vault's delivery body, defined beside the session store because it reads the store's
// signed-in identity and readiness; the vault itself knows nothing of the session store.
#include <variant>

#include "session/manager.hpp"
#include "sync_vault/vault.hpp"
#include "zelk/common/secret.hpp"

namespace zelk::desktop::sync_vault {

std::optional<common::json::Value> SyncVault::handover_body(session::SessionManager& session) const {
  if (!session.has_native_session() || !session.native_readiness() || session.was_removed()) return std::nullopt;
  auto principal = session.events_principal();
  const auto* known = std::get_if<session::PrincipalKnown>(&principal);
  if (!known) return std::nullopt;
  // The session store's locks are not held from here on.
  auto key = key_base64();
  if (!key) return std::nullopt;
  common::json::Value body = common::json::Value::object();
  body["principal"] = common::json::Value::object({{"device_id", known->device_id},
                                                   {"signing_public_key", known->device_sign_pub},
                                                   {"user_id", known->user_id},
                                                   {"workspace_id", known->workspace_id}});
  body["sync_vault_key"] = std::string(key->view());
  return body;
}

}  // namespace zelk::desktop::sync_vault
