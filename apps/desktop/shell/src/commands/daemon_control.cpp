/*
 * The daemon's connection details are gathered and serialized here, and the supervised daemon can
 * be restarted. Both work through the `Supervisor`, which holds the state; a restart must stop the
 * old child before it starts a new one.
 */
#include "commands/daemon_control.hpp"

#include "daemon/launch.hpp"
#include "daemon/paths.hpp"
#include "zelk/common/json_write.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/utf8.hpp"

namespace zelk::desktop::commands {

using namespace std::chrono_literals;

std::string DaemonConnectionInfo::serialize() const {
  common::json::Writer w;
  w.begin_object();
  w.key("base_url").string(base_url);
  w.key("connected").boolean(connected);
  // An unknown version leaves the key out; it is not written as null.
  if (version) w.key("version").string(*version);
  w.key("generation").uint(generation);
  w.end_object();
  return w.take();
}

DaemonConnectionInfo connection_info(daemon::Supervisor& supervisor, const settings::Environment& env) {
  // Address, version and generation come from this one snapshot so that they agree; `connected` is
  // asked for separately.
  const auto now = supervisor.snapshot();
  DaemonConnectionInfo info;
  if (now.status.base_url) {
    info.base_url = *now.status.base_url;
  } else {
    std::optional<std::string> port_text = env.get("ZELKD_PORT");
    // A port text that is not valid UTF-8 is treated as unset.
    if (port_text && !common::is_valid_utf8(*port_text)) port_text.reset();
    const auto pid_file = daemon::paths::live_pid_file(supervisor.home());
    const std::string host = pid_file ? pid_file->host : std::string(daemon::LAUNCH_HOST);
    // A live pid file supplies both host and port and outranks ZELKD_PORT, which in turn outranks
    // the default port.
    const std::uint16_t port = pid_file ? pid_file->port : daemon::parse_port(port_text).value_or(daemon::DEFAULT_PORT);
    info.base_url = daemon::base_url_for(host, port);
  }
  info.connected = supervisor.connection().has_value();
  info.version = now.status.version;
  info.generation = now.epoch;
  return info;
}

boost::asio::awaitable<daemon::DaemonStatus> restart(daemon::Supervisor& supervisor) {
  // The permit is held until the coroutine ends, through the stop, the pause and the start, so no
  // other holder of this lock can step in between.
  auto permit = co_await supervisor.operation_lock().lock();
  co_await supervisor.stop_supervised();
  // A child that survived the stop ends the restart here, before a second one could be started
  // beside it; the failure is published so that observers see it too.
  if (supervisor.snapshot().has_child) {
    common::log::warn(daemon::LOG_TARGET, "the supervised zelkd could not be stopped; restart refused");
    daemon::DaemonStatus refused;
    refused.state = daemon::DaemonState::Failed;
    refused.code = "daemon.stop_failed";
    refused.message = std::string(STOP_FAILED_MESSAGE);
    supervisor.publish_status(refused);
    co_return supervisor.health();
  }
  co_await supervisor.env().clock->sleep(300ms);
  co_return co_await supervisor.start();
}

}  // namespace zelk::desktop::commands
