/*
 * Opens a proven connection to a daemon that is already running and wraps it for the supervisor.
 * The connector goes through discovery, connection and handshake in that order and hands out an
 * object only when all three succeed; otherwise the first error comes back as text. The object
 * then answers two kinds of question: a cheap one from a flag, a latch and a poll, and a full
 * proof that runs under a mutex. Both share the failure flag, so one failed proof also turns every
 * later cheap check negative.
 */
#include "daemon/runtime_link.hpp"

#include <atomic>
#include <mutex>

#include <poll.h>

#include "core/client/runtime_client.hpp"
#include "daemon/launch.hpp"

namespace zelk::desktop::daemon {
namespace {

namespace client = bridge::client;

class VerifiedConnection final : public RuntimeConnection {
 public:
  VerifiedConnection(client::HttpConnection connection, std::string version)
      : connection_(std::move(connection)), version_(std::move(version)) {
    // Copied once here, so the getters return plain members and need no lock while a proof works
    // on the connection.
    const auto& instance = connection_.peer().instance();
    pid_ = instance.pid;
    base_url_ = base_url_for(instance.endpoint.host, instance.endpoint.port);
    identity_ = instance.install_id + "/" + instance.generation;
  }

  std::uint32_t pid() const override { return pid_; }
  std::string base_url() const override { return base_url_; }
  std::string version() const override { return version_; }
  std::string instance_identity() const override { return identity_; }
  // Takes no mutex and does not wait, since the supervisor calls it with its state lock held.
  bool still_proven() const override {
    if (failed_.load(std::memory_order_acquire) || process_->latched()) return false;
    // The pidfd turns readable once the process has ended.
    pollfd ended{process_->process().pidfd(), POLLIN, 0};
    // With a zero timeout, 0 means the process still runs; 1 (ended) and -1 (the poll failed) both
    // count as not proven.
    return ::poll(&ended, 1, 0) == 0;
  }
  std::expected<void, std::string> instance_check() const override { return prove(); }
  std::expected<std::shared_ptr<const bridge::proc::ObservedProcess>, std::string> observed_process() const override {
    if (auto proven = prove(); !proven) return std::unexpected(proven.error());
    return connection_.peer().process();
  }

 private:
  // Records, process, payload, listener and the connection, proven again; the first failure
  // closes the connection for good.
  std::expected<void, std::string> prove() const {
    std::lock_guard lock(mutex_);
    if (auto current = connection_.assert_current(); !current) {
      failed_.store(true, std::memory_order_release);
      return std::unexpected(current.error().text());
    }
    return {};
  }

  mutable std::mutex mutex_;
  // Must stay declared above process_, whose initialiser reads it.
  mutable client::HttpConnection connection_;
  std::string version_;
  std::uint32_t pid_ = 0;
  std::string base_url_;
  std::string identity_;
  mutable std::atomic<bool> failed_{false};
  // Held apart from the connection, so the cheap check never touches what a proof changes.
  std::shared_ptr<const bridge::proc::ObservedProcess> process_ = connection_.peer().process();
};

class VerifiedConnector final : public RuntimeConnector {
 public:
  std::expected<std::shared_ptr<RuntimeConnection>, std::string> connect(const std::filesystem::path& home) const override {
    auto peer = client::RuntimePeer::discover(home.native());
    if (!peer) return std::unexpected(peer.error().text());
    auto connection = client::HttpConnection::connect(std::move(*peer), client::Deadline::standard());
    if (!connection) return std::unexpected(connection.error().text());
    const std::atomic<bool> cancel{false};
    auto handshake = connection->handshake(cancel);
    if (!handshake) return std::unexpected(handshake.error().error.text());
    std::string version = handshake->app_version;
    return std::make_shared<VerifiedConnection>(std::move(*connection), std::move(version));
  }
};

}  // namespace

std::shared_ptr<RuntimeConnector> verified_runtime_connector() { return std::make_shared<VerifiedConnector>(); }

}  // namespace zelk::desktop::daemon
