/*
 * Builds the supervisor from callbacks that look up the app's managed state, then drives it with
 * coroutines. The first start and the watch loop's callback both pass through after_daemon_start,
 * which runs one hand-over step and, for a daemon still starting, leaves a poll running in the
 * background. Status events spawn steps as well, so several can be pending at once.
 */
#include "app/daemon_tasks.hpp"

#include "app/session_keeper.hpp"
#include "handover/handover.hpp"

#include "config/config.hpp"
#include "daemon/runtime_link.hpp"
#include "settings/store.hpp"
#include "telemetry/telemetry.hpp"

namespace zelk::desktop::app {
namespace {

using namespace std::chrono_literals;
constexpr auto FOLLOW_UP_LIMIT = 600s;
constexpr auto FOLLOW_UP_POLL = 500ms;

// Sleeps before each look, so the first comes after 500 ms and about 1200 fit into the limit.
// Starting goes round again, Running runs one step and ends the poll, and every other state ends
// it without a step.
boost::asio::awaitable<void> follow_up(webshell::AppHandle app) {
  auto supervisor = app.try_state<daemon::Supervisor>();
  if (!supervisor) co_return;
  // The deadline and the sleeps must use the same clock, or the limit would not bound the loop.
  const auto& clock = *supervisor->env().clock;
  const auto deadline = clock.now() + FOLLOW_UP_LIMIT;
  while (clock.now() < deadline) {
    co_await clock.sleep(FOLLOW_UP_POLL);
    switch (supervisor->health().state) {
      case daemon::DaemonState::Starting: continue;
      case daemon::DaemonState::Running: co_await run_handover(app); co_return;
      default: co_return;
    }
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> installed_resource_folder() {
  auto folder = settings::executable_folder();
  if (!folder) return std::unexpected(std::string("the program's own executable cannot be found"));
  // Only this exact folder is mapped: an executable in /usr/local/bin gets /usr/local/bin back.
  if (*folder == "/usr/bin") return std::filesystem::path("/usr/lib") / std::string(config::PACKAGE_NAME);
  return *folder;
}

std::shared_ptr<daemon::Supervisor> make_supervisor(const webshell::AppHandle& app, const settings::ResolvedHome& home) {
  daemon::SupervisorEnv env;
  env.runtime = &app.runtime();
  env.resource_folder = installed_resource_folder;
  env.version = std::string(config::VERSION);
  // The store is looked up at each call, so the answer follows later changes; with no store
  // managed it is empty.
  env.crash_reports_setting = [app]() -> std::optional<bool> {
    if (auto store = app.try_state<settings::SettingsStore>()) return store->get().crash_reports;
    return std::nullopt;
  };
  // Read once, unlike the setting above: telemetry must be managed before this call or the
  // endpoint stays unset.
  if (auto crash_reports = app.try_state<telemetry::Telemetry>()) env.daemon_crash_endpoint = crash_reports->daemon_endpoint();
  env.report = daemon::active_crash_reporter();
  env.emit = [app](const daemon::DaemonStatus& status) { app.emit_json_text(daemon::STATUS_EVENT, status.serialize()); };
  return std::make_shared<daemon::Supervisor>(home.folder, home.source, daemon::verified_runtime_connector(),
                                              std::move(env));
}

boost::asio::awaitable<void> start_daemon_at_setup(webshell::AppHandle app) {
  auto& supervisor = app.state<daemon::Supervisor>();
  daemon::DaemonStatus status;
  {
    // The permit covers the start alone. The inner block releases it before the follow-up, whose
    // hand-over would otherwise hold up other supervisor operations.
    auto permit = co_await supervisor.operation_lock().lock();
    status = co_await supervisor.start();
  }
  co_await after_daemon_start(app, std::move(status));
}

boost::asio::awaitable<void> after_daemon_start(webshell::AppHandle app, daemon::DaemonStatus status) {
  co_await run_handover(app);
  // The status is the one from before the hand-over. If the daemon came up meanwhile, the poll's
  // first look finds it Running and runs the second step.
  if (status.state == daemon::DaemonState::Starting) app.runtime().spawn(follow_up(app));
}

boost::asio::awaitable<void> watch_daemon(webshell::AppHandle app) {
  auto supervisor = app.try_state<daemon::Supervisor>();
  if (!supervisor) co_return;
  // A named callback: g++ 12 may destroy a closure made inside an awaited expression twice.
  std::function<boost::asio::awaitable<void>(daemon::DaemonStatus)> follow_up = [app](daemon::DaemonStatus status) {
    return after_daemon_start(app, std::move(status));
  };
  co_await supervisor->watch(std::move(follow_up));
}

boost::asio::awaitable<void> run_handover(webshell::AppHandle app) {
  // Without a session store (a set-up that stopped early) there is no session to hand over.
  if (!app.try_state<session::SessionManager>() || !app.try_state<handover::SyncVault>()) co_return;
  const handover::Context ctx = handover_context(app);
  co_await handover::run_handover(ctx);
}

void listen_daemon_status(const webshell::AppHandle& app) {
  // Every status change starts one step; the steps queue on the session store's hand-over lock.
  app.listen(std::string(daemon::STATUS_EVENT), [app](const webshell::Event&) { app.runtime().spawn(run_handover(app)); });
}

}  // namespace zelk::desktop::app
