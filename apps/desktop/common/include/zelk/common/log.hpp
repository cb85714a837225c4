// The process-wide logger. This module owns level selection by target, the line format, the
// outputs (the `desktop.log` file with its rotation and pruning, standard output, an in-memory
// capture for tests) and the one installed logger that every thread writes through. It must not
// decide where the logs folder is or whether it is private (start-up does), and it never stops the
// program: a record that cannot be written is reported on standard error and logging goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/common/clock.hpp"

namespace zelk::common::log {

// From most to least severe.
enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct TargetLevel {
    std::string name;
    Level level;
};

// The program's own targets and the web view log at Info; everything else at Warn. The window
// shell adds its updater plugin's target at Debug to `targets` when it configures the output.
struct Config {
    Level default_level = Level::Warn;
    std::vector<TargetLevel> targets = {{"zelk_desktop_lib", Level::Info},
                                        {"webview", Level::Info}};
};

// The level of the longest configured name that equals `target` or of which `target` is a
// descendant (`name::...`); the default level when none matches.
Level applicable_level(const Config& config, std::string_view target);
// Whether a record at `level` for `target` is written.
bool selected(const Config& config, Level level, std::string_view target);

// "2026-12-19T03:29:24.123Z INFO  target: message\n": UTC with milliseconds, the level
// left-aligned in 5 characters. One record is one line: control characters of the target and the
// message (C0, DEL, C1, U+2028, U+2029) are written as "\n", "\r", "\t" or "\u{1b}".
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

// Where formatted lines go. Each sink serialises its own writes, so one line is one write and
// lines never interleave. A failure is returned as text for the logger to report.
class Sink {
public:
    virtual ~Sink() = default;
    virtual std::expected<void, std::string> write(const Record& record,
                                                   std::string_view line) = 0;
};

struct Rotation {
    std::uint64_t max_bytes = 5'242'880;  // 5 MiB
    std::size_t keep = 3;                 // rotated files kept beside desktop.log
};

// `desktop.log` in `folder`, appended to (created with mode 0666 before the umask; opened by
// open_append_nofollow, so only a regular file there is used, never through a link). When it
// already holds `max_bytes` or more it is rotated at once; then rotated files beyond `keep` are
// pruned, oldest first. Before a line is appended to a non-empty file whose size plus the line
// would exceed `max_bytes`, the file is rotated to "desktop_YYYY-MM-DD_HH-MM-SS.log" (UTC, from
// `clock`). The sink tracks the size itself from the size found at opening.
// Failure: "cannot open {path}: {os error}".
std::expected<std::shared_ptr<Sink>, std::string> open_file_sink(const std::filesystem::path& folder,
                                                                 const WallClock& clock,
                                                                 Rotation rotation = {});

// Standard output; nothing is rotated. One shared instance.
std::shared_ptr<Sink> stdout_sink();

// Keeps every record and line in memory, for tests.
class CaptureSink final : public Sink {
public:
    struct Entry {
        Level level;
        std::string target;
        std::string message;
        std::string line;
    };
    std::expected<void, std::string> write(const Record& record, std::string_view line) override;
    std::vector<Entry> entries() const;
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Level selection, formatting with the clock's time, one sink. Safe from any thread. The clock
// must outlive the logger.
class Logger {
public:
    Logger(Config config, std::shared_ptr<Sink> sink,
           const WallClock& clock = system_wall_clock());
    bool enabled(Level level, std::string_view target) const;
    // Writes the record when selected; a sink failure goes to standard error.
    void write(Level level, std::string_view target, std::string_view message);

private:
    Config config_;
    std::shared_ptr<Sink> sink_;
    const WallClock* clock_;
};

// Where the installed logger writes.
struct FileOutput {
    std::filesystem::path folder;  // desktop.log and its rotated files live here
};
struct StandardOutput {};
using Output = std::variant<FileOutput, StandardOutput>;

// Makes the process-wide logger; once per process ("the logger is already installed" on a second
// call). Before it, records reach no output. A file that cannot be opened fails the call (the
// caller chooses standard output instead) with open_file_sink's text.
std::expected<void, std::string> install(const Output& output, Config config = {},
                                         const WallClock& clock = system_wall_clock());

// The process-wide logger.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view message) {
    write(Level::Error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
    write(Level::Warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
    write(Level::Info, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
    write(Level::Debug, target, message);
}
inline void trace(std::string_view target, std::string_view message) {
    write(Level::Trace, target, message);
}

// For tests: while alive, the process-wide records go to this capture instead of the installed
// output, selected by `config` (by default the production table, so a test sees exactly what the
// file would get). Captures nest; the innermost one receives. Not for concurrent test cases.
class Capture {
public:
    explicit Capture(Config config = {}, const WallClock& clock = system_wall_clock());
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<CaptureSink::Entry> entries() const { return sink_->entries(); }
    std::vector<std::string> lines() const { return sink_->lines(); }
    // Messages only, for the common assertion "this text was logged".
    std::vector<std::string> messages() const;

private:
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<Logger> logger_;
};

}  // namespace zelk::common::log
