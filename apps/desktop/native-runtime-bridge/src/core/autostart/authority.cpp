/*
 * Proves that a registration is still current and, on that proof, changes or reports on the
 * systemd unit that starts its daemon. The authority is first turned into a plain binding by
 * binding_with_lease or server_binding, which is then given to the overload of the same name that
 * does the work. Operations that change the unit prove their authority again afterwards; a failure
 * there is reported, but the change is not rolled back here. Where the old payload cannot be
 * proven, the unit file itself is read and its text rebuilt to learn which program it starts.
 */
#include "core/autostart/authority.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/registration/registration.hpp"

namespace zelk::bridge::autostart {

namespace {

using protected_files::HomeFolder;
using protected_files::ProtectedHome;

// A unit file longer than this makes the read fail, which read_unit reports as a binding refusal.
constexpr std::size_t kUnitReadBound = 16384;
constexpr std::string_view kExecPrefix = "ExecStart=";
// Must stay identical to the ExecStart line that body() writes in unit_file.cpp. If they differ,
// unit_program finds no matching line and replace_unproven_for_upgrade refuses the unit.
constexpr std::string_view kExecArguments = " --zelk-internal=persistent-start-v1 --home ";

IoError registration_refusal() { return registration::refusal(); }

// The unit file's bytes as found (the user's, 0600, one link), or nothing when it is absent.
IoResult<std::optional<std::string>> read_unit(std::string_view path) {
  // Passing false means that reading never creates folders; a missing folder then counts as a
  // missing unit, just like a missing file.
  auto parent = unit_parent(path, false);
  if (!parent) {
    if (parent.error().kind() == ErrorKind::NotFound) return std::optional<std::string>{};
    return fail(parent.error());
  }
  auto name = c_name(parent->second);
  if (!name) return fail(name.error());
  // O_NONBLOCK keeps the open from hanging when a FIFO lies under this name; the file type is
  // checked afterwards.
  auto file = common::open_at(parent->first.get(), *name, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return fail(IoError::from_code(file.error()));
  }
  auto st = common::stat_fd(file->get());
  if (!st) return fail(IoError::from_code(st.error()));
  if (!S_ISREG(st->st_mode) || (st->st_mode & 07777) != 0600 || st->st_uid != ::geteuid() || st->st_nlink != 1)
    return fail(binding_refusal());
  auto bytes = common::read_all(file->get(), kUnitReadBound);
  if (!bytes) return fail(binding_refusal());
  return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

// The program path of an ExecStart line as unit_escape wrote it.
std::optional<std::string> unescape_program(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 1 >= text.size() || text[i + 1] != '%') return std::nullopt;
      out += '%';
      ++i;
    } else if (c == '\\') {
      // The escape takes four characters, so the last one, at i + 3, must still lie inside the
      // text; a cut-off "\x2" yields nothing.
      if (i + 3 >= text.size() || text[i + 1] != 'x') return std::nullopt;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        return -1;
      };
      const int hi = hex(text[i + 2]);
      const int lo = hex(text[i + 3]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

// The daemon a unit text written for `home` starts.
std::optional<std::string> unit_program(std::string_view text, std::string_view escaped_home) {
  const std::string tail = std::string(kExecArguments) + std::string(escaped_home) + "\n";
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    auto line = text.substr(at, end + 1 - at);
    at = end + 1;
    if (!line.starts_with(kExecPrefix) || !line.ends_with(tail)) continue;
    // The tail begins with a space and the prefix contains none, so the two cannot overlap and
    // this length cannot wrap below zero.
    auto program = line.substr(kExecPrefix.size(), line.size() - kExecPrefix.size() - tail.size());
    // unit_escape writes a space as "\x20", so a bare one means that more than the program stands
    // before our arguments.
    if (program.find(' ') != std::string_view::npos) return std::nullopt;
    return unescape_program(program);
  }
  return std::nullopt;
}

}  // namespace

IoResult<void> assert_current(const RegistrationAuthority& authority) {
  if (authority.payload == nullptr) return fail(registration_refusal());
  if (auto c = authority.payload->assert_current(); !c) return fail(c.error());
  // The descriptor is read anew from `found_in`, while the binding check at the end is made
  // against `home`; the two may be different folders.
  auto registry = ProtectedHome::open_named(authority.found_in, HomeFolder::Local);
  if (!registry) return fail(registry.error());
  auto stored = registration::read_descriptor(*registry);
  if (!stored) return fail(stored.error());
  // A descriptor that is gone and one that has changed get the same refusal.
  if (!*stored || !((*stored)->descriptor == authority.descriptor)) return fail(registration_refusal());
  return registration::exact_current_binding(authority.descriptor, *authority.payload, authority.home);
}

IoResult<AutostartBinding> binding_with_lease(const RegistrationAuthority& authority, bool windows,
                                              bool require_locked) {
  if (auto c = assert_current(authority); !c) return fail(c.error());
  // `locked` is the caller's statement; no lock is taken or tested here.
  if (require_locked && !authority.locked) return fail(registration_refusal());
  if (!install_id_rule_holds(authority.descriptor.install_id) || authority.home.empty() ||
      authority.home.front() != '/' || authority.daemon_path.empty() || authority.daemon_path.front() != '/')
    return fail(binding_refusal());
  if (auto c = assert_current(authority); !c) return fail(c.error());
  // Decided only after both proofs, so a stale registration is reported as such even for the
  // Windows provider.
  if (windows) return fail(IoError::fixed(ErrorKind::Unsupported, kAutostartUnavailable));
  return make_binding(authority.descriptor.install_id, authority.home, authority.daemon_path);
}

// `check` may be false only when the caller has just proven the authority itself, as
// assert_configured does through binding_with_lease.
IoResult<ServerBinding> server_binding(const RegistrationAuthority& authority, bool check) {
  if (check) {
    if (auto c = assert_current(authority); !c) return fail(c.error());
  }
  if (!install_id_rule_holds(authority.descriptor.install_id) || authority.home.empty() ||
      authority.home.front() != '/' || authority.daemon_path.empty() || authority.daemon_path.front() != '/')
    return fail(binding_refusal());
  return ServerBinding{authority.descriptor.install_id, authority.home, authority.daemon_path};
}

IoResult<AutostartBinding> apply(const RegistrationAuthority& authority, bool windows, bool disable,
                                 const UserManager& manager) {
  auto binding = binding_with_lease(authority, windows, true);
  if (!binding) return fail(binding.error());
  if (auto a = apply(*binding, disable, manager); !a) return fail(a.error());
  // The unit has already been changed at this point; an error here tells the caller that the
  // registration did not stay current meanwhile.
  if (auto c = assert_current(authority); !c) return fail(c.error());
  return binding;
}

IoResult<void> replace_for_upgrade(const RegistrationAuthority& authority,
                                   const installed_files::VerifiedInstalledPayload& next,
                                   const UserManager& manager) {
  auto current = binding_with_lease(authority, false, true);
  if (!current) return fail(current.error());
  if (auto c = next.assert_current(); !c) return fail(c.error());
  // Only the executable differs. Install id, unit name and unit path stay the same, so the unit is
  // replaced under its own name.
  AutostartBinding moved = *current;
  moved.executable = next.daemon_path();
  if (auto r = replace_for_upgrade(*current, moved, manager); !r) return r;
  if (auto c = assert_current(authority); !c) return fail(c.error());
  return next.assert_current();
}

// `next` is proven first and last, since it is the only payload that can vouch for this change.
IoResult<void> replace_unproven_for_upgrade(const RuntimeDescriptor& registered, std::string_view home,
                                            const installed_files::VerifiedInstalledPayload& next,
                                            const UserManager& manager) {
  if (auto c = next.assert_current(); !c) return fail(c.error());
  const auto slash = registered.manifest_path.rfind('/');
  // A manifest directly below "/" is refused because the old root would become "/", and then every
  // absolute program path would pass the prefix test below.
  if (registered.lifecycle != Lifecycle::persistent || slash == std::string::npos || slash == 0)
    return fail(registration_refusal());
  // The slash is kept: "/opt/zelk/manifest" gives "/opt/zelk/", which does not match a program in
  // "/opt/zelk-old/".
  const std::string old_root = registered.manifest_path.substr(0, slash + 1);

  // The unit names the executable it was written for; it must be exactly our text for that
  // executable, and the executable must have been part of the registered payload's folder.
  auto skeleton = make_binding(registered.install_id, home, next.daemon_path());
  if (!skeleton) return fail(skeleton.error());
  auto text = read_unit(skeleton->unit_path);
  if (!text) return fail(text.error());
  if (!*text) return fail(binding_refusal());
  auto escaped_home = unit_escape(home, UnitWord::Argument);
  if (!escaped_home) return fail(escaped_home.error());
  auto program = unit_program(**text, *escaped_home);
  // The program must lie below the old folder and not be the folder itself; ".." is refused
  // because "/opt/zelk/../x" would pass the prefix test.
  if (!program || !program->starts_with(old_root) || program->size() == old_root.size() ||
      protected_files::components(*program).has_parent_ref)
    return fail(binding_refusal());
  AutostartBinding current = *skeleton;
  current.executable = *program;
  // Rebuilding the whole text for the program found shows whether anything else in the unit was
  // edited; a single differing byte is refused.
  auto current_text = body(current);
  if (!current_text) return fail(current_text.error());
  if (*current_text != **text) return fail(binding_refusal());

  if (auto r = replace_for_upgrade(current, *skeleton, manager); !r) return r;
  return next.assert_current();
}

// Locks are not required, as this only asks about the present state.
IoResult<void> assert_configured(const RegistrationAuthority& authority, const UserManager& manager) {
  auto binding = binding_with_lease(authority, false, false);
  if (!binding) return fail(binding.error());
  // The reason for a failure is dropped here; the server status below decides what the caller
  // gets.
  if (configured(*binding, manager)) return {};
  auto server = server_binding(authority, false);
  if (!server) return fail(server.error());
  auto status = server_status(*server, manager);
  if (!status) return fail(status.error());
  if (status->state == ServerState::Ready) return {};
  return fail(binding_refusal());
}

IoResult<ServerStatus> server_status(const RegistrationAuthority& authority, const UserManager& manager) {
  auto server = server_binding(authority, true);
  if (!server) return fail(server.error());
  return server_status(*server, manager);
}

IoResult<ServerInstructions> server_instructions(const RegistrationAuthority& authority, const UserManager& manager) {
  auto server = server_binding(authority, true);
  if (!server) return fail(server.error());
  return server_instructions(*server, manager);
}

}  // namespace zelk::bridge::autostart
