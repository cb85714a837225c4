/*
 * Decides, by reading alone, whether a daemon may be launched on a home. A payload that changed
 * since it was verified ends the check first; then a runtime record in the home's `local` folder,
 * if there is one, has to name this same home with a lifecycle other than persistent. When that
 * folder cannot be opened, plain stat calls on the path tell an unregistered home from one that
 * has to be refused.
 */
#include "core/registration/launch_home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/errors/runtime_error.hpp"
#include "core/home/protected_home.hpp"
#include "core/records/runtime.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::bridge {

namespace protected_files {

bool home_unregistered(std::string_view home) {
  auto clean = clean_absolute(home);
  if (!clean) return false;
  struct stat st{};
  if (::lstat(clean->c_str(), &st) != 0) return errno == ENOENT;
  // The bits 022 are write access for group and others: mode 0755 passes, 0775 does not. As lstat
  // does not follow a link, a symbolic link at the path fails the folder test.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022)) return false;
  struct stat record{};
  // Only a record that is certainly not there leaves the folder unregistered: one that cannot be
  // examined (no permission, a loop of links) may well be a registration.
  if (::stat((*clean + "/local/runtime.json").c_str(), &record) == 0) return false;
  return errno == ENOENT;
}

}  // namespace protected_files

namespace registration {

IoResult<void> assert_launch_home(const installed_files::VerifiedInstalledPayload& payload, std::string_view home) {
  if (auto current = payload.assert_current(); !current) return current;
  auto opened = protected_files::ProtectedHome::open_named(home, protected_files::HomeFolder::Local);
  if (!opened) {
    const IoError& error = opened.error();
    if (error.kind() == ErrorKind::NotFound) return {};
    // An open can fail on a folder that holds no record at all. That home is still free, so this
    // is asked before the error becomes a refusal.
    if (protected_files::home_unregistered(home)) return {};
    if (error.kind() == ErrorKind::PermissionDenied)
      return std::unexpected(runtime_error::tag(error, RuntimeErrorCode::HomeUnprotected, common::to_utf8_lossy(home)));
    return std::unexpected(error);
  }
  auto record = opened->read_record(protected_files::RecordKind::Runtime);
  if (!record) return std::unexpected(record.error());
  if (!*record) return {};
  // RecordBytes wipes itself when it goes.
  auto descriptor = read_record<RuntimeDescriptor>((*record)->view());
  if (!descriptor) return std::unexpected(IoError::fixed(ErrorKind::PermissionDenied, "runtime registration unavailable"));
  const bool same_home = common::is_valid_utf8(home) && descriptor->home == home;
  if (same_home && descriptor->lifecycle != Lifecycle::persistent) return {};
  return std::unexpected(IoError::fixed(ErrorKind::PermissionDenied, "runtime unavailable"));
}

}  // namespace registration
}  // namespace zelk::bridge
