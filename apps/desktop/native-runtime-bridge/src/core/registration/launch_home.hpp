// The desktop program's checks just before it launches a daemon on a data folder: the folder is
// free of any registration (`home_unregistered`), or registered to this very folder for a
// lifecycle other than persistent, and the payload verified earlier is still unchanged
// (`assert_launch_home`). Reads only; nothing is created, repaired or locked here.
#pragma once

#include <string_view>

#include "core/errors/io_error.hpp"
#include "core/installed_files/installed_payload.hpp"

namespace zelk::bridge {

namespace protected_files {
// True when nothing is at the clean absolute path, or when it is a folder of the effective user
// that neither group nor others may write and whose "local/runtime.json" does not exist. Anything
// that cannot be examined counts as registered. Never fails.
bool home_unregistered(std::string_view home);
}  // namespace protected_files

namespace registration {
// The payload is still the verified one, and the home is unregistered or registered to itself
// with a lifecycle other than persistent; else PermissionDenied "runtime unavailable" (or the
// error met on the way, a home that is not private tagged runtime.home_unprotected).
IoResult<void> assert_launch_home(const installed_files::VerifiedInstalledPayload& payload, std::string_view home);
}  // namespace registration

}  // namespace zelk::bridge
