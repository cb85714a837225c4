/*
 * Works out whether the account's user services, and so the daemon, are set up to keep running
 * after logout. server_status builds the unit binding, compares the unit file with the text
 * expected for it, and passes the outcome to linger_state, which looks at systemd's linger folder
 * and then at the unit's configuration. Failures of these checks are folded into a state by
 * state_of, while a binding or unit text that cannot be built is returned as an error.
 */
#include "core/autostart/server_mode.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::bridge::autostart {

namespace {

constexpr std::size_t kPasswdBuffer = 16384;

// A binding refusal carries InvalidData and so becomes a conflict; a denied permission, for
// example, becomes unavailable.
ServerState state_of(const IoError& error) {
  return error.kind() == ErrorKind::InvalidData ? ServerState::Conflict : ServerState::Unavailable;
}

// lstat of a path; the kind of its error decides the state.
IoResult<struct stat> lstat_path(const std::string& path) {
  // lstat does not follow links, so a symbolic link in the linger folder is seen as a link and
  // fails the regular-file test.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(IoError::last_os());
  return st;
}

IoResult<std::string> account_name() {
  std::vector<char> buffer(kPasswdBuffer, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null `found` when the account has no entry, so both must be
  // tested. The name points into `buffer` and is copied before that goes away.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr)
    return fail(IoError::fixed(ErrorKind::Unsupported, kServerAccountUnavailable));
  return std::string(found->pw_name);
}

// Linger is examined before the unit, so NotConfigured can mean that the linger file is missing or
// that the unit is.
ServerState linger_state(const AutostartBinding& unit, bool unit_present, const UserManager& manager) {
  auto name = account_name();
  if (!name) return state_of(name.error());
  // The name becomes part of a path below; the rule admits neither "/" nor ".", so it cannot lead
  // out of the linger folder.
  if (!account_name_rule_holds(*name)) return ServerState::Conflict;
  auto dir = lstat_path(std::string(kLingerDir));
  if (!dir) return state_of(dir.error());
  // Only root may be able to write here: mode 0755 passes, 0775 leaves 020 and is a conflict.
  if (!S_ISDIR(dir->st_mode) || (dir->st_mode & 022) != 0 || dir->st_uid != 0) return ServerState::Conflict;
  auto file = lstat_path(std::string(kLingerDir) + "/" + *name);
  // A missing file means that linger is off, whereas a missing folder, above, counts as
  // unavailable.
  if (!file) return file.error().kind() == ErrorKind::NotFound ? ServerState::NotConfigured : state_of(file.error());
  if (!S_ISREG(file->st_mode) || (file->st_mode & 022) != 0 || file->st_uid != 0 || file->st_nlink != 1)
    return ServerState::Conflict;
  if (!unit_present) return ServerState::NotConfigured;
  auto ok = configured(unit, manager);
  return ok ? ServerState::Ready : state_of(ok.error());
}

}  // namespace

std::string_view mode_name(ServerMode mode) noexcept {
  switch (mode) {
    case ServerMode::WindowsService: return "windows-service";
    case ServerMode::LinuxLinger: return "linux-linger";
    case ServerMode::LinuxDedicatedUnit: return "linux-dedicated-unit";
  }
  // Reached only with a value outside the enumerators.
  return "linux-linger";
}

std::string_view state_name(ServerState state) noexcept {
  switch (state) {
    case ServerState::Ready: return "ready";
    case ServerState::NotConfigured: return "not_configured";
    case ServerState::Conflict: return "conflict";
    case ServerState::Unavailable: return "unavailable";
  }
  return "unavailable";
}

const std::array<std::string_view, 4>& server_steps() noexcept {
  static constexpr std::array<std::string_view, 4> steps{
      "Create a dedicated non-root operating-system account for the Zelk runtime.",
      "An administrator must explicitly enable systemd linger for that account; linger keeps its user services "
      "active after logout.",
      "Sign in as that account, register its runtime home, then enable normal-user runtime autostart.",
      "Use runtime status to confirm an attested daemon; persistent configuration alone is not a running daemon.",
  };
  return steps;
}

// Dots are refused too, so an account called "first.last" ends as a conflict in linger_state.
bool account_name_rule_holds(std::string_view name) noexcept {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

IoResult<ServerStatus> server_status(const ServerBinding& binding, const UserManager& manager) {
  auto unit = make_binding(binding.install_id, binding.home, binding.executable);
  if (!unit) return fail(unit.error());
  ServerStatus status;
  // systemd never loads a unit for such a program path: nothing is configured.
  if (!program_path_usable(unit->executable)) {
    status.state = ServerState::NotConfigured;
    return status;
  }
  auto text = body(*unit);
  if (!text) return fail(text.error());
  // False means that no unit file exists, true that it matches byte for byte; both go on to the
  // linger checks.
  auto present = validate_existing(unit->unit_path, *text);
  if (!present)
    status.state = state_of(present.error());
  else
    status.state = linger_state(*unit, *present, manager);
  return status;
}

IoResult<ServerInstructions> server_instructions(const ServerBinding& binding, const UserManager& manager) {
  auto status = server_status(binding, manager);
  if (!status) return fail(status.error());
  return ServerInstructions{*status};
}

}  // namespace zelk::bridge::autostart
