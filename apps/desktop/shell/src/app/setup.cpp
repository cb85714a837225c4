#include "app/setup.hpp"

#include "app/exit.hpp"
#include "app/startup_settings.hpp"
#include "config/config.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::app {
namespace {

namespace log = common::log;

// What the steps hand each other.
struct SetupState {
  StartupSettings settings;
  ResolvedHome home;
};

// Each register_* step adds one area's states (and wires its callbacks). Steps of areas that have
// not arrived yet succeed without doing anything; their area fills them in.

// The settings store, loaded again from the set-up path, and the appearance watcher.
std::expected<void, std::string> register_settings_store(const webshell::AppHandle&, SetupState& state) {
  const auto path = settings_path();
  state.settings = load_startup_settings(path);
  log::info(LOG_TARGET, "settings file = " + path.string());
  return {};
}

// The supervisor over the data folder (with its daemon client), then crash reporting told the
// data folder.
std::expected<void, std::string> register_supervisor(const webshell::AppHandle&, SetupState& state,
                                                     const StartupReport& report) {
  auto home = resolve_data_folder(state.settings.data_dir);
  if (!home) return std::unexpected(home.error());
  state.home = std::move(*home);
  log::info(LOG_TARGET, "data folder = " + state.home.path.string() + " (" +
                            std::string(debug_name(state.home.source)) + ")");
  if (report.log_folder) {
    const auto expected = (state.home.path / "logs").lexically_normal();
    auto given = report.log_folder->lexically_normal();
    if (!given.has_filename()) given = given.parent_path();
    auto wanted = expected;
    if (!wanted.has_filename()) wanted = wanted.parent_path();
    if (given != wanted) {
      log::warn(LOG_TARGET, "log folder " + report.log_folder->string() +
                                " differs from the data folder's logs/ (settings read from two places)");
    }
  }
  return {};
}

// The daemon API client.
std::expected<void, std::string> register_api_client(const webshell::AppHandle&, SetupState&) { return {}; }

// The event stream in its initial state.
std::expected<void, std::string> register_event_stream(const webshell::AppHandle&, SetupState&) { return {}; }

// The device store, the session store with its once-only slots, and the sign-in state.
std::expected<void, std::string> register_session_and_signin(const webshell::AppHandle&, SetupState&) {
  return {};
}

// The daemon:status listener, the main window fit and the three background tasks.
std::expected<void, std::string> start_background_work(const webshell::AppHandle&, SetupState&) { return {}; }

}  // namespace

std::expected<void, std::string> setup(const webshell::AppHandle& app, const StartupReport& report) {
  auto main = app.get_webview_window(config::MAIN_WINDOW_LABEL);
  if (!main || !main->webview()) return std::unexpected("main webview not found");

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
  if (auto done = start_background_work(app, state); !done) return done;
  return {};
}

}  // namespace zelk::desktop::app
