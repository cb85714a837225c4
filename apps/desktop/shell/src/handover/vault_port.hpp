// What the hand-over needs of the device sync vault, as one small interface: load the key once,
// read the state, lend the loaded key for one body while the vault's own lock is held, build the
// delivery body for an aligned daemon, and forget the key at sign-out. The sync keys area provides
// the real vault behind it (`DeviceVault`).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "session/status.hpp"
#include "sync_vault/vault.hpp"
#include "zelk/common/json.hpp"

namespace zelk::desktop::session {
class SessionManager;
}

namespace zelk::desktop::handover {

class SyncVault {
 public:
  virtual ~SyncVault() = default;
  // Loads the device vault key once (blocking file work: call it on the blocking pool). Refused
  // with a reason code such as "sync.vault_locked_by_user".
  virtual std::expected<void, std::string> ensure_loaded() = 0;
  // The state as the account status shows it, with its reason text.
  virtual session::VaultState state() const = 0;
  // Runs `use` under the vault's own lock with the loaded 32-byte key, or with none when no key
  // is loaded. `use` must not wait or send anything.
  virtual void with_key(const std::function<void(std::optional<std::span<const std::uint8_t, 32>>)>& use) const = 0;
  // {"sync_vault_key": padded base64 of the key, "principal": `principal_user_id`} when a key is
  // loaded and the principal is known; none otherwise. The caller wipes the value's strings.
  virtual std::optional<common::json::Value> handover_body(const std::optional<std::string>& principal_user_id) const = 0;
  // Wipes and forgets the loaded key; the reason becomes "sync.vault_not_loaded".
  virtual void unload() = 0;
};

// The device vault of the sync keys area behind this interface: its state and key, and its
// delivery body for the identity the session store shows now (the caller's principal is that
// same identity, so the vault reads it from the store itself).
class DeviceVault final : public SyncVault {
 public:
  DeviceVault(std::shared_ptr<sync_vault::SyncVault> vault, session::SessionManager& sessions)
      : vault_(std::move(vault)), sessions_(sessions) {}
  std::expected<void, std::string> ensure_loaded() override;
  session::VaultState state() const override { return vault_->state(); }
  void with_key(const std::function<void(std::optional<std::span<const std::uint8_t, 32>>)>& use) const override;
  std::optional<common::json::Value> handover_body(const std::optional<std::string>&) const override {
    return vault_->handover_body(sessions_);
  }
  void unload() override { vault_->unload(); }

 private:
  std::shared_ptr<sync_vault::SyncVault> vault_;
  session::SessionManager& sessions_;
};

}  // namespace zelk::desktop::handover
