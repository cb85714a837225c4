// Handing a fresh browser sign-in session to the daemon. A browser session never mints daemon
// sessions itself: the session records a pending hand-over (an operation id, and once obtained a
// daemon grant bound to it), and this run completes it. It waits up to a minute for the daemon,
// then, under the "handover" retry policy, asks the cloud for the daemon grant, sends the grant
// with this device's private keys to the daemon under a one-request permit of the native peer,
// checks the daemon's answer, clears the pending hand-over and runs one ordinary hand-over step.
//
// Lock order inside an attempt: the hand-over lock, then the refresh gate around the access
// token and the grant request (a browser session's token refresh rotates its refresh token, and
// two rotations of one token end the session), then the Events identity barrier and the session
// state lock only to copy, check, write and replace the session. No lock is held across a wait
// between attempts. Every buffer that held the body, a key or the grant is wiped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "signin/outcome.hpp"

namespace zelk::desktop::session {
class SessionManager;
}
namespace zelk::desktop::native_transport {
class SessionAccess;
}
namespace zelk::webshell {
class AsyncRuntime;
}

namespace zelk::desktop::signin {

class Signin;

// The daemon's answer to the hand-over (members not listed are ignored).
struct PeerSessionState {
  std::string state;
  std::optional<std::string> account_id;
  std::optional<std::string> workspace_id;  // the `id` of its `workspace` object
};
// "missing field `state`", "duplicate field `x`", … on a refusal.
std::expected<PeerSessionState, std::string> read_peer_session_state(std::span<const std::uint8_t> bytes);

// The run; `access` is the store as the transport sees it (for the sign-out after a command-line
// logout).
boost::asio::awaitable<FlowOutcome> hand_over_browser_session(Signin& signin, session::SessionManager& sessions,
                                                              webshell::AsyncRuntime& runtime,
                                                              native_transport::SessionAccess& access,
                                                              std::uint64_t attempt);

}  // namespace zelk::desktop::signin
