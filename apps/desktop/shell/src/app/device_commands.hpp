// The web UI's commands on this computer's device identity: `device_info` (the identity in use),
// `device_pin_status` (whether the app's and the daemon's saved device ids are intact, and what a
// repair left) and `repair_device_pin` (the repair of a damaged device id, ending with the session
// kept, signed out, or nothing to do). Each runs as a task; their file work and hardware readings
// run on the blocking pool, so the window's other commands answer meanwhile.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/error.hpp"
#include "commands/table.hpp"
#include "handover/handover.hpp"
#include "session/manager.hpp"

namespace zelk::desktop::app {

// The five values of the pin status; `serialize` writes them in the reply's order.
struct PinStatus {
  std::string state = "io_error";
  std::string app = "io_error";
  std::string daemon = "io_error";
  bool signout_owed = false;
  bool just_repaired = false;
  [[nodiscard]] std::string serialize() const;
};
// The blocking body of `device_pin_status`.
PinStatus read_pin_status(const session::SessionManager& sessions);
// Runs `read` on the blocking pool; a task that does not complete gives the all-"io_error" status.
using PinStatusReader = std::function<PinStatus(const session::SessionManager&)>;
boost::asio::awaitable<PinStatus> device_pin_status(std::shared_ptr<session::SessionManager> sessions,
                                                    webshell::AsyncRuntime& runtime,
                                                    PinStatusReader read = read_pin_status);

// The JSON text of `device_info`, or its error.
std::expected<std::string, commands::CommandError> read_device_info(session::SessionManager& sessions);

// What the repair asks of the browser sign-in: cancel an attempt first, and after a sign-out reset
// an idle state and start a new attempt.
struct RepairSignin {
  std::function<void()> cancel;
  std::function<void()> reset_if_idle;
  std::function<boost::asio::awaitable<void>()> begin;
};

// The reply's `session` value: "kept", "signed_out" or "nothing".
boost::asio::awaitable<std::expected<std::string, commands::CommandError>> repair_device_pin(
    const handover::Context& ctx, const RepairSignin& signin);

// device_info, device_pin_status, repair_device_pin.
void register_device_commands(commands::CommandTable& commands);

}  // namespace zelk::desktop::app
