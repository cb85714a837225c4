/*
 * Forwards the native transport's session calls to the shared session manager and translates
 * between its install file and the plain text InstallRecord. Reads and writes go straight to the
 * manager's store, so no result is cached between calls.
 */
#include "native_transport/session_link.hpp"

namespace zelk::desktop::native_transport {

std::filesystem::path ManagerSession::daemon_device_folder() const { return sessions_->daemon_device_dir(); }

std::expected<void, std::string> ManagerSession::clear_never_registered_marker() {
  return sessions_->clear_never_registered_marker();
}

std::expected<std::optional<InstallRecord>, std::string> ManagerSession::read_install_file() {
  auto read = session::read_install_file(sessions_->store().folder);
  // An absent file is a success holding an empty optional, while an unreadable one is an error.
  // ensure_install_id depends on the difference: it creates a record only when none exists.
  if (std::holds_alternative<session::InstallAbsent>(read)) return std::optional<InstallRecord>{};
  if (std::holds_alternative<session::InstallUnreadable>(read)) {
    return std::unexpected(std::string("the install record cannot be read"));
  }
  const auto& file = std::get<session::NativeInstallFile>(read);
  // A file without an authority epoch gives an empty string in the record, so a reader cannot tell
  // it from an epoch that is empty text.
  InstallRecord record{file.v, std::string(file.install_id.view()),
                       file.authority_epoch ? std::string(file.authority_epoch->view()) : std::string()};
  return std::optional<InstallRecord>(std::move(record));
}

std::expected<bool, NativeErrorCode> ManagerSession::create_install_file(const InstallRecord& record) {
  session::NativeInstallFile file;
  file.v = static_cast<std::uint8_t>(record.v);
  file.install_id = cloud::WireUuid(record.install_id);
  file.authority_epoch = cloud::WireUuid(record.authority_epoch);
  auto written = sessions_->write_install_file(file, true);
  if (!written) return std::unexpected(written.error());
  // False means a record was already there, which is not an error: the caller reads it back and
  // compares.
  return *written != session::InstallWrite::already_exists;
}

std::expected<void, std::string> ManagerSession::sign_out_after_cli_logout() {
  // The sign-out after a command-line logout belongs to the session hand-over, which is not part
  // of this program yet; the caller logs this and still publishes the status.
  return std::unexpected(std::string("the command-line logout sign-out is not available"));
}

void ManagerSession::publish_status() { sessions_->publish_status(emit_); }

}  // namespace zelk::desktop::native_transport
