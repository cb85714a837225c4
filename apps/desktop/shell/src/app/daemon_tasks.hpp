// Where the program meets its daemon supervisor: building the managed `Supervisor` at set-up with
// the window shell's resource folder, version, settings, crash reporting and events, the first
// daemon start, the follow-up after every start or re-attach, the `daemon:status` listener that
// turns each status change into one session hand-over step, and the installed resource folder.
// The supervisor's own working is in daemon/.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/supervisor.hpp"
#include "settings/data_folder.hpp"
#include "zelk/webshell/app.hpp"

namespace zelk::desktop::app {

// The folder the installed application's resources live in: beside the executable, or
// /usr/lib/<package> for an executable installed in /usr/bin.
std::expected<std::filesystem::path, std::string> installed_resource_folder();

// The supervisor for this run, bound to the app's events, settings and crash reporting.
std::shared_ptr<daemon::Supervisor> make_supervisor(const webshell::AppHandle& app, const settings::ResolvedHome& home);

// The first start: under the operation lock, then the follow-up.
boost::asio::awaitable<void> start_daemon_at_setup(webshell::AppHandle app);
// One hand-over step, and while the daemon is still starting a poll (every 500 ms, at most
// 600 s) that runs one more once it is running.
boost::asio::awaitable<void> after_daemon_start(webshell::AppHandle app, daemon::DaemonStatus status);
// The supervisor's watch loop with the follow-up bound to the app.
boost::asio::awaitable<void> watch_daemon(webshell::AppHandle app);
// One session hand-over step against the daemon.
boost::asio::awaitable<void> run_handover(webshell::AppHandle app);
// Registers the `daemon:status` listener for the rest of the run.
void listen_daemon_status(const webshell::AppHandle& app);

}  // namespace zelk::desktop::app
