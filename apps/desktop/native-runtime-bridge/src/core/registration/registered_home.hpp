// The registered-home check that autostart, server mode and the status report make before they
// change or report anything: the running installation's payload is verified, the home's
// `runtime.json` is exactly what this payload and home would register, the default registry home
// agrees, and both records read the same twice. On its result: the autostart change (with the
// home locks held until the records are written) and the server-mode answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/autostart/authority.hpp"
#include "core/home/protected_home.hpp"
#include "core/installed_files/installed_payload.hpp"
#include "core/registration/registration.hpp"

namespace zelk::bridge::registration {

// What the check proved. Not movable once an authority was taken from it (the authority points
// at the payload), so it is handed out behind a pointer.
struct RegisteredHome {
  installed_files::VerifiedInstalledPayload payload;
  protected_files::ProtectedHome home;
  protected_files::ProtectedHome registry;
  StoredDescriptor stored;
  std::optional<LockedHomes> locks;

  const RuntimeDescriptor& descriptor() const { return stored.descriptor; }
  autostart::RegistrationAuthority authority() const;
};

// The check without locks (the read-only operations), or, with `requested`, the check that
// `with_registered` makes: descriptors that differ only in the requested lifecycle are accepted,
// and both homes are locked before the second reads.
IoResult<std::unique_ptr<RegisteredHome>> registered_home(std::string_view home,
                                                          std::optional<Lifecycle> requested = std::nullopt);

// runtimeAutostartApply: the unit enabled (lifecycle persistent) or disabled (persistent becomes
// manual), then the lifecycle recorded in the home and the registry home.
IoResult<void> with_registered(std::string_view home, Lifecycle requested, bool windows, bool disable,
                               const autostart::UserManager& manager = autostart::real_user_manager());
IoResult<autostart::ServerStatus> server_status(std::string_view home);
IoResult<autostart::ServerInstructions> server_instructions(std::string_view home);

}  // namespace zelk::bridge::registration
