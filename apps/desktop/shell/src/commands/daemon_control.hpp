// The daemon control commands' bodies: the current status, where the daemon is and whether this
// program can reach it, and the restart of the supervised daemon. They work on the supervisor
// through its own operations and keep no state; the follow-up after a restart is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/supervisor.hpp"
#include "settings/environment.hpp"

namespace zelk::desktop::commands {

struct DaemonConnectionInfo {
  std::string base_url;
  bool connected = false;
  std::optional<std::string> version;
  std::uint64_t generation = 0;  // the credential epoch

  // {"base_url","connected","version" (left out when absent),"generation"}.
  [[nodiscard]] std::string serialize() const;
};

// Where the daemon is as the program sees it now; may remove a stale pid file.
DaemonConnectionInfo connection_info(daemon::Supervisor& supervisor,
                                     const settings::Environment& env = settings::process_environment());

inline constexpr std::string_view STOP_FAILED_MESSAGE =
    "The background service could not be stopped. Restart your computer, then try again.";

// Stop and start under the operation lock; a stop that leaves the child in place publishes the
// "daemon.stop_failed" status instead of starting a second daemon.
boost::asio::awaitable<daemon::DaemonStatus> restart(daemon::Supervisor& supervisor);

}  // namespace zelk::desktop::commands
