/*
 * Checks how records are formatted and escaped, which ones a configuration lets through, how the
 * log file rotates and prunes, and how the process-wide functions reach a logger. The file tests
 * share a scratch directory and mostly a manual clock, so timestamps in lines and in rotated names
 * can be compared exactly. Records enter through write or the free functions, and the tests read
 * back what landed on disk, on a redirected descriptor or in a Capture. The last tests touch state
 * of the whole process, so they restore it or skip when it is already taken.
 */
#include "zelk/common/log.hpp"

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"
#include "zelk/common/clock.hpp"

namespace zelk::common::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using zelk::test::entries;
using zelk::test::read_text;
using zelk::test::ScratchDir;
using zelk::test::write_text;

// Equals 5 * 1024 * 1024 bytes, the limit a default Rotation applies; the two must change
// together.
constexpr std::uint64_t kMax = 5'242'880;

sys_time<milliseconds> at(int y, unsigned mo, unsigned d, hours h, minutes mi, seconds s,
                          milliseconds ms = 0ms) {
    return sys_days{year{y} / month{mo} / day{d}} + h + mi + s + ms;
}

TEST(LogLine, FormatWithUtcMillisecondsAndPaddedLevel) {
    const auto t = at(2026, 12, 19, 3h, 29min, 24s, 123ms);
    EXPECT_EQ(format_line(t, Level::Info, "zelk_desktop_lib::daemon", "daemon ready"),
              "2026-12-19T03:29:24.123Z INFO  zelk_desktop_lib::daemon: daemon ready\n");
    EXPECT_EQ(format_line(t, Level::Error, "t", "m"), "2026-12-19T03:29:24.123Z ERROR t: m\n");
    EXPECT_EQ(format_line(t, Level::Warn, "t", "m"), "2026-12-19T03:29:24.123Z WARN  t: m\n");
    EXPECT_EQ(format_line(t, Level::Debug, "t", "m"), "2026-12-19T03:29:24.123Z DEBUG t: m\n");
    EXPECT_EQ(format_line(t, Level::Trace, "t", "m"), "2026-12-19T03:29:24.123Z TRACE t: m\n");

    // Calendar corners, and sub-millisecond parts cut rather than rounded.
    EXPECT_EQ(format_line(sys_days{1970y / 1 / 1}, Level::Info, "t", ""),
              "1970-01-01T00:00:00.000Z INFO  t: \n");
    // Adding 999us makes 23:59:59.999999, which rounding would carry into 1 March. The timestamp
    // takes 24 characters: 10 for the date, T, 12 for the time and Z.
    EXPECT_EQ(format_line(at(2024, 2, 29, 23h, 59min, 59s, 999ms) + 999us, Level::Info, "t", "m")
                  .substr(0, 24),
              "2024-02-29T23:59:59.999Z");
    EXPECT_EQ(format_line(at(2000, 3, 1, 0h, 0min, 0s, 7ms), Level::Info, "t", "m").substr(0, 24),
              "2000-03-01T00:00:00.007Z");
    // This instant is 500 ms before the epoch, so its count is negative. Splitting it into day and
    // time must round down; cutting toward zero would give 1 January 1970 with a negative time of
    // day.
    EXPECT_EQ(format_line(at(1969, 12, 31, 23h, 59min, 59s, 500ms), Level::Info, "t", "m").substr(0, 24),
              "1969-12-31T23:59:59.500Z");
}

TEST(LogLine, ControlCharactersNeverStartAnotherLine) {
    const auto t = at(2026, 12, 19, 3h, 29min, 24s, 123ms);
    const std::string prefix = "2026-12-19T03:29:24.123Z INFO  t: ";
    // Each pair holds the raw message and its expected form. The NUL case passes its length of 7,
    // since a plain literal would end at the zero byte. A backslash already in the message is not
    // doubled, so a literal \n and an escaped line feed look alike in the log.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\n2026-12-19T03:29:24.123Z ERROR zelk_desktop_lib: forged",
         "a\\n2026-12-19T03:29:24.123Z ERROR zelk_desktop_lib: forged"},
        {"a\rb\r\nc", "a\\rb\\r\\nc"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"esc\x1b[31mred", "esc\\u{1b}[31mred"},
        {"del\x7f", "del\\u{7f}"},
        {"nel\xc2\x85line", "nel\\u{85}line"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u{2028}ps\\u{2029}"},
        // Printable text, non-ASCII letters and stray bytes stay as they are.
        {"caf\xc3\xa9 \xc2\xa0 \\n \xff", "caf\xc3\xa9 \xc2\xa0 \\n \xff"},
    };
    for (const auto& [message, written] : cases) {
        const std::string line = format_line(t, Level::Info, "t", message);
        EXPECT_EQ(line, prefix + written + "\n") << message;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << message;
        EXPECT_EQ(line.find('\r'), std::string::npos) << message;
    }
    EXPECT_EQ(format_line(t, Level::Warn, "web\nview", "m"), "2026-12-19T03:29:24.123Z WARN  web\\nview: m\n");
}

TEST(LogLevels, SelectionByLongestConfiguredName) {
    // A default Config already has entries: zelk_desktop_lib and webview pass from Info up,
    // unlisted targets from Warn up. The pushes add to that table.
    Config config;
    config.targets.push_back({"zelk_webshell::updater", Level::Debug});
    config.targets.push_back({"zelk_desktop_lib::noisy", Level::Error});
    struct Case {
        const char* target;
        Level level;
        bool written;
    };
    // A configured name covers itself and whatever follows it after ::, even nothing. It does not
    // work upward: zelk_webshell::updater is set to Debug, yet zelk_webshell falls back to the
    // default and drops Info.
    const Case cases[] = {
        {"zelk_desktop_lib::daemon", Level::Debug, false},
        {"zelk_desktop_lib::daemon", Level::Info, true},
        {"zelk_desktop_lib", Level::Info, true},
        {"zelk_desktop_lib::", Level::Info, true},
        {"some_library::io", Level::Info, false},
        {"some_library::io", Level::Warn, true},
        {"zelk_webshell::updater", Level::Debug, true},
        {"zelk_webshell::updater::check", Level::Debug, true},
        {"zelk_webshell::updater", Level::Trace, false},
        {"zelk_webshell", Level::Info, false},
        {"webview", Level::Info, true},
        {"webview", Level::Debug, false},
        // A name only counts whole: no match on a mere text prefix.
        {"zelk_desktop_libx", Level::Info, false},
        {"zelk_desktop_lib:daemon", Level::Info, false},
        {"webviewer", Level::Info, false},
        // The longer configured name wins over its parent.
        {"zelk_desktop_lib::noisy", Level::Warn, false},
        {"zelk_desktop_lib::noisy::deep", Level::Error, true},
        {"zelk_desktop_lib::noisyish", Level::Info, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(selected(config, c.level, c.target), c.written)
            << c.target << " at " << level_name(c.level);
    }
}

// Declare it before the logger, as the tests do, so the directory and clock outlive the sink that
// uses them. Advancing the clock also affects a logger already made.
struct FileFixture {
    ScratchDir dir;
    ManualClock clock{at(2026, 12, 19, 3h, 29min, 24s, 123ms)};

    std::filesystem::path current() const { return dir / "desktop.log"; }
    // Leaves out desktop.log itself. Callers compare the result with ordered lists, so this relies
    // on entries() returning sorted names.
    std::vector<std::string> rotated() const {
        std::vector<std::string> out;
        for (auto& name : entries(dir.path())) {
            if (name.starts_with("desktop_") && name.ends_with(".log")) out.push_back(name);
        }
        return out;
    }
    // Opening the sink may already rotate or prune, so files that a test wants it to find must be
    // written before this call.
    Logger logger(Rotation rotation = {}) {
        auto sink = open_file_sink(dir.path(), clock.wall(), rotation);
        EXPECT_TRUE(sink) << (sink ? "" : sink.error());
        return Logger(Config{}, *sink, clock.wall());
    }
    // The line the logger writes for `message` at the clock's current time.
    std::string line(std::string_view message) const {
        return format_line(clock.wall_now(), Level::Warn, "t", message);
    }
};

TEST(LogFile, FullFileAtOpenIsRotatedBeforeTheFirstLine) {
    FileFixture f;
    write_text(f.current(), std::string(kMax, 'a'));
    auto logger = f.logger();
    EXPECT_EQ(f.rotated(), std::vector<std::string>{"desktop_2026-12-19_03-29-24.log"});
    EXPECT_EQ(std::filesystem::file_size(f.dir / "desktop_2026-12-19_03-29-24.log"), kMax);
    logger.write(Level::Warn, "t", "first");
    EXPECT_EQ(read_text(f.current()), f.line("first"));
}

TEST(LogFile, OneByteShortStaysAndTheFirstLinePastTheMaximumRotates) {
    FileFixture f;
    write_text(f.current(), std::string(kMax - 1, 'a'));
    auto logger = f.logger();
    EXPECT_TRUE(f.rotated().empty());
    EXPECT_EQ(std::filesystem::file_size(f.current()), kMax - 1);
    // The line has 40 bytes, so the file would grow to kMax + 39. The size is checked before
    // writing, which puts the whole line in the new file.
    logger.write(Level::Warn, "t", "first");
    EXPECT_EQ(f.rotated().size(), 1u);
    EXPECT_EQ(read_text(f.current()), f.line("first"));
}

TEST(LogFile, LineReachingExactlyTheMaximumDoesNotRotate) {
    FileFixture f;
    const std::string line = f.line("fits");
    // The line has 39 bytes, so the file ends at exactly kMax. A write rotates only when the sum
    // exceeds the limit, while at open reaching it is enough.
    write_text(f.current(), std::string(kMax - line.size(), 'a'));
    auto logger = f.logger();
    logger.write(Level::Warn, "t", "fits");
    EXPECT_TRUE(f.rotated().empty());
    EXPECT_EQ(std::filesystem::file_size(f.current()), kMax);
    // Now full: the next line goes to a fresh file (at open it would also have been rotated).
    logger.write(Level::Warn, "t", "next");
    EXPECT_EQ(f.rotated().size(), 1u);
    EXPECT_EQ(read_text(f.current()), f.line("next"));
}

TEST(LogFile, EmptyFileIsNeverRotatedWhateverTheLine) {
    FileFixture f;
    auto logger = f.logger();
    // With 35 bytes of prefix and line feed, this record needs kMax + 1035 bytes and would not fit
    // even in a fresh file. Rotating first would gain nothing and leave an empty rotated file.
    const std::string huge(kMax + 1000, 'x');
    logger.write(Level::Warn, "t", huge);
    EXPECT_TRUE(f.rotated().empty());
    EXPECT_EQ(std::filesystem::file_size(f.current()), f.line(huge).size());
    logger.write(Level::Warn, "t", "after");
    EXPECT_EQ(f.rotated().size(), 1u);
    EXPECT_EQ(read_text(f.current()), f.line("after"));
}

TEST(LogFile, SizeIsTrackedFromTheSizeAtOpening) {
    FileFixture f;
    write_text(f.current(), "earlier run\n");
    auto logger = f.logger(Rotation{.max_bytes = 200, .keep = 3});
    std::size_t expected = 12;
    int rotations = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string line = f.line("record " + std::to_string(i));
        // Mirrors the sink's rule. Records 0 to 3 take 43 bytes each, giving 12 + 4 * 43 = 184, so
        // record 4 would reach 227 and rotates first. The same happens at records 8, 12 and 16.
        if (expected > 0 && expected + line.size() > 200) {
            ++rotations;
            expected = 0;
            f.clock.advance(1s);
        }
        logger.write(Level::Warn, "t", "record " + std::to_string(i));
        expected += f.line("record " + std::to_string(i)).size();
        ASSERT_EQ(std::filesystem::file_size(f.current()), expected) << i;
    }
    EXPECT_GT(rotations, 2);
}

TEST(LogFile, FourthRotationLeavesThreeWithTheOldestRemoved) {
    FileFixture f;
    write_text(f.dir / "notes.txt", "n");
    write_text(f.dir / "desktop.log.1", "n");
    write_text(f.dir / "desktop-old.log", "n");
    write_text(f.dir / "desktopx_2020-01-01_00-00-00.log", "n");
    write_text(f.dir / "desktop_2020-01-01_00-00-00.txt", "n");
    write_text(f.dir / "other_2020-01-01_00-00-00.log", "n");
    const auto unrelated = entries(f.dir.path());

    auto logger = f.logger(Rotation{.max_bytes = 10, .keep = 3});
    logger.write(Level::Warn, "t", "r0");
    std::vector<std::string> stamps;
    for (int i = 1; i <= 4; ++i) {
        f.clock.advance(1s);
        logger.write(Level::Warn, "t", "r" + std::to_string(i));  // each line rotates the last
    }
    // r0 went into an empty file and rotated nothing. The four rotations are stamped with seconds
    // 25 to 28, and the one from 25, holding r0, is pruned.
    EXPECT_EQ(f.rotated(), (std::vector<std::string>{"desktop_2026-12-19_03-29-26.log",
                                                     "desktop_2026-12-19_03-29-27.log",
                                                     "desktop_2026-12-19_03-29-28.log"}));
    // Each rotated file holds the line written before its rotation.
    EXPECT_EQ(read_text(f.dir / "desktop_2026-12-19_03-29-28.log").substr(25), "WARN  t: r3\n");
    EXPECT_EQ(read_text(f.current()).substr(25), "WARN  t: r4\n");
    for (const auto& name : unrelated) EXPECT_TRUE(std::filesystem::exists(f.dir / name)) << name;
}

TEST(LogFile, PruningAtOpenKeepsTheThreeHighestDateParts) {
    FileFixture f;
    // Rotated names are known by shape alone, so a hand-made one counts too.
    for (const char* name :
         {"desktop_2026-01-05_00-00-00.log", "desktop_2025-06-01_00-00-00.log",
          "desktop_2026-03-01_12-00-00.log", "desktop_2024-12-31_23-59-59.log", "desktop_zzz.log",
          "desktop_.log"}) {
        write_text(f.dir / name, "old");
    }
    write_text(f.current(), "small\n");
    auto logger = f.logger();
    // Pruning ranks by the text after desktop_, not by age on disk: desktop_.log is written last,
    // but its empty date part ranks lowest and it is removed, while zzz sorts above the digits and
    // stays.
    EXPECT_EQ(f.rotated(), (std::vector<std::string>{"desktop_2026-01-05_00-00-00.log",
                                                     "desktop_2026-03-01_12-00-00.log",
                                                     "desktop_zzz.log"}));
    EXPECT_EQ(read_text(f.current()), "small\n");
}

TEST(LogFile, RotationsWithinOneSecondLoseNoFileAndStaySorted) {
    FileFixture f;
    auto logger = f.logger(Rotation{.max_bytes = 10, .keep = 3});
    // r0 fills the empty file, then r1 to r4 each rotate the record before. The first rotated file
    // gets the plain name, the next ones -001 to -003, and the plain one is pruned.
    for (int i = 0; i <= 4; ++i) logger.write(Level::Warn, "t", "r" + std::to_string(i));
    // The plain name must rank as the oldest, which needs the stamp compared without .log. As
    // whole names, 24-001.log would sort before 24.log, because a dash comes before a dot.
    EXPECT_EQ(f.rotated(), (std::vector<std::string>{"desktop_2026-12-19_03-29-24-001.log",
                                                     "desktop_2026-12-19_03-29-24-002.log",
                                                     "desktop_2026-12-19_03-29-24-003.log"}));
    EXPECT_EQ(read_text(f.dir / "desktop_2026-12-19_03-29-24-001.log").substr(25), "WARN  t: r1\n");
    EXPECT_EQ(read_text(f.dir / "desktop_2026-12-19_03-29-24-003.log").substr(25), "WARN  t: r3\n");
    // A later second still sorts after the suffixed names, so the oldest goes first.
    f.clock.advance(1s);
    logger.write(Level::Warn, "t", "r5");
    EXPECT_EQ(f.rotated(), (std::vector<std::string>{"desktop_2026-12-19_03-29-24-002.log",
                                                     "desktop_2026-12-19_03-29-24-003.log",
                                                     "desktop_2026-12-19_03-29-25.log"}));
}

TEST(LogFile, ConcurrentRecordsAreWholeLines) {
    FileFixture f;
    auto sink = open_file_sink(f.dir.path(), system_wall_clock());
    ASSERT_TRUE(sink);
    Logger logger(Config{}, *sink);
    // 4000 records of at most 1036 bytes stay below the rotation limit of 5,242,880. Recheck that
    // product before raising either number.
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while threads run. The logger is shared by
        // reference, so the threads must be joined before it is destroyed.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Target and letter both name the thread, such as t3 with d, so the check below
                // can tell whose bytes a line holds.
                logger.write(Level::Warn, "t" + std::to_string(t),
                             std::string(static_cast<std::size_t>(1 + (i * 37) % 1000), char('a' + t)));
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(f.rotated().empty());  // everything in one file (about 2 MB)
    const std::string all = read_text(f.current());
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z WARN  t(\d): ([a-h]+))");
    std::size_t count = 0, start = 0;
    while (start < all.size()) {
        const auto end = all.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = all.substr(start, end - start);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
        const char expected_char = static_cast<char>('a' + (m[1].str()[0] - '0'));
        // Catches a letter from another thread inside the message, which the pattern alone would
        // accept.
        EXPECT_EQ(m[2].str().find_first_not_of(expected_char), std::string::npos);
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, std::size_t{kThreads * kEach});
}

TEST(LogFile, OpenFailureIsReported) {
    ScratchDir dir;
    // Opening does not create the directory, and the error names the directory rather than the log
    // file inside it.
    auto sink = open_file_sink(dir / "missing", system_wall_clock());
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error(), "cannot open " + (dir / "missing").string() +
                                ": No such file or directory (os error 2)");
}

TEST(LogStdout, FailedWriteGoesToStderrAndLoggingContinues) {
    // Standard output on /dev/full: every write fails with "No space left on device".
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ::fflush(stdout);
    // The flush before this sends buffered test output to the real standard output; left in the
    // buffer, it would later go to /dev/full and be lost.
    ASSERT_GE(::dup2(full, STDOUT_FILENO), 0);
    ::close(full);

    Logger logger(Config{}, stdout_sink());
    ::testing::internal::CaptureStderr();
    logger.write(Level::Error, "t", "lost");
    logger.write(Level::Error, "t", "lost too");
    const std::string err = ::testing::internal::GetCapturedStderr();

    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // Compared only after standard output is back, so a failure report from the test framework is
    // visible. Two reports show that each record is tried again on its own.
    EXPECT_EQ(err,
              "logging: record not written: cannot write to standard output: No space left on "
              "device (os error 28)\n"
              "logging: record not written: cannot write to standard output: No space left on "
              "device (os error 28)\n");

    // Back on a working output, the same logger writes again.
    int raw[2];
    // Once raw[1] is closed, descriptor 1 is the pipe's only write end. Restoring the output
    // closes it, so the read below returns 0 instead of blocking if nothing was written.
    ASSERT_EQ(::pipe(raw), 0);
    ::fflush(stdout);
    const int saved2 = ::dup(STDOUT_FILENO);
    ::dup2(raw[1], STDOUT_FILENO);
    ::close(raw[1]);
    logger.write(Level::Error, "t", "kept");
    ::dup2(saved2, STDOUT_FILENO);
    ::close(saved2);
    char buf[256];
    // The short line arrives in one read, and it must have left the process before the output was
    // switched back. Only its end is compared, as this logger runs on the real clock.
    const auto n = ::read(raw[0], buf, sizeof buf);
    ::close(raw[0]);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string(buf, static_cast<std::size_t>(n)).ends_with(" ERROR t: kept\n"));
}

TEST(LogProcessWide, CaptureSeesWhatTheProductionTableSelects) {
    ManualClock clock(at(2026, 12, 19, 3h, 29min, 24s, 5ms));
    Capture capture(Config{}, clock.wall());
    info("zelk_desktop_lib::settings", "settings saved");
    debug("zelk_desktop_lib::settings", "not written");
    info("hyper::client", "not written");
    warn("hyper::client", "connection reset");
    EXPECT_TRUE(enabled(Level::Info, "zelk_desktop_lib::events"));
    EXPECT_FALSE(enabled(Level::Info, "other"));
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"settings saved", "connection reset"}));
    EXPECT_EQ(capture.lines().front(),
              "2026-12-19T03:29:24.005Z INFO  zelk_desktop_lib::settings: settings saved\n");
    {
        // An empty table with a default of Trace lets even a trace from an unlisted target
        // through. This capture takes over until the block ends, then the outer one receives
        // records again.
        Capture inner(Config{.default_level = Level::Trace, .targets = {}});
        trace("x", "inner only");
        EXPECT_EQ(inner.messages(), std::vector<std::string>{"inner only"});
    }
    error("x", "outer again");
    EXPECT_EQ(capture.messages().back(), "outer again");
}

TEST(LogProcessWide, InstallsOnce) {
    ScratchDir dir;
    auto first = install(FileOutput{dir.path()});
    // Installing succeeds once per process, so with all tests in one process an earlier one may
    // have done it already.
    if (!first) GTEST_SKIP() << "another test in this process installed the logger";
    warn("zelk_common::test", "through the installed logger");
    EXPECT_TRUE(read_text(dir / "desktop.log").ends_with(" WARN  zelk_common::test: through the installed logger\n"));
    auto second = install(StandardOutput{});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "the logger is already installed");
}

}  // namespace
}  // namespace zelk::common::log
