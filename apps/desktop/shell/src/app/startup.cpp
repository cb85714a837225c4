#include "app/startup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>

#include "app/commands.hpp"
#include "app/exit.hpp"
#include "app/first_script_probe.hpp"
#include "app/setup.hpp"
#include "app/startup_settings.hpp"
#include "app/test_dialogs.hpp"
#include "config/build_settings.hpp"
#include "daemon/paths.hpp"
#include "diagnostics/report.hpp"
#include "handover/app_context.hpp"
#include "session/manager.hpp"
#include "telemetry/telemetry.hpp"
#include "updates/state.hpp"
#include "window/shell_hooks.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/sync.hpp"
#include "zelk/webshell/plugins.hpp"

namespace zelk::desktop::app {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

struct StartupThread {
  std::optional<config::AppContext> context;
  bool failed = false;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<StartupThread*>(data);
  try {
    auto built = config::build_context();
    if (built) {
      job->context = std::move(*built);
    } else {
      job->failed = true;
    }
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// Off unless the build honours test settings and the test asks for it.
bool automation_requested() {
  if (!config::build::test_hooks) return false;
  const char* value = std::getenv("ZELK_TEST_AUTOMATION");
  return value && std::string_view(value) == "1";
}

// Test builds may point crash reports at a stand-in (ZELK_TEST_CRASH_DSN, ZELK_TEST_CRASH_CA);
// the program itself always uses its compiled endpoints.
telemetry::Telemetry::Options telemetry_options() {
  telemetry::Telemetry::Options options;
  if (!config::build::test_hooks) return options;
  if (const char* dsn = std::getenv("ZELK_TEST_CRASH_DSN"); dsn && *dsn) {
    options.endpoints.desktop = dsn;
    options.endpoints.daemon = dsn;
  }
  if (const char* ca = std::getenv("ZELK_TEST_CRASH_CA"); ca && *ca) options.ca_file = std::filesystem::path(ca);
  return options;
}

// Creates `folder` and its missing parents. Unlike std::filesystem::create_directories, which
// makes up "Not a directory" for a path taken by a file, this reports what mkdir itself said
// ("File exists"), so the reason the user is shown is the operating system's.
std::expected<void, int> create_folder_all(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT && folder.has_relative_path() && folder.parent_path() != folder) {
    if (auto parent = create_folder_all(folder.parent_path()); !parent) return parent;
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    err = errno;
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(err);
}

}  // namespace

std::pair<std::optional<std::filesystem::path>, std::optional<std::string>> prepare_log_folder(
    const std::optional<std::filesystem::path>& folder) {
  if (!folder) return {std::nullopt, std::nullopt};
  if (auto created = create_folder_all(*folder); !created) return {std::nullopt, common::os_error_text(created.error())};
  // The log's own checked open: a FIFO, a socket, a link or a folder at desktop.log is refused at
  // once (logging then goes to standard output) instead of holding the start in the open or
  // sending the log wherever a link points.
  auto file = common::open_append_nofollow(AT_FDCWD, *folder / "desktop.log", 0666);
  if (!file) return {std::nullopt, common::error_text(file.error())};
  file->reset();
  DIR* dir = ::opendir(folder->c_str());
  if (!dir) return {std::nullopt, common::os_error_text(errno)};
  (void)::readdir(dir);  // the entry, and an error reading it, do not matter
  ::closedir(dir);
  return {*folder, std::nullopt};
}

// The diagnostics report keeps the one record of why there is no log file.
void set_log_fallback_reason(std::string reason) { diagnostics::set_log_fallback_reason(std::move(reason)); }

std::optional<std::string> log_fallback_reason() { return diagnostics::log_fallback_reason(); }

config::AppContext build_context_on_startup_thread() {
  StartupThread job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal("unable to create thread with 8MiB stack: " + common::os_error_text(created));
  pthread_setname_np(thread, "app-context");
  if (pthread_join(thread, nullptr) != 0) fatal("failed to wait for the generated application context");
  if (job.failed || !job.context) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

void run() {
  // 1-2. The settings (crash reporting keeps its install id beside the same file).
  const auto settings_file = settings_path();
  const settings::AppSettings settings = load_startup_settings(settings_file);

  // 3. The compiled context, on its own thread; nothing else runs meanwhile.
  config::AppContext context = build_context_on_startup_thread();

  // 4. Crash reporting, when the settings allow it; set-up tells it the data folder.
  auto telemetry = std::make_shared<telemetry::Telemetry>(settings_file.parent_path(), telemetry_options());
  if (settings.crash_reports) telemetry::configure(*telemetry, true, std::nullopt);

  // 5. The data folder; an error is dropped (set-up resolves again and reports it).
  StartupReport report;
  std::optional<std::filesystem::path> logs;
  if (auto home = resolve_data_folder(settings.data_dir)) {
    if (auto secured = daemon::secure_home(home->folder); secured) {
      report.data_folder_privacy = PrivacyDone{};
    } else {
      report.data_folder_privacy = PrivacyFailed{secured.error()};
    }
    logs = home->folder / "logs";
  }

  // 6. First preparation of the log folder.
  auto [log_folder, log_error] = prepare_log_folder(logs);
  report.log_folder = log_folder;
  report.log_error = log_error;
  if (log_error) {
    set_log_fallback_reason(*log_error);
  }

  // 7. The builder, which makes this run's invoke key.
  auto builder = webshell::Builder::create();
  if (!builder) fatal(builder.error());

  // 8. Log output: desktop.log in the folder when it can be prepared again, else standard output.
  auto [second, ignored] = prepare_log_folder(report.log_folder);
  common::log::Output output = common::log::StandardOutput{};
  if (second) output = common::log::FileOutput{*second};

  // 9. Plugins, the log plugin first.
  builder->plugin(webshell::log_plugin(output, common::log::Config{}))
      .plugin(webshell::shell_plugin())
      .plugin(webshell::dialog_plugin(dialog_backend()))
      .plugin(webshell::fs_plugin())
      .plugin(webshell::process_plugin())
      .plugin(webshell::updater_plugin());
  if (auto probe = first_script_probe_plugin()) builder->plugin(std::move(probe));

  // 10. The command handler.
  register_commands();
  builder->invoke_handler(dispatch_command);

  // 11. Managed states: crash reporting, the exit gate and the update security state (no pending
  // update, generation 0).
  builder->manage(telemetry);
  builder->manage(std::make_shared<ExitGate>());
  builder->manage(std::make_shared<update_security::UpdateSecurity>());

  // 12. The main window is re-fitted when its scale changes.
  builder->on_window_event(window::refit_on_scale_change);
  // The account status is announced when it changes; a page that starts listening later (its
  // first load after set-up, a reload) is told the current one.
  builder->on_page_listen([](const webshell::AppHandle& app, const std::string& event) {
    if (event != "account:changed") return;
    if (auto sessions = app.try_state<session::SessionManager>()) sessions->announce_status(handover::page_emitter(app));
  });

  // 13. The set-up callback owns the report.
  builder->setup([report](const webshell::AppHandle& app) { return setup(app, report); });
  builder->allow_automation(automation_requested());

  // 14. The window shell.
  auto app = builder->build(std::move(context));
  if (!app) fatal("error while building the Zelk desktop app: " + app.error());

  // 15. The loop; the process ends with its code. Tasks still running (an abandoned exit task)
  // end with the process instead of being waited for.
  const int code = app->run(on_run_event);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace zelk::desktop::app
