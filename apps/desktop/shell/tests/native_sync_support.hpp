// What the sync-key tests share: a vault over a store that always holds the same record, and the
// program's vault hand-over as a test performs it against the zelkd stand-in (load, post the key
// to the unlock route, record the daemon generation that answered 204), with the re-delivery of a
// ceremony over it.
#pragma once

#include <memory>
#include <optional>

#include "api/client.hpp"
#include "app/redeliver_sync_vault.hpp"
#include "support/daemon_rig.hpp"
#include "sync_vault/vault.hpp"

namespace zelk::desktop::native_sync::testing {

class FixedStore final : public sync_vault::VaultStore {
 public:
  sync_vault::VaultLoad load() override {
    return sync_vault::VaultRecord{common::SecretBuffer(common::byte_view("ZELKSVK1" + std::string(32, 'k')))};
  }
  sync_vault::VaultCreate load_or_create(std::span<const std::uint8_t>) override { return sync_vault::VaultStored{}; }
};

class VaultHandOver {
 public:
  explicit VaultHandOver(daemon::testing::DaemonRig& daemon)
      : daemon_(daemon),
        vault_(std::make_shared<sync_vault::SyncVault>(std::make_unique<FixedStore>(),
                                                       std::make_unique<sync_vault::OsRandomSource>())) {}

  const std::shared_ptr<sync_vault::SyncVault>& vault() const { return vault_; }
  api::ApiClient& client() { return client_; }

  // One hand-over round; a new round forgets the last delivery.
  boost::asio::awaitable<void> hand_over() {
    delivered_to_.reset();
    if (!vault_->ensure_loaded()) co_return;
    auto connection = daemon_.supervisor().connection();
    if (!connection) co_return;
    api::ApiRequest request;
    request.method = "POST";
    request.path = "/v1/sync/keys/unlock";
    request.body = common::json::Value{{"sync_vault_key", std::string(vault_->key_base64()->view())}};
    auto reply = co_await client_.send(daemon_.supervisor(), *connection, request);
    if (reply && reply->status == 204) delivered_to_ = connection->epoch;
  }

  // The ceremony's re-delivery over this hand-over.
  boost::asio::awaitable<std::expected<daemon::DaemonConnection, std::string>> redeliver() {
    app::VaultRedelivery redelivery;
    redelivery.vault = vault_;
    redelivery.hand_over = [this] { return hand_over(); };
    redelivery.connection = [this] { return daemon_.supervisor().connection(); };
    redelivery.vault_delivered_to = [this](std::uint64_t generation) { return delivered_to_ == generation; };
    return app::redeliver_sync_vault(std::move(redelivery));
  }
  bool delivered_to(std::uint64_t generation) const { return delivered_to_ == generation; }

  // A request over the managed client to the rig's daemon.
  boost::asio::awaitable<std::expected<api::ApiResponse, std::string>> send(const daemon::DaemonConnection& connection,
                                                                           const api::ApiRequest& request) {
    return client_.send(daemon_.supervisor(), connection, request);
  }

 private:
  daemon::testing::DaemonRig& daemon_;
  api::ApiClient client_;
  std::shared_ptr<sync_vault::SyncVault> vault_;
  std::optional<std::uint64_t> delivered_to_;
};

}  // namespace zelk::desktop::native_sync::testing
