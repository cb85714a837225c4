// The user's systemd service manager as this module drives it: "/usr/bin/systemctl --user" with a
// cleared environment that names only the user's runtime folder, bus and home, a time bound on
// every run, and the checks made after every change that the manager really loaded our unit file
// from our folder with no alias and no drop-in, and that its enable link is ours. On top of those,
// enable, disable, the configured check and the hand-over of an enabled unit to a new daemon.
// No authority is checked here (the caller proved the registration) and nothing is kept between
// calls.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/autostart/unit_file.hpp"
#include "core/errors/io_error.hpp"

namespace zelk::bridge::autostart {

inline constexpr std::string_view kAutostartUnavailable = "runtime autostart unavailable";
inline constexpr std::string_view kUserSystemdUnavailable = "user systemd unavailable";
inline constexpr std::size_t kManagerOutputBound = 65536;
// A wedged user bus must not hold the home locks for ever: a run that takes longer is killed.
inline constexpr std::chrono::milliseconds kManagerCommandBound{30000};

// How the manager is run. The real one is the fixed program with the fixed bound; tests shorten
// the bound (the program stays fixed: tests put their stand-in at that path in a private mount
// namespace).
struct UserManager {
  std::chrono::milliseconds bound = kManagerCommandBound;

  // Runs "/usr/bin/systemctl --user <arguments>" and gives its standard output.
  // Unsupported "runtime autostart unavailable" as root; the runtime folder /run/user/<uid> must be
  // the user's with mode 0700 and its "bus" a socket of the user, else the binding refusal;
  // Unsupported "user systemd unavailable" when it cannot be started, Other when it fails, prints
  // more than 64 KiB or runs past the bound (then it and its process group are killed).
  IoResult<std::string> command(const std::vector<std::string>& arguments) const;
  IoResult<void> run(const std::vector<std::string>& arguments) const;
};
const UserManager& real_user_manager();

// The manager's UnitPath lists the unit's folder.
IoResult<void> manager_available(std::string_view unit_path, const UserManager& manager = real_user_manager());
// The manager loaded exactly this unit file: no alias, no drop-in, the fragment at unit_path.
IoResult<void> no_overrides(const AutostartBinding& binding, const UserManager& manager = real_user_manager());
// Enables (writes, reloads, checks, enables) or disables (checks, disables, removes, reloads).
IoResult<void> apply(const AutostartBinding& binding, bool disable, const UserManager& manager = real_user_manager());
// The unit is written, loaded and enabled exactly as enable leaves it.
IoResult<void> configured(const AutostartBinding& binding, const UserManager& manager = real_user_manager());
// The enabled unit of `current` rewritten for `next` (same unit, another executable).
IoResult<void> replace_for_upgrade(const AutostartBinding& current, const AutostartBinding& next,
                                   const UserManager& manager = real_user_manager());

}  // namespace zelk::bridge::autostart
