// The authority-checked side of the persistent lifecycle: a `RegistrationAuthority` proves that a
// home is registered to a verified installation, and every unit operation here is bracketed by
// fresh proofs of it (`assert_current`). On that authority: enable or disable the unit, move an
// enabled unit to a newly installed daemon, check that a persistent home's unit is in place (what
// admission and the status report ask), and report the server mode. The unit itself is the
// business of unit_file.hpp and user_manager.hpp.
#pragma once

#include <string>

#include "core/autostart/server_mode.hpp"
#include "core/autostart/unit_file.hpp"
#include "core/autostart/user_manager.hpp"
#include "core/errors/io_error.hpp"
#include "core/installed_files/installed_payload.hpp"
#include "core/records/runtime.hpp"

namespace zelk::bridge::autostart {

// On whose authority the unit is examined or changed: the registered daemon executable and its
// payload, the home, the home whose descriptor is re-read by every proof (the registry home),
// that descriptor, and whether the homes are locked by the caller.
struct RegistrationAuthority {
  std::string daemon_path;
  const installed_files::VerifiedInstalledPayload* payload = nullptr;
  std::string home;
  std::string found_in;
  RuntimeDescriptor descriptor;
  bool locked = false;
};

// The payload is unchanged, the registry home still holds exactly the descriptor, and the
// descriptor still binds this payload to the home.
IoResult<void> assert_current(const RegistrationAuthority& authority);

// The unit binding of the authority, proven before and after the binding rule; Unsupported
// "runtime autostart unavailable" for the Windows provider; "runtime registration unavailable"
// when locks are required and not held.
IoResult<AutostartBinding> binding_with_lease(const RegistrationAuthority& authority, bool windows,
                                              bool require_locked);
IoResult<ServerBinding> server_binding(const RegistrationAuthority& authority, bool check);

// Enables or disables the unit (the homes must be locked).
IoResult<AutostartBinding> apply(const RegistrationAuthority& authority, bool windows, bool disable,
                                 const UserManager& manager = real_user_manager());
// The enabled unit of the authority's installation moved to `next` (the homes must be locked).
IoResult<void> replace_for_upgrade(const RegistrationAuthority& authority,
                                   const installed_files::VerifiedInstalledPayload& next,
                                   const UserManager& manager = real_user_manager());
// For a registration whose previous payload can no longer be proven (a package upgrade removed or
// replaced its folder): the enabled unit, which must be exactly the one written for `registered`
// with a daemon inside that payload's folder, moved to `next` on the authority of `next` alone.
IoResult<void> replace_unproven_for_upgrade(const RuntimeDescriptor& registered, std::string_view home,
                                            const installed_files::VerifiedInstalledPayload& next,
                                            const UserManager& manager = real_user_manager());
// The persistent lifecycle is in place: the unit is configured, or else the server mode is ready.
IoResult<void> assert_configured(const RegistrationAuthority& authority,
                                 const UserManager& manager = real_user_manager());
IoResult<ServerStatus> server_status(const RegistrationAuthority& authority,
                                     const UserManager& manager = real_user_manager());
IoResult<ServerInstructions> server_instructions(const RegistrationAuthority& authority,
                                                 const UserManager& manager = real_user_manager());

}  // namespace zelk::bridge::autostart
