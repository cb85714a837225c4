// Program start-up: `run` (the process's entry), the start-up report handed to set-up, the
// preparation of the log folder and the process-wide reason why no log file is written. It owns
// the order in which the program comes up; what each step creates belongs to its own module.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "config/config.hpp"

namespace zelk::desktop::app {

struct PrivacyNotAttempted {};
struct PrivacyDone {};
struct PrivacyFailed {
  std::error_code error;
};
using DataFolderPrivacy = std::variant<PrivacyNotAttempted, PrivacyDone, PrivacyFailed>;

// What start-up found, handed once to the set-up step.
struct StartupReport {
  DataFolderPrivacy data_folder_privacy = PrivacyNotAttempted{};
  std::optional<std::filesystem::path> log_folder;
  std::optional<std::string> log_error;
};

// The folder when `desktop.log` can be created in it (folder created, file opened for append and
// closed, folder listed), else the error's text; neither without a folder. The file is opened by
// the log's checked open: anything but a regular file at its name (a FIFO, a socket, a link, a
// folder) is refused at once, and start-up then logs to standard output.
std::pair<std::optional<std::filesystem::path>, std::optional<std::string>> prepare_log_folder(
    const std::optional<std::filesystem::path>& folder);

// Set at most once, at start-up, when the log folder could not be prepared.
void set_log_fallback_reason(std::string reason);
std::optional<std::string> log_fallback_reason();

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
// Ends the process with status 101 when that thread fails.
config::AppContext build_context_on_startup_thread();

// The program: never returns.
[[noreturn]] void run();

}  // namespace zelk::desktop::app
