// The supervisor's share of the device pin repair: the daemon's copy of the device id may only be
// replaced while the daemon is down, so the step stops the daemon this program started, writes,
// and starts it again whatever the write gave.
#include <chrono>

#include "daemon/supervisor.hpp"

namespace zelk::desktop::daemon {

namespace {
constexpr std::string_view kNotOurs = "the background service was not started by this app; stop it first";
}

std::optional<std::string> Supervisor::require_own_daemon() {
  return with_state([](SupervisorState& s) -> std::optional<std::string> {
    if (s.child) return std::nullopt;
    if (s.status.state == DaemonState::Running || s.status.code == "daemon.untrusted") return std::string(kNotOurs);
    return std::nullopt;
  });
}

boost::asio::awaitable<std::optional<std::string>> Supervisor::with_daemon_stopped(
    std::function<std::expected<void, std::string>()> write) {
  auto operation = co_await operation_lock_.lock();
  if (auto refused = require_own_daemon()) co_return refused;
  co_await stop_supervised();
  if (with_state([](SupervisorState& s) { return s.child.has_value(); }))
    co_return std::string("the background service could not be stopped");
  // Let the stopped daemon's last file handles go before its files are replaced.
  co_await env_.clock->sleep(std::chrono::milliseconds(300));
  std::optional<std::string> failure;
  try {
    auto written = co_await env_.runtime->run_blocking(std::move(write));
    if (!written) failure = written.error();
  } catch (const std::exception& e) {
    failure = "repair task failed: " + std::string(e.what());
  } catch (...) {
    failure = std::string("repair task failed: unknown failure");
  }
  co_await start();
  co_return failure;
}

}  // namespace zelk::desktop::daemon
