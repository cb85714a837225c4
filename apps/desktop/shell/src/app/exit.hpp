// Exit and restart: the program does not end while a daemon it started may still run. Owns the
// `ExitGate` state, the run-event handler, the stop for exit and the exit task. It must not stop
// anything itself beyond asking the event relay and the supervisor (their own modules) to stop.
#pragma once

#include <atomic>

#include <boost/asio/awaitable.hpp>

#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

inline constexpr std::string_view LOG_TARGET = "zelk_desktop_lib";

// Two flags that only ever go from false to true, by atomic exchange.
struct ExitGate {
  std::atomic<bool> exit_requested{false};  // an exit request has been held once
  std::atomic<bool> stop_started{false};    // the stop for exit has begun
  std::atomic<bool> exiting{false};         // the loop has ended: an abandoned stop says nothing
};

// The handler of every run event (main thread).
void on_run_event(const webshell::AppHandle& app, webshell::RunEvent& event);

// Stops the event relay and the supervised daemon, at most once per run.
boost::asio::awaitable<void> stop_daemon_for_exit(webshell::AppHandle app);

// The task started by the first held exit request: stop, then exit with code 0.
boost::asio::awaitable<void> exit_task(webshell::AppHandle app);

}  // namespace zelk::desktop::app
