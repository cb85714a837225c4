/*
 * Starts a child process with posix_spawn, collects its wait status and turns its piped output
 * into log lines. A caller fills a LaunchCommand, gets a ChildProcess from spawn, takes the pipe
 * read ends from it and hands them to start_pump, whose thread runs until the pipe ends or a read
 * fails. The collected status is cached in the handle, and try_wait, kill and wait all consult
 * that cache before they use the pid. LastStderrLine is the state shared between a pump thread and
 * whoever asks for the last line.
 */
#include "daemon/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "daemon/status.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/text.hpp"
#include "zelk/common/utf8.hpp"

extern char** environ;

namespace zelk::desktop::daemon {
namespace {

namespace log = common::log;

std::error_code os_error(int err) { return {err, std::system_category()}; }

// The environment of the child: ours, with the command's entries added or replaced.
std::vector<std::string> child_environment(const LaunchCommand& command) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t> index;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    // For an entry without '=', eq is npos and the whole entry counts as its name.
    if (std::find(command.env_removed.begin(), command.env_removed.end(), entry.substr(0, eq)) !=
        command.env_removed.end())
      continue;
    index[entry.substr(0, eq)] = out.size();
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : command.env) {
    std::string entry = name + "=" + value;
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      // Recording the new position lets a later entry of the same name replace this one: A=1 then
      // A=2, with no A inherited, leaves only A=2.
      index[name] = out.size();
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// The destructor frees both spawn objects on each return from spawn, the early ones after a failed
// pipe included.
struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

// Worked example on Linux: raw 768 gives "exit status: 3", and raw 139 (signal 11 plus the core
// flag 128) gives "signal: 11 (SIGSEGV) (core dumped)".
std::string ExitStatus::wording() const {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int sig = WTERMSIG(raw);
    std::string text = "signal: " + std::to_string(sig);
    // sigabbrev_np returns the name without its SIG prefix, or null for a number it has no name
    // for; the number then stands alone.
    if (const char* abbrev = ::sigabbrev_np(sig)) text += " (SIG" + std::string(abbrev) + ")";
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return "unrecognised wait status: " + std::to_string(raw);
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const LaunchCommand& command) {
  SpawnParts parts;
  posix_spawn_file_actions_addopen(&parts.actions, 0, "/dev/null", O_RDONLY, 0);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (command.pipe_output) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(common::last_os_error());
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      // Saved before the closes, which may overwrite errno.
      const auto e = common::last_os_error();
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return std::unexpected(e);
    }
    // The pipe ends are close-on-exec, but the copies dup2 makes on 1 and 2 are not, so the child
    // keeps just those.
    posix_spawn_file_actions_adddup2(&parts.actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&parts.actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&parts.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&parts.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child starts with default signal handling and nothing blocked, whatever the thread that
  // starts it has set up for itself.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&parts.attributes, &empty);
  posix_spawnattr_setsigdefault(&parts.attributes, &all);
  // Without these flags posix_spawn ignores the mask and the default set given above.
  posix_spawnattr_setflags(&parts.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  auto argv = common::argument_pointers(argv_text);
  auto env_text = child_environment(command);
  auto envp = common::argument_pointers(env_text);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, command.program.c_str(), &parts.actions, &parts.attributes, argv.data(), envp.data());
  // The parent must drop its write ends, or the pumps would never see end of file after the child
  // exits.
  for (int fd : {out_pipe[1], err_pipe[1]})
    if (fd >= 0) ::close(fd);
  ChildProcess child;
  child.stdout_.reset(out_pipe[0]);
  child.stderr_.reset(err_pipe[0]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return std::unexpected(os_error(rc));
  child.pid_ = pid;
  return child;
}

std::expected<std::optional<ExitStatus>, std::error_code> ChildProcess::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(common::last_os_error());
  // Zero from WNOHANG means the child is still running.
  if (r == 0) return std::optional<ExitStatus>{};
  // waitpid has now reaped the child, so the status can't be fetched again and the pid may be
  // reused.
  status_ = ExitStatus{raw};
  return status_;
}

// Only sends the signal; wait or try_wait must still collect the child.
std::expected<void, std::error_code> ChildProcess::kill() {
  if (status_) return {};  // collected already: the pid may belong to someone else by now
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(common::last_os_error());
  return {};
}

std::expected<ExitStatus, std::error_code> ChildProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(common::last_os_error());
  status_ = ExitStatus{raw};
  return *status_;
}

void LastStderrLine::set(std::string text) {
  auto guard = mutex.lock();
  line = std::move(text);
}

std::optional<std::string> LastStderrLine::get() {
  auto guard = mutex.lock();
  return line;
}

void stderr_pump(common::UniqueFd pipe, bool capture, std::shared_ptr<LastStderrLine> last) {
  std::string pending;
  auto deliver = [&](std::string_view raw) {
    // Decoding happens per whole line, so a character split across two reads is joined first.
    const std::string lossy = common::to_utf8_lossy(raw);
    const std::string line(common::trim_white_space(lossy));
    if (capture) {
      log::warn(LOG_TARGET, "zelkd: " + line);
      if (last) last->set(line);
    } else {
      log::debug(LOG_TARGET, "zelkd: " + line);
    }
  };
  char chunk[8192];
  while (true) {
    const ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::warn(LOG_TARGET, "zelkd output reader: " + common::os_error_text(errno));
      break;
    }
    if (n == 0) {
      // The last line may lack its newline.
      if (!pending.empty()) deliver(pending);
      break;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // With "ab\ncd\nef" pending, this delivers "ab" and "cd", start ends at 6, and "ef" stays for
    // the next read.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      deliver(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
}

void start_pump(common::UniqueFd pipe, bool capture, std::shared_ptr<LastStderrLine> last) {
  if (!pipe) return;
  // The lambda is mutable so that the descriptor can be moved out of it; the shared pointer keeps
  // the record alive for the detached thread.
  std::thread([fd = std::move(pipe), capture, last = std::move(last)]() mutable {
    stderr_pump(std::move(fd), capture, std::move(last));
  }).detach();
}

}  // namespace zelk::desktop::daemon
