// The daemon's side of a new sign-in attempt, before the attempt's record is written: the native
// peer prepared, the daemon's own session inspected, the daemon's device identity or key pair
// adopted when the daemon registered first, a daemon holding keys this program cannot take signed
// out, and the daemon's logout baseline refreshed. Each step logs one "step=… result=…" line.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "signin/outcome.hpp"

namespace zelk::desktop::session {
class SessionManager;
}

namespace zelk::desktop::signin {

class Signin;

// Nothing when the attempt may go on; else the stop that ends it.
boost::asio::awaitable<std::optional<Stop>> reconcile_with_daemon(Signin& signin, session::SessionManager& sessions,
                                                                  std::uint64_t attempt);

// The logout baseline from the daemon's current status (removed when it reports none or cannot
// be reached).
boost::asio::awaitable<void> refresh_logout_baseline(Signin& signin, session::SessionManager& sessions);

}  // namespace zelk::desktop::signin
