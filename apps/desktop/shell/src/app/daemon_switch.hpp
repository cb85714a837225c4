// Telling a running daemon to switch its own crash reporting on or off: POST /v1/telemetry with
// {"enabled": …} through the daemon API client, sent by a task so that no caller waits for the
// daemon. Nothing is retried: the next start hands the daemon the setting anyway. It sits with the
// program's other daemon tasks because it needs the daemon API client and the supervisor, which
// crash reporting itself stands below.
#pragma once

#include <memory>
#include <string_view>

#include "api/client.hpp"
#include "daemon/supervisor.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::app {

// Returns at once. Does nothing when the build has no daemon crash-report endpoint.
void push_daemon_crash_reports(webshell::AsyncRuntime& runtime, std::shared_ptr<daemon::Supervisor> supervisor,
                               std::shared_ptr<const api::ApiClient> client, std::string_view daemon_endpoint,
                               bool enabled);

// The task itself, for callers that want to wait for it.
boost::asio::awaitable<void> send_daemon_crash_reports(std::shared_ptr<daemon::Supervisor> supervisor,
                                                       std::shared_ptr<const api::ApiClient> client, bool enabled);

}  // namespace zelk::desktop::app
