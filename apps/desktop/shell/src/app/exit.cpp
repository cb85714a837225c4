#include "app/exit.hpp"

#include "daemon/supervisor.hpp"
#include "events/stream.hpp"
#include "telemetry/telemetry.hpp"
#include "window/secret_clipboard.hpp"

#include <string>

#include "zelk/common/log.hpp"

namespace zelk::desktop::app {
namespace {

namespace log = common::log;

// The event relay stops before the daemon does; without a managed stream nothing runs.
void stop_event_relay(const webshell::AppHandle& app) {
  if (auto stream = app.try_state<events::EventStream>()) stream->stop_relay();
}

// The supervisor's stop under its operation lock; the debug text of its outcome is logged. Without
// a supervisor (set-up did not get that far) no daemon of ours runs.
boost::asio::awaitable<std::string> stop_supervised_daemon(const webshell::AppHandle& app) {
  auto supervisor = app.try_state<daemon::Supervisor>();
  if (!supervisor) co_return std::string("NotManaged");
  co_return daemon::debug_text(co_await supervisor->stop());
}

void kill_remaining_daemon_child(const webshell::AppHandle& app) {
  if (auto supervisor = app.try_state<daemon::Supervisor>()) supervisor->kill_child_now();
}

}  // namespace

boost::asio::awaitable<void> stop_daemon_for_exit(webshell::AppHandle app) {
  auto& gate = app.state<ExitGate>();
  if (gate.stop_started.exchange(true)) co_return;
  stop_event_relay(app);
  const auto outcome = co_await stop_supervised_daemon(app);
  // A stop that a second exit request overtook ends after the program said it was exiting.
  if (!gate.exiting.load()) log::info(LOG_TARGET, "daemon stop on exit: " + outcome);
}

boost::asio::awaitable<void> exit_task(webshell::AppHandle app) {
  co_await stop_daemon_for_exit(app);
  // The code of the held request is not reused: a program that stopped cleanly exits with 0.
  app.exit(0);
}

void on_run_event(const webshell::AppHandle& app, webshell::RunEvent& event) {
  if (auto* request = std::get_if<webshell::run_event::ExitRequested>(&event)) {
    if (request->code == webshell::RESTART_EXIT_CODE) {
      log::info(LOG_TARGET, "restart requested; the daemon is stopped in the exit handler");
      return;
    }
    auto& gate = app.state<ExitGate>();
    if (gate.exit_requested.exchange(true)) return;  // a later request goes through
    request->prevent_exit();
    log::info(LOG_TARGET, "exit requested; stopping the managed daemon first");
    app.runtime().spawn(exit_task(app));
    return;
  }
  if (std::holds_alternative<webshell::run_event::Exit>(event)) {
    auto& gate = app.state<ExitGate>();
    if (!gate.stop_started.load()) app.runtime().block_on(stop_daemon_for_exit(app));
    gate.exiting.store(true);
    kill_remaining_daemon_child(app);
    // A copied key lives on the clipboard only while the program runs; the main thread is still
    // ours here, so its 60-second clear is done now.
    window::secret_clipboard::clear_at_exit();
    log::info(LOG_TARGET, "Zelk desktop exiting");
    // Queued crash reports get their bounded time before the process ends.
    if (auto crash_reports = app.try_state<telemetry::Telemetry>()) telemetry::shutdown(*crash_reports);
  }
}

}  // namespace zelk::desktop::app
