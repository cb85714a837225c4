#include "app/startup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "app/commands.hpp"
#include "app/exit.hpp"
#include "app/setup.hpp"
#include "app/startup_settings.hpp"
#include "config/build_settings.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/sync.hpp"
#include "zelk/webshell/plugins.hpp"

namespace zelk::desktop::app {
namespace {

common::SetOnce<std::string>& fallback_reason() {
  static common::SetOnce<std::string> reason;
  return reason;
}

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

}  // namespace

std::pair<std::optional<std::filesystem::path>, std::optional<std::string>> prepare_log_folder(
    const std::optional<std::filesystem::path>& folder) {
  if (!folder) return {std::nullopt, std::nullopt};
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return {std::nullopt, common::error_text(ec)};
  const auto file = *folder / "desktop.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return {std::nullopt, common::os_error_text(errno)};
  ::close(fd);
  DIR* dir = ::opendir(folder->c_str());
  if (!dir) return {std::nullopt, common::os_error_text(errno)};
  (void)::readdir(dir);  // the entry, and an error reading it, do not matter
  ::closedir(dir);
  return {*folder, std::nullopt};
}

void set_log_fallback_reason(std::string reason) { fallback_reason().set(std::move(reason)); }

const std::string* log_fallback_reason() { return fallback_reason().get(); }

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
  // 1-2. The settings (crash reporting takes its folder from the same path once it arrives).
  const auto settings_file = settings_path();
  const StartupSettings settings = load_startup_settings(settings_file);

  // 3. The compiled context, on its own thread; nothing else runs meanwhile.
  config::AppContext context = build_context_on_startup_thread();

  // 4. Crash reporting switches on here when settings.crash_reports is true.

  // 5. The data folder; an error is dropped (set-up resolves again and reports it).
  StartupReport report;
  std::optional<std::filesystem::path> logs;
  if (auto home = resolve_data_folder(settings.data_dir)) {
    if (auto secured = secure_data_folder(home->path); secured) {
      report.data_folder_privacy = PrivacyDone{};
    } else {
      report.data_folder_privacy = PrivacyFailed{secured.error()};
    }
    logs = home->path / "logs";
  }

  // 6. First preparation of the log folder.
  auto [log_folder, log_error] = prepare_log_folder(logs);
  report.log_folder = log_folder;
  report.log_error = log_error;
  if (log_error) set_log_fallback_reason(*log_error);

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
      .plugin(webshell::dialog_plugin())
      .plugin(webshell::fs_plugin())
      .plugin(webshell::process_plugin())
      .plugin(webshell::updater_plugin());

  // 10. The command handler.
  register_commands();
  builder->invoke_handler(dispatch_command);

  // 11. Managed states: crash reporting's state and the update-security state join ExitGate
  // here, in that order, when their areas arrive.
  builder->manage(std::make_shared<ExitGate>());

  // 12. The window-event handler that re-fits the main window on a scale change goes here.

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
