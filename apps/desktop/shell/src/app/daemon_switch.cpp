/*
 * Builds one small JSON request, sends it over the connection the supervisor holds at that moment
 * and turns each outcome into a log line. The push function checks its inputs and spawns the
 * sending coroutine. The coroutine itself tests only for a connection, so a caller that awaits it
 * directly must pass non-null pointers.
 */
#include "app/daemon_switch.hpp"

#include "telemetry/telemetry.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::app {

boost::asio::awaitable<void> send_daemon_crash_reports(std::shared_ptr<daemon::Supervisor> supervisor,
                                                       std::shared_ptr<const api::ApiClient> client, bool enabled) {
  auto connection = supervisor->connection();
  // Without a connection the task ends here and logs nothing.
  if (!connection) co_return;
  api::ApiRequest request;
  request.method = "POST";
  request.path = "/v1/telemetry";
  request.body = common::json::Value::object({{"enabled", enabled}});
  auto reply = co_await client->send(*supervisor, *connection, request);
  constexpr std::string_view target = "zelk_desktop_lib";
  if (!reply) {
    common::log::warn(target, "could not reach the background service to set crash reporting: " + reply.error());
  } else if (reply->status == 200) {
    common::log::info(target, std::string("background service crash reporting set to ") + (enabled ? "true" : "false"));
  } else {
    common::log::warn(target, "background service refused the crash-report switch (HTTP " + std::to_string(reply->status) + ")");
  }
}

void push_daemon_crash_reports(webshell::AsyncRuntime& runtime, std::shared_ptr<daemon::Supervisor> supervisor,
                               std::shared_ptr<const api::ApiClient> client, std::string_view daemon_endpoint,
                               bool enabled) {
  // The null checks belong here because the spawned task dereferences both pointers unchecked.
  if (telemetry::trimmed_endpoint(daemon_endpoint).empty() || !supervisor || !client) return;
  runtime.spawn(send_daemon_crash_reports(std::move(supervisor), std::move(client), enabled));
}

}  // namespace zelk::desktop::app
