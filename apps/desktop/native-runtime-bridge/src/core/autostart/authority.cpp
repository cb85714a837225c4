#include "core/autostart/authority.hpp"

namespace zelk::bridge::autostart {

namespace {
IoError unavailable() { return IoError::fixed(ErrorKind::Unsupported, "runtime autostart unavailable"); }
}  // namespace

IoResult<void> assert_configured(const RegistrationAuthority&) { return fail(unavailable()); }

IoResult<void> replace_for_upgrade(const RegistrationAuthority&, const installed_files::VerifiedInstalledPayload&) {
  return fail(unavailable());
}

}  // namespace zelk::bridge::autostart
