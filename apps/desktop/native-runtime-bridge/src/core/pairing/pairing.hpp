// The daemon's side of the pairing channel with the desktop program, in one process-wide slot:
// the listener on the abstract socket named after this run's generation, the accept thread and
// one thread per desktop connection (at most 8), the Hello check (the desktop program proves it
// is the executable of a signed desktop release matching the installed runtime), the permit loop
// that follows, the registry of the daemon's accepted loopback TCP connections, and the
// operations through which the daemon's HTTP server admits a request that carries a permit.
//
// Lock order: the process lease is never taken while the slot's mutex is held (every lease check
// runs first), and a permit's admission lock only after the slot's mutex has been let go. The
// connection threads never report errors: a refused desktop program sees its socket close.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/io_error.hpp"
#include "core/gui_image/protected_gui_image.hpp"
#include "core/proc/process.hpp"
#include "core/records/pairing.hpp"

namespace zelk::bridge::installed_files {
class VerifiedInstalledPayload;
}

namespace zelk::bridge::pairing {

inline constexpr std::size_t kMaxConnections = 8;
inline constexpr std::size_t kMaxSockets = 1024;
inline constexpr std::size_t kMaxPermits = 64;
// The one request a permit may cover: the hand-over of the account session.
inline constexpr std::string_view kPermittedPath = "/v1/licence/session";
inline constexpr std::string_view kPermittedMethod = "POST";

// What pairing asks of the daemon's process lease. Each call runs the lease's own re-check first
// and fails with the lease's error when it does not pass.
class LeaseGate {
 public:
  virtual ~LeaseGate() = default;
  // The lease is still good.
  virtual IoResult<void> assert_current() = 0;
  // The lease is good and `app_version` is its payload's version.
  virtual IoResult<void> check_app_version(std::string_view app_version) = 0;
  // The lease is good, this run has published its running-instance record, and the Hello proves
  // the desktop program (see verify_desktop below).
  virtual IoResult<gui_image::ProtectedGuiImage> verify_desktop(const Hello& hello,
                                                                std::shared_ptr<const proc::ObservedProcess> peer) = 0;
};

// The body of a desktop check under the lease: the payload is still current, the release texts
// verify against it ("installed runtime payload unavailable" otherwise) and the named executable
// is the release's and what the peer runs.
IoResult<gui_image::ProtectedGuiImage> verify_desktop(const Hello& hello,
                                                      const installed_files::VerifiedInstalledPayload& payload,
                                                      std::shared_ptr<const proc::ObservedProcess> peer);

// The socket address of an endpoint: host exactly "127.0.0.1" or "::1", port not 0; else
// "runtime unavailable".
IoResult<proc::SocketAddress> endpoint_address(const Endpoint& endpoint);

// Binds "zelk-native-<generation>", fills the slot and starts the accept thread. The bind error
// is returned unchanged; a slot already in use is "runtime unavailable".
IoResult<void> start(std::string_view generation, std::string_view install_id, std::string_view home,
                     std::shared_ptr<LeaseGate> gate);
// Sets (or replaces) this computer's device; a different device ends every permit.
IoResult<void> set_device(std::string_view device_json);

// The daemon's HTTP server side (JavaScript thread).
IoResult<std::string> register_socket(std::string_view endpoints_json);
IoResult<void> close_socket(std::string_view handle);
IoResult<std::string> admit(std::string_view admit_json);
IoResult<void> assert_request(std::string_view handle);
IoResult<void> authorize_body(std::string_view handle, std::string_view sha256);
// Runs `operation` while the permit holds, checking before and after; the operation's result is
// dropped when the check after it fails.
IoResult<void> with_request(std::string_view handle, const std::function<IoResult<void>()>& operation);
IoResult<void> close_request(std::string_view handle);
// Empties the slot and raises the stop flag; does not wait for the connection threads.
IoResult<void> close();

}  // namespace zelk::bridge::pairing
