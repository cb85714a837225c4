// What the persistent lifecycle asks of the autostart unit during registration and admission:
// that the unit is in place for a registered home, and that a registration replacing the payload
// moves the unit to it. Until the user unit is managed here both answer "runtime autostart
// unavailable", so a persistent home can be neither re-registered nor admitted.
#pragma once

#include <string>

#include "core/errors/io_error.hpp"
#include "core/installed_files/installed_payload.hpp"
#include "core/records/runtime.hpp"

namespace zelk::bridge::autostart {

// On whose authority the unit is examined or changed: the registered daemon executable and its
// payload, the home, the home whose descriptor was found, that descriptor, and whether the homes
// are locked by the caller.
struct RegistrationAuthority {
  std::string daemon_path;
  const installed_files::VerifiedInstalledPayload* payload = nullptr;
  std::string home;
  std::string found_in;
  RuntimeDescriptor descriptor;
  bool locked = false;
};

IoResult<void> assert_configured(const RegistrationAuthority& authority);
IoResult<void> replace_for_upgrade(const RegistrationAuthority& authority,
                                   const installed_files::VerifiedInstalledPayload& replacement);

}  // namespace zelk::bridge::autostart
