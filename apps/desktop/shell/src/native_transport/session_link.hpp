// The account session store as the native transport sees it: the daemon's device folder, the install
// record `auth-install.bin`, the never-registered marker and the account status. A thin adapter
// over `session::SessionManager`; it keeps nothing of its own.
#pragma once

#include <memory>

#include "native_transport/transport.hpp"
#include "session/manager.hpp"

namespace zelk::desktop::native_transport {

class ManagerSession final : public SessionAccess {
 public:
  ManagerSession(std::shared_ptr<session::SessionManager> sessions, session::Emitter emit)
      : sessions_(std::move(sessions)), emit_(std::move(emit)) {}

  std::filesystem::path daemon_device_folder() const override;
  std::expected<void, std::string> clear_never_registered_marker() override;
  std::expected<std::optional<InstallRecord>, std::string> read_install_file() override;
  std::expected<bool, NativeErrorCode> create_install_file(const InstallRecord& record) override;
  std::expected<void, std::string> sign_out_after_cli_logout() override;
  void publish_status() override;

 private:
  std::shared_ptr<session::SessionManager> sessions_;
  session::Emitter emit_;
};

}  // namespace zelk::desktop::native_transport
