/*
 * Runs the descriptor and file helpers against real files, pipes and signals, and checks many
 * outcomes through plain system calls such as fcntl. File tests build their input in a ScratchDir
 * and compare error codes. Two pipe tests run the helper on a second thread while a third keeps
 * sending that thread SIGUSR1, so short transfers and EINTR can really occur. In those, the write
 * end has to be closed before the reading side can finish, and the result is read after joining
 * the thread that set it.
 */
#include "zelk/common/files.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/special_files.hpp"
#include "support/scratch_dir.hpp"

namespace zelk::common {
namespace {

namespace fx = zelk::test::fixtures;
using zelk::test::ScratchDir;

// The numbers are Linux errno values. `permission_denied` arrives in the generic category and
// still gets the os error suffix, while a FileError has its own words and no number.
TEST(OsErrorText, DescriptionThenOsErrorNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
    EXPECT_EQ(error_text(std::error_code(EISDIR, std::system_category())),
              "Is a directory (os error 21)");
    EXPECT_EQ(error_text(std::make_error_code(std::errc::permission_denied)),
              "Permission denied (os error 13)");
    EXPECT_EQ(error_text(FileError::too_large), "file is larger than allowed");
}

// F_GETFD fails with -1 on a closed number. That works as a probe because nothing opens a
// descriptor between the close and the check; a new one would take the lowest free number and hide
// the result.
TEST(UniqueFd, ClosesOnceWhenMovedAndReset) {
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    UniqueFd writer(raw[1]);
    {
        UniqueFd reader(raw[0]);
        UniqueFd moved = std::move(reader);
        // Reading the moved-from object is intended: it must have given up its number, or both
        // destructors would close it.
        EXPECT_FALSE(reader.valid());
        EXPECT_EQ(moved.get(), raw[0]);
    }
    EXPECT_EQ(::fcntl(raw[0], F_GETFD), -1);  // closed by the moved-to owner
    EXPECT_TRUE(writer.close());
    EXPECT_FALSE(writer.valid());
    EXPECT_EQ(::fcntl(raw[1], F_GETFD), -1);
}

TEST(OpenHelpers, RefuseFinalSymbolicLinksAndSetCloseOnExec) {
    ScratchDir dir;
    zelk::test::write_text(dir / "file", "x");
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink(dir / "file", dir / "file-link");
    std::filesystem::create_directory_symlink(dir / "sub", dir / "sub-link");
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");

    auto d = open_dir_nofollow(dir.path());
    ASSERT_TRUE(d);
    EXPECT_NE(::fcntl(d->get(), F_GETFD) & FD_CLOEXEC, 0);

    auto file = open_read_nofollow(d->get(), "file");
    ASSERT_TRUE(file);
    EXPECT_NE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);

    auto via_link = open_read_nofollow(d->get(), "file-link");
    ASSERT_FALSE(via_link);
    EXPECT_EQ(via_link.error().value(), ELOOP);

    EXPECT_TRUE(open_dir_nofollow(d->get(), "sub"));
    EXPECT_FALSE(open_dir_nofollow(d->get(), "sub-link"));
    EXPECT_FALSE(open_dir_nofollow(d->get(), "file"));

    // Exclusive creation fails on anything in the way, a dangling link included.
    auto made = create_new_at(d->get(), "new", 0600);
    ASSERT_TRUE(made);
    // A usual umask such as 022 clears no bit of 0600, so the mode arrives unchanged.
    EXPECT_EQ(zelk::test::mode_of(dir / "new"), 0600u);
    for (const char* taken : {"file", "dangling", "new"}) {
        auto again = create_new_at(d->get(), taken, 0600);
        ASSERT_FALSE(again) << taken;
        EXPECT_EQ(again.error().value(), EEXIST) << taken;
    }
    // exists() follows links, so this would be true had the attempt on "dangling" created the
    // link's target.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    // Had the link been followed, the mode would say directory and S_ISLNK would be false.
    auto link_stat = stat_at_nofollow(d->get(), "sub-link");
    ASSERT_TRUE(link_stat);
    EXPECT_TRUE(S_ISLNK(link_stat->st_mode));
}

// Only a regular file is opened for reading, and nothing else in its place holds the open: a
// FIFO is refused at once although no writer ever comes, a socket and a link are refused too.
TEST(OpenHelpers, ReadOpenTakesOnlyARegularFileAndNeverWaits) {
    ScratchDir dir;
    zelk::test::write_text(dir / "file", "contents");
    std::filesystem::create_directory(dir / "sub");
    auto plain = open_read_nofollow(AT_FDCWD, dir / "file");
    ASSERT_TRUE(plain);
    EXPECT_EQ(::fcntl(plain->get(), F_GETFL) & O_NONBLOCK, 0);  // reads block as usual
    EXPECT_EQ(read_all(plain->get(), 100).value().size(), 8u);

    struct Case {
        fx::Planted kind;
        std::error_code expected;
    };
    // The link and the socket are refused with plain errno values, the FIFO with the helper's own
    // error.
    const Case cases[] = {
        {fx::Planted::fifo, make_error_code(FileError::not_regular)},
        {fx::Planted::socket, std::error_code(ENXIO, std::system_category())},
        {fx::Planted::link, std::error_code(ELOOP, std::system_category())},
    };
    for (const auto& c : cases) {
        // The three cases share one path, so each relies on plant() to replace what the one before
        // left there.
        const auto at = dir / "planted";
        fx::plant(at, c.kind, dir / "file");
        // Two layers come back: the outer one is empty when the call did not return in time, the
        // inner one is the result of the open itself.
        auto opened = fx::answers_promptly([&] { return open_read_nofollow(AT_FDCWD, at); }, at);
        ASSERT_TRUE(opened) << planted_name(c.kind) << " held the open";
        ASSERT_FALSE(*opened) << planted_name(c.kind);
        EXPECT_EQ(opened->error(), c.expected) << planted_name(c.kind);
    }
    // The system lets a directory be opened read-only, so EISDIR has to come from the helper's own
    // check.
    EXPECT_EQ(open_read_nofollow(AT_FDCWD, dir / "sub").error(), std::error_code(EISDIR, std::system_category()));
    EXPECT_EQ(error_text(make_error_code(FileError::not_regular)), "not a regular file");
}

TEST(CheckPrivate, KindOwnerAndModeOfTheOpenDescriptor) {
    ScratchDir dir;
    zelk::test::write_text(dir / "f", "x");
    const uid_t me = ::geteuid();

    struct Case {
        const char* name;
        FileKind kind;
        mode_t mode;
        uid_t owner;
        std::error_code expected;
    };
    // Each refused case breaks exactly one rule, so the order of the checks inside check_private
    // does not matter here. Asking for owner `me + 1` gives a mismatch without chown, which would
    // need privileges. An empty code stands for success and tests false below.
    const Case cases[] = {
        {".", FileKind::directory, 0700, me, {}},
        {".", FileKind::directory, 0750, me, FileError::too_permissive},
        {".", FileKind::directory, 0701, me, FileError::too_permissive},
        {".", FileKind::regular, 0700, me, FileError::wrong_kind},
        {"f", FileKind::regular, 0600, me, {}},
        {"f", FileKind::regular, 0644, me, FileError::too_permissive},
        {"f", FileKind::regular, 0600, me + 1, FileError::wrong_owner},
        {"f", FileKind::directory, 0600, me, FileError::wrong_kind},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        // Cases reuse the same two paths, so the mode is set anew each time, before the descriptor
        // is opened.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        auto checked = check_private(fd.get(), c.kind, c.owner);
        if (c.expected) {
            ASSERT_FALSE(checked) << c.name << " " << std::oct << c.mode;
            EXPECT_EQ(checked.error(), c.expected) << c.name << " " << std::oct << c.mode;
        } else {
            EXPECT_TRUE(checked) << c.name << " " << std::oct << c.mode;
        }
    }
    ::chmod(dir.path().c_str(), 0700);
}

TEST(ReadAll, BoundIsInclusive) {
    ScratchDir dir;
    zelk::test::write_text(dir / "ten", "0123456789");
    zelk::test::write_text(dir / "empty", "");
    // The returned temporary lives until the end of the full expression, which keeps the
    // descriptor open for the whole read_all call and closes it right after.
    auto open = [&](const char* name) {
        return UniqueFd(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
    };

    auto exact = read_all(open("ten").get(), 10);
    ASSERT_TRUE(exact);
    EXPECT_EQ(std::string(exact->begin(), exact->end()), "0123456789");

    auto over = read_all(open("ten").get(), 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), FileError::too_large);

    auto none = read_all(open("empty").get(), 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Opening the directory succeeds and reading it fails, so this covers an error from read
    // itself.
    auto from_dir = read_all(open(".").get(), 100);
    ASSERT_FALSE(from_dir);
    EXPECT_EQ(from_dir.error().value(), EISDIR);
}

// Signals without SA_RESTART make blocking pipe reads and writes return early: with EINTR when
// nothing moved yet, with a short count otherwise. Both paths must carry on.
class InterruptingSignal : public ::testing::Test {
protected:
    // The handler does nothing but must exist, since the default action of SIGUSR1 ends the
    // process.
    void SetUp() override {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old_), 0);
    }
    void TearDown() override { ::sigaction(SIGUSR1, &old_, nullptr); }

    // Keeps interrupting `thread` until `done`.
    static void pester(pthread_t thread, const std::atomic<bool>& done) {
        while (!done.load()) {
            ::pthread_kill(thread, SIGUSR1);
            // The pause leaves the target thread time to make progress between two signals.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    // The action found by SetUp, put back by TearDown so that later tests see it again.
    struct sigaction old_ {};
};

// A bare `i * 7` would repeat every 256 bytes and could hide a lost or swapped block of that size.
// The `i / 251` term shifts it: byte 0 is 0, byte 256 is (1792 + 1) & 0xff = 1.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
    return v;
}

TEST_F(InterruptingSignal, WriteAllDeliversEveryByteInOrder) {
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    UniqueFd read_end(raw[0]), write_end(raw[1]);
    // 4 MiB is far more than a pipe holds by default, so the writer has to block many times.
    const auto data = pattern(4 << 20);

    std::atomic<bool> done{false};
    std::expected<void, std::error_code> result;
    std::thread writer([&] {
        result = write_all(write_end.get(), data);
        // Closing the write end is what makes read() return 0 below; without it the loop would
        // wait for more data.
        write_end.reset();
        done = true;
    });
    std::thread pesterer([&, t = writer.native_handle()] { pester(t, done); });

    std::vector<std::uint8_t> got;
    std::uint8_t buf[8192];
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.insert(got.end(), buf, buf + n);
        // Sleeps about once per 256 KiB so that the pipe fills and the writer blocks where a
        // signal can hit it. At 262144 + 4096 bytes the remainder is 4096, below 8192, so it
        // sleeps.
        if (got.size() % (256 << 10) < sizeof buf) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    pesterer.join();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(got, data);
}

TEST_F(InterruptingSignal, ReadAllCollectsAStreamBeyondItsFirstBuffer) {
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    UniqueFd read_end(raw[0]), write_end(raw[1]);
    const auto data = pattern(1 << 20);

    std::atomic<bool> done{false};
    std::expected<std::vector<std::uint8_t>, std::error_code> result;
    std::thread reader([&] {
        result = read_all(read_end.get(), data.size());
        done = true;
    });
    std::thread pesterer([&, t = reader.native_handle()] { pester(t, done); });
    // 1 MiB is 349 pieces of 3000 bytes and a last one of 1576, which `n` cuts to size.
    for (std::size_t off = 0; off < data.size(); off += 3000) {
        const std::size_t n = std::min<std::size_t>(3000, data.size() - off);
        ASSERT_TRUE(write_all(write_end.get(), std::span(data).subspan(off, n)));
        // Every thirtieth piece is followed by a pause, so the reader can drain the pipe and wait
        // with nothing read yet, the EINTR case.
        if (off % 90000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // read_all returns at end of stream, so this has to come before the join.
    write_end.reset();
    reader.join();
    pesterer.join();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, data);
}

// A pipe has no size to ask for beforehand, so the bound must be applied to the bytes as they
// arrive. The 5000 bytes fit a default Linux pipe, which lets write_all finish with nobody reading
// yet.
TEST(ReadAll, StreamLargerThanTheBoundIsRefused) {
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    UniqueFd read_end(raw[0]), write_end(raw[1]);
    ASSERT_TRUE(write_all(write_end.get(), std::string(5000, 'x')));
    write_end.reset();
    auto r = read_all(read_end.get(), 4999);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FileError::too_large);
}

// A retry loop that repeated on errors other than EINTR would spin here without end.
TEST(FsyncRetry, ReportsTheSystemError) {
    EXPECT_FALSE(fsync_retry(-1));
    EXPECT_EQ(fsync_retry(-1).error().value(), EBADF);
}

}  // namespace
}  // namespace zelk::common
