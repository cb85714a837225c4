// Child processes of the supervisor: the daemon and its runtime set-up run. Starting one from a
// program path, arguments and added environment entries (never through a shell), asking without
// waiting whether it has ended, killing and collecting it, the operating system's wording of how
// it ended, and the output pumps that turn its standard output and error into log lines. The
// handle never kills or collects anything by itself when dropped.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "zelk/common/files.hpp"
#include "zelk/common/sync.hpp"

namespace zelk::desktop::daemon {

// The raw wait status of an ended child.
struct ExitStatus {
  int raw = 0;

  [[nodiscard]] bool success() const;
  // The exit code of a normal exit.
  [[nodiscard]] std::optional<int> code() const;
  [[nodiscard]] std::optional<int> signal() const;
  // "exit status: 3", "signal: 9 (SIGKILL)", with " (core dumped)" where the system says so.
  [[nodiscard]] std::string wording() const;
};

struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;
  // Added to (or replacing entries of) this program's own environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
  // Names of this program's own environment the child never inherits (`env` may still set them).
  std::vector<std::string> env_removed;
  // Standard output and error: pipes when true, the null device when false. Standard input is
  // always the null device.
  bool pipe_output = false;
};

class ChildProcess {
 public:
  static std::expected<ChildProcess, std::error_code> spawn(const LaunchCommand& command);

  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Without waiting: the exit status once it has ended (kept after the first time), nothing while
  // it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  std::expected<void, std::error_code> kill();
  // Waits until it has ended (blocking).
  std::expected<ExitStatus, std::error_code> wait();
  // The read ends of its output pipes (empty when the output was not piped or is taken).
  common::UniqueFd take_stdout() { return std::move(stdout_); }
  common::UniqueFd take_stderr() { return std::move(stderr_); }

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  common::UniqueFd stdout_;
  common::UniqueFd stderr_;
};

// The last line the daemon wrote to its standard error, shared by its pump and its monitor.
struct LastStderrLine {
  common::NamedMutex mutex{"child stderr"};
  std::optional<std::string> line;

  void set(std::string text);
  std::optional<std::string> get();
};

// Reads `pipe` to its end on the calling thread: each line (UTF-8, invalid bytes replaced, white
// space trimmed) is logged as "zelkd: <line>", at warning level and kept in `last` when
// `capture`, at debug level otherwise.
void stderr_pump(common::UniqueFd pipe, bool capture, std::shared_ptr<LastStderrLine> last);
// Starts one pump on a thread of its own (detached: it ends when the child's pipe closes).
void start_pump(common::UniqueFd pipe, bool capture, std::shared_ptr<LastStderrLine> last);

}  // namespace zelk::desktop::daemon
