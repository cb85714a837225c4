/*
 * Re-checks the saved update package, then opens its folder by running an external file manager.
 * update_reveal_signed gets the folder from verified_package_folder, which works on the shared
 * state under its lock, and passes it to open_folder with the openers from the environment.
 * open_folder tries them in order through launch, whose result separates a program that could not
 * be started from one that ran and failed; only the former leads to the next opener. Folder paths
 * for the Windows shell are rewritten and travel in an environment variable, while other openers
 * get theirs as the last argument.
 */
#include "updates/reveal.hpp"

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updates/download.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/text.hpp"

extern char** environ;

namespace zelk::desktop::update_security {
namespace {

// Either sign is enough. The kernel text is lowercased first, so "Microsoft" and "microsoft" both
// match; if the file cannot be read, the text stays empty and the answer is false.
bool running_under_wsl() {
  if (::access("/proc/sys/fs/binfmt_misc/WSLInterop", F_OK) == 0) return true;
  std::ifstream version("/proc/version");
  std::string text;
  std::getline(version, text);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("microsoft") != std::string::npos;
}

enum class Started { no, yes };
// `started` tells open_folder whether another opener may be tried, and `error` is filled whenever
// `success` is false.
struct LaunchResult {
  Started started = Started::no;
  bool success = false;
  std::string error;
};

// The folder as the Windows side sees it, handed over in the environment (never inside the
// command text, so no character of the path can change what the shell runs).
constexpr std::string_view WSL_FOLDER_VARIABLE = "ZELK_REVEAL_FOLDER";

LaunchResult launch(const window::Launcher& launcher, const std::string& target, bool through_env) {
  std::vector<std::string> args;
  args.push_back(launcher.program);
  args.insert(args.end(), launcher.leading_args.begin(), launcher.leading_args.end());
  if (!through_env) args.push_back(target);
  auto argv = common::argument_pointers(args);

  std::vector<std::string> env_texts;
  // The array given to posix_spawnp replaces the child's environment instead of adding to it, so
  // the current variables are copied or the opener would lose its display and session settings.
  for (char** e = environ; e && *e; ++e) env_texts.emplace_back(*e);
  if (through_env) env_texts.push_back(std::string(WSL_FOLDER_VARIABLE) + "=" + target);
  auto envp = common::argument_pointers(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so errno is not consulted here. A bare program
  // name is searched for in PATH, and a missing one ends as Started::no.
  const int err = ::posix_spawnp(&pid, launcher.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return {Started::no, false, launcher.program + ": " + common::os_error_text(err)};

  int status = 0;
  // A signal can interrupt the wait, which is then repeated. Other wait failures still report
  // Started::yes, because the child was created and a second opener must not follow it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {Started::yes, false, launcher.program + ": " + common::os_error_text(errno)};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {Started::yes, true, {}};
  if (WIFEXITED(status))
    return {Started::yes, false, launcher.program + " exited with status " + std::to_string(WEXITSTATUS(status))};
  return {Started::yes, false, launcher.program + " ended abnormally"};
}

std::string windows_path(const std::filesystem::path& folder) {
  const char* distro = std::getenv("WSL_DISTRO_NAME");
  std::string out = "\\\\wsl.localhost\\" + std::string(distro ? distro : "");
  out += common::replace_all(folder.string(), "/", "\\");
  return out;
}

// open_folder recognises the Windows route by comparing with this name, so reveal_openers must
// build its entry from the same constant.
constexpr std::string_view WSL_PROGRAM = "powershell.exe";

}  // namespace

std::vector<window::Launcher> reveal_openers() {
  std::vector<window::Launcher> out;
  // This entry gets no path argument; its command reads the variable that launch sets.
  // -LiteralPath keeps PowerShell from treating characters such as "[" in the path as wildcards.
  if (running_under_wsl())
    out.push_back({std::string(WSL_PROGRAM),
                   {"-NoProfile", "-NonInteractive", "-Command",
                    "Invoke-Item -LiteralPath $env:" + std::string(WSL_FOLDER_VARIABLE)}});
  for (auto& launcher : window::default_launchers()) {
    // open_folder skips its "./" prefix for this same program name, so the two places must change
    // together.
    if (launcher.program == "kde-open") launcher.leading_args = {"--"};
    out.push_back(std::move(launcher));
  }
  return out;
}

Checked<void> open_folder(const std::vector<window::Launcher>& openers, const std::filesystem::path& folder) {
  std::string last = "no opener is configured";
  for (const auto& launcher : openers) {
    const bool wsl = launcher.program == WSL_PROGRAM;
    std::string target = wsl ? windows_path(folder) : folder.string();
    // xdg-open, gio and gnome-open would read a leading "-" as an option; kde-open is given "--".
    if (!wsl && target.starts_with('-') && launcher.program != "kde-open") target = "./" + target;
    auto result = launch(launcher, target, wsl);
    if (result.started == Started::no) {
      last = std::move(result.error);
      continue;
    }
    if (result.success) return {};
    // A failure after starting ends the search. If xdg-open is missing and gio exits with 2, the
    // result is "gio exited with status 2" and later openers are not tried.
    return std::unexpected(std::move(result.error));
  }
  return std::unexpected(std::move(last));
}

std::string reveal_folder_error(const std::string&) { return "cannot reveal the verified package folder"; }

Checked<std::filesystem::path> verified_package_folder(UpdateSecurity& security) {
  // The guard keeps the mutex until this function returns; `pending` refers into the shared state
  // and must not outlive it.
  auto guard = security.lock();
  if (!guard) return std::unexpected(std::string(STATE_UNAVAILABLE));
  const auto& pending = guard->pending();
  if (!pending) return std::unexpected("no verified update is pending");
  if (!pending->saved_path) return std::unexpected("download the verified package first");
  // The file is read again because it may have changed or vanished since it was saved.
  auto bytes = read_saved_package(*pending->saved_path, pending->platform.size);
  if (!bytes) return std::unexpected("verified package is missing");
  if (auto ok = verify_installer_bytes(*bytes, pending->platform); !ok) return std::unexpected(ok.error());
  // Returned by value, so the caller can use the folder after the lock is gone. A bare file name
  // has an empty parent and is refused below.
  std::filesystem::path folder = pending->saved_path->parent_path();
  if (folder.empty()) return std::unexpected("verified package folder is unavailable");
  return folder;
}

Checked<std::string> update_reveal_signed(UpdateSecurity& security, const UpdateEnv& env) {
  auto folder = verified_package_folder(security);  // the lock is released here
  if (!folder) return std::unexpected(folder.error());
  if (auto opened = open_folder(env.openers, *folder); !opened) return std::unexpected(reveal_folder_error(opened.error()));
  return std::string("null");
}

}  // namespace zelk::desktop::update_security
