#include "app/setup.hpp"

#include "api/client.hpp"
#include "automation_keys/session_account.hpp"
#include "app/commands.hpp"
#include "app/daemon_switch.hpp"
#include "app/device_store.hpp"
#include "app/daemon_tasks.hpp"
#include "app/exit.hpp"
#include "app/session_keeper.hpp"
#include "app/startup_settings.hpp"
#include "config/build_settings.hpp"
#include "config/config.hpp"
#include "events/commands.hpp"
#include "app/redeliver_sync_vault.hpp"
#include "handover/app_context.hpp"
#include "handover/commands.hpp"
#include "native_transport/session_link.hpp"
#include "native_transport/transport.hpp"
#include "session/manager.hpp"
#include "settings/commands.hpp"
#include "settings/store.hpp"
#include "signin/attempt.hpp"
#include "telemetry/telemetry.hpp"
#include "window/appearance.hpp"
#include "window/shell_hooks.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::app {
namespace {

namespace log = common::log;

// What the steps hand each other.
struct SetupState {
  settings::AppSettings settings;
  ResolvedHome home;
  // The desktop's device store, and the folder of the daemon's device files (which follows the
  // data folder); the session store is made over them.
  std::filesystem::path device_store;
  std::filesystem::path daemon_device_dir;
};

// The settings commands' hooks reach the window, crash reporting and the data folder through
// the app's states at the time of the call.
settings::CommandHooks settings_hooks(const webshell::AppHandle& app) {
  settings::CommandHooks hooks;
  hooks.apply_theme = [app](settings::Theme theme) -> std::expected<void, std::string> {
    // On the main thread already (the usual command dispatch): the window follows before the
    // reply goes out rather than at some later turn of the loop.
    if (app.on_main_thread()) {
      window::set_theme_preference(theme);
      return {};
    }
    if (!app.run_on_main_thread([theme] { window::set_theme_preference(theme); }))
      return std::unexpected(std::string("the window is no longer running"));
    return {};
  };
  hooks.current_home = [app] {
    auto& supervisor = app.state<daemon::Supervisor>();
    return settings::ResolvedHome{supervisor.home(), supervisor.home_source()};
  };
  hooks.configure_crash_reports = [app](bool enabled, const std::filesystem::path& folder) {
    if (auto crash_reports = app.try_state<telemetry::Telemetry>()) telemetry::configure(*crash_reports, enabled, folder);
  };
  hooks.push_daemon_crash_reports = [app](bool enabled) {
    auto crash_reports = app.try_state<telemetry::Telemetry>();
    if (!crash_reports) return;
    push_daemon_crash_reports(app.runtime(), app.try_state<daemon::Supervisor>(),
                                         app.try_state<api::ApiClient>(), crash_reports->daemon_endpoint(), enabled);
  };
  return hooks;
}

// The cloud API origin of the build; test builds may point it at a stand-in.
std::string_view cloud_origin() {
  if (config::build::test_hooks) {
    if (const char* origin = std::getenv("ZELK_TEST_CLOUD_ORIGIN"); origin && *origin) return origin;
  }
  return config::build::cloud_api_origin;
}

// Each register_* step adds one area's states (and wires its callbacks). Steps of areas that have
// not arrived yet succeed without doing anything; their area fills them in.

// The settings store, loaded again from the set-up path, and the appearance watcher.
std::expected<void, std::string> register_settings_store(const webshell::AppHandle& app, SetupState& state) {
  auto path = settings::setup_settings_path(application_identifier());
  if (!path) return std::unexpected(path.error());
  auto store = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(*path));
  state.settings = store->get();
  log::info(LOG_TARGET, "settings file = " + path->string());
  auto commands = std::make_shared<SettingsCommands>();
  settings::register_commands(commands->table, store, settings_hooks(app));
  commands->changes.emplace(boost::asio::make_strand(app.runtime().blocking_pool().get_executor()));
  window::install_appearance_watcher(state.settings.theme);
  app.manage(std::move(store));
  app.manage(std::move(commands));
  return {};
}

// The supervisor over the data folder (with its daemon client), crash reporting told the data
// folder, then the supervisor registered.
std::expected<void, std::string> register_supervisor(const webshell::AppHandle& app, SetupState& state,
                                                     const StartupReport& report) {
  auto home = resolve_data_folder(state.settings.data_dir);
  if (!home) return std::unexpected(home.error());
  state.home = std::move(*home);
  auto supervisor = make_supervisor(app, state.home);
  log::info(LOG_TARGET, "data folder = " + supervisor->home().string() + " (" +
                            std::string(debug_name(state.home.source)) + ")");
  if (report.log_folder) {
    // Component by component, nothing resolved: a doubled or trailing separator is no difference.
    if (!settings::same_path(*report.log_folder, state.home.folder / "logs")) {
      log::warn(LOG_TARGET, "log folder " + report.log_folder->string() +
                                " differs from the data folder's logs/ (settings read from two places)");
    }
  }
  // Crash reports learn the data folder now, so it is scrubbed from them from here on.
  if (auto crash_reports = app.try_state<telemetry::Telemetry>())
    telemetry::configure(*crash_reports, state.settings.crash_reports, state.home.folder);
  app.manage(std::move(supervisor));
  return {};
}

// The daemon API client.
std::expected<void, std::string> register_api_client(const webshell::AppHandle& app, SetupState&) {
  app.manage(std::make_shared<api::ApiClient>());
  return {};
}

// The event stream in its initial state.
std::expected<void, std::string> register_event_stream(const webshell::AppHandle& app, SetupState&) {
  return events::register_event_stream(app);
}

// The program's one native transport; it finds the supervisor and the session store through the
// app handle when it needs them.
std::shared_ptr<native_transport::DesktopTransport> make_native_transport(const webshell::AppHandle& app) {
  native_transport::TransportEnv env;
  env.runtime = &app.runtime();
  env.supervisor = [app] { return app.try_state<daemon::Supervisor>(); };
  // The session store is managed before the transport is made.
  std::shared_ptr<native_transport::ManagerSession> link;
  if (auto sessions = app.try_state<session::SessionManager>())
    link = std::make_shared<native_transport::ManagerSession>(std::move(sessions), page_emitter(app));
  env.session = [link]() -> native_transport::SessionAccess* { return link.get(); };
  // The browser-session hand-over runs one ordinary step under the hand-over lock it holds.
  env.hand_over = [app]() -> boost::asio::awaitable<void> {
    const handover::Context ctx = handover::handover_context(app);
    co_await handover::hand_over_to_daemon(ctx);
  };
  env.version = std::string(config::VERSION);
  env.release_origin = native_transport::default_release_origin();
  if (config::build::test_hooks) {
    if (const char* ca = std::getenv("ZELK_TEST_CLOUD_CA"); ca && *ca) env.release_ca = std::filesystem::path(ca);
  }
  return std::make_shared<native_transport::DesktopTransport>(std::move(env));
}

// The device store, the session store with its once-only slots, and the sign-in state.
std::expected<void, std::string> register_session_and_signin(const webshell::AppHandle& app, SetupState& state) {
  auto device_store = device_store_dir();
  if (!device_store) return std::unexpected(device_store.error());
  state.device_store = std::move(*device_store);
  state.daemon_device_dir = state.home.folder / "device";
  const std::string_view cloud = cloud_origin();
  log::info(LOG_TARGET, "device store = " + state.device_store.string() + "; cloud = " + std::string(cloud));
  // Reads the session file, the install record and the markers; their problems become states.
  session::ManagerOptions options;
  // Test builds may run a stand-in lsblk, so a window test can make the hardware reading slow.
  if (config::build::test_hooks) {
    if (const char* lsblk = std::getenv("ZELK_TEST_LSBLK"); lsblk && *lsblk) options.hardware.lsblk = lsblk;
  }
  auto sessions =
      session::SessionManager::create(common::secret_store::SecretStore::on_disk(state.device_store), cloud, options);
  sessions->set_daemon_device_dir(state.daemon_device_dir);
  // A store whose slot is taken already is dropped unregistered.
  if (auto installed = handover::install_workspace_rebinder(app, *sessions); !installed) return installed;
  // The automation key runner reads the signed-in identity through this view of the store.
  app.manage(automation_keys::session_account(sessions));
  app.manage(std::move(sessions));
  app.manage(std::shared_ptr<native_transport::NativeTransport>(make_native_transport(app)));
  if (auto registered = signin::register_signin(app); !registered) return registered;
  // A callback already in the slot stays; the new one is dropped.
  (void)app.state<signin::Signin>().set_publisher(
      [app](const signin::BrowserAuthStatus& status) { show_main_window(app, status); });
  return {};
}

// The daemon:status listener, the main window fit and the three background tasks.
std::expected<void, std::string> start_background_work(const webshell::AppHandle& app, SetupState&) {
  listen_daemon_status(app);
  window::fit_main_window(app);
  app.runtime().spawn(start_daemon_at_setup(app));
  app.runtime().spawn(watch_daemon(app));
  start_session_keeper(app);
  return {};
}

// Un-minimise, show, focus: each refusal is logged and the next request still made.
void bring_main_window_forward(const webshell::AppHandle& app) {
  auto main = app.get_webview_window(config::MAIN_WINDOW_LABEL);
  if (!main) return;
  if (auto done = main->unminimize(); !done)
    log::debug(LOG_TARGET, "unminimize after browser approval: " + done.error());
  if (auto done = main->show(); !done) log::debug(LOG_TARGET, "show after browser approval: " + done.error());
  if (auto done = main->set_focus(); !done) log::debug(LOG_TARGET, "focus after browser approval: " + done.error());
}

}  // namespace

void show_main_window(const webshell::AppHandle& app, const signin::BrowserAuthStatus& status) {
  signin::emit_status(app, status);
  if (status.status != signin::SigninStage::signed_in) return;
  // On the main thread the window's answers are the requests' own, not only whether they could be
  // posted there.
  if (app.on_main_thread()) return bring_main_window_forward(app);
  (void)app.run_on_main_thread([app] { bring_main_window_forward(app); });
}

std::expected<void, std::string> setup(const webshell::AppHandle& app, const StartupReport& report) {
  auto main = app.get_webview_window(config::MAIN_WINDOW_LABEL);
  if (!main || !main->webview()) return std::unexpected("main webview not found");
  // A filter that cannot be installed stops set-up before anything of this run is logged.
  if (auto filtered = window::install_context_menu_filter(*main); !filtered) return filtered;

  const std::string log_file =
      report.log_folder ? (*report.log_folder / "desktop.log").string() : std::string("<none>");
  log::info(LOG_TARGET, "Zelk desktop " + std::string(config::VERSION) + " (production) starting; log file " + log_file);
  if (report.log_error) log::warn(LOG_TARGET, "no log file; logging to stdout only: " + *report.log_error);
  if (const auto* failed = std::get_if<PrivacyFailed>(&report.data_folder_privacy)) {
    log::warn(LOG_TARGET, "could not make the data folder private: " + common::error_text(failed->error));
  }

  SetupState state;
  if (auto done = register_settings_store(app, state); !done) return done;
  if (auto done = register_supervisor(app, state, report); !done) return done;
  if (auto done = register_api_client(app, state); !done) return done;
  if (auto done = register_event_stream(app, state); !done) return done;
  if (auto done = register_session_and_signin(app, state); !done) return done;
  if (auto done = events::attach_event_stream(app); !done) return done;
  if (auto done = handover::register_handover(app); !done) return done;
  // The sync ceremonies' re-delivery runs one hand-over step with the hand-over lock already held.
  app.manage(std::make_shared<HandOverStep>(HandOverStep{[](const webshell::AppHandle& app) -> boost::asio::awaitable<void> {
    const handover::Context ctx = handover::handover_context(app);
    co_await handover::hand_over_to_daemon(ctx);
  }}));
  if (auto done = start_background_work(app, state); !done) return done;
  return {};
}

}  // namespace zelk::desktop::app
