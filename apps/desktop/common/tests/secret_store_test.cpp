/*
 * Exercises the store that keeps secret bytes in private files, through real files in a scratch
 * folder. A write makes the folder private, creates a randomly named temporary beside the target,
 * renames it over the target and then synchronizes the folder; a read classifies what it finds as
 * a payload, absent, invalid or unreadable. Tests break that sequence at chosen points by passing
 * their own file operations or random source, then look at the folder to see what was left. Error
 * texts are compared in full, so rewording a message means changing it here too. The ownership
 * checks need root and skip themselves otherwise.
 */
#include "zelk/common/secret_store.hpp"

#include <algorithm>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"
#include "zelk/common/private_write.hpp"
#include "zelk/common/random.hpp"

namespace zelk::common::secret_store {
namespace {

using zelk::test::bytes_of;
using zelk::test::entries;
using zelk::test::mode_of;
using zelk::test::read_text;
using zelk::test::ScratchDir;
using zelk::test::write_text;

// A bound no test record comes near.
constexpr std::size_t kAnyRecord = 1 << 20;

// Spells out the record layout by hand, so that encode and read are checked against something
// other than each other. The zero byte is added as a char because a string literal would end at
// it.
std::string record_of(std::string_view payload) {
    return std::string("ZELKSEC1") + '\0' + std::string(payload);
}

std::string payload_text(const ReadOutcome& outcome) {
    const auto* p = std::get_if<Payload>(&outcome);
    // A readable marker makes a wrong outcome show up as a failed comparison, where std::get would
    // throw.
    if (p == nullptr) return "<not a payload>";
    return std::string(p->bytes.begin(), p->bytes.end());
}

// Real file operations that fail on request at one step. A failing write_new first writes half
// of the bytes for real, as a full disk would, so that the cleanup of the temporary shows.
class FaultyOps final : public FileOps {
public:
    // The steps stand in the order a write performs them; none makes the class a plain recorder of
    // temporary paths.
    enum class Step { none, write_new, replace, sync_dir };
    explicit FaultyOps(Step fail_at = Step::none) : fail_at_(fail_at) {}

    FileResult write_new(const std::filesystem::path& path,
                         std::span<const std::uint8_t> bytes) override {
        // Recorded before the failure check, so a test can look for the file even when its
        // creation was made to fail.
        temporaries.push_back(path);
        if (fail_at_ == Step::write_new) {
            (void)write_new_file(path, bytes.first(bytes.size() / 2));
            // The half-written file stays on disk here; removing it is left to the code under
            // test.
            return std::unexpected(std::string("injected write_new failure"));
        }
        return write_new_file(path, bytes);
    }
    FileResult replace(const std::filesystem::path& from,
                       const std::filesystem::path& to) override {
        // Fails without touching either path, so the old target is still whole and the temporary
        // still exists.
        if (fail_at_ == Step::replace) return std::unexpected(std::string("injected replace failure"));
        // The qualified name reaches the free function; unqualified, the call would find this
        // member and recurse without end.
        return secret_store::replace(from, to);
    }
    FileResult sync_dir(const std::filesystem::path& dir) override {
        // By this point the rename has already happened, so the error arrives with the new content
        // in place.
        if (fail_at_ == Step::sync_dir) return std::unexpected(std::string("injected sync_dir failure"));
        return secret_store::sync_dir(dir);
    }

    std::vector<std::filesystem::path> temporaries;

private:
    Step fail_at_;
};

TEST(SecretStoreFormat, EncodeIsMagicModeZeroPayload) {
    const auto record = encode(bytes_of("{\"v\":1}"));
    EXPECT_EQ(std::string(record.begin(), record.end()), record_of("{\"v\":1}"));
    const auto empty = encode({});
    EXPECT_EQ(std::string(empty.begin(), empty.end()), record_of(""));
    // Eight bytes of magic and one mode byte; an empty payload adds nothing.
    EXPECT_EQ(empty.size(), 9u);
}

TEST(SecretStoreRead, OutcomesByContent) {
    ScratchDir dir;
    struct Case {
        std::string content;
        // Invalid carries the exact text expected, and the alternative held here decides which
        // branch of the loop below checks the case.
        std::variant<std::string, Invalid> expected;  // a string: that payload
    };
    const std::string foreign = "not an Zelk secret store file";
    // The first three rows are good records, including an empty payload and one with NUL and
    // non-ASCII bytes, whose length must be given explicitly. A bare magic of eight bytes lacks
    // the mode byte and counts as foreign, as do a shorter prefix, another digit and lower case.
    // The rest have the right magic with a mode other than zero: 1 has a message of its own, and
    // others are named in decimal, so 0xff must print as 255 and not as a negative number.
    const Case cases[] = {
        {record_of(""), std::string("")},
        {record_of("abc\n"), std::string("abc\n")},
        {record_of(std::string("\0\xff", 2)), std::string("\0\xff", 2)},
        {"ZELKSEC1", Invalid{foreign}},
        {"", Invalid{foreign}},
        {"ZELKSEC", Invalid{foreign}},
        {std::string("ZELKSEC2") + '\0' + "x", Invalid{foreign}},
        {std::string("zelksec1") + '\0' + "x", Invalid{foreign}},
        {std::string("ZELKSEC1") + '\x01' + "blob",
         Invalid{"this file was protected with Windows DPAPI and cannot be read on this system"}},
        {std::string("ZELKSEC1") + '\x01', Invalid{"this file was protected with Windows DPAPI and cannot be read on this system"}},
        {std::string("ZELKSEC1") + '\x02' + "x", Invalid{"unknown protection scheme 2"}},
        {std::string("ZELKSEC1") + '\xff', Invalid{"unknown protection scheme 255"}},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string name = "f" + std::to_string(i++);
        // A separate file for each case, so the name in a failure message points to its row.
        write_text(dir / name, c.content);
        const auto got = read(dir.path(), name, kAnyRecord);
        if (const auto* payload = std::get_if<std::string>(&c.expected)) {
            EXPECT_EQ(payload_text(got), *payload) << name;
        } else {
            const auto& want = std::get<Invalid>(c.expected);
            ASSERT_TRUE(std::holds_alternative<Invalid>(got)) << name;
            EXPECT_EQ(std::get<Invalid>(got).text, want.text) << name;
        }
        // The reader never changes what it finds.
        EXPECT_EQ(read_text(dir / name), c.content) << name;
    }
}

TEST(SecretStoreRead, AbsentAndUnreadable) {
    ScratchDir dir;
    EXPECT_TRUE(std::holds_alternative<Absent>(read(dir.path(), "missing.bin", kAnyRecord)));
    // A missing parent folder means the same as a missing file, so a first start without any
    // folder reads as Absent.
    EXPECT_TRUE(std::holds_alternative<Absent>(read(dir / "no" / "such" / "folder", "x.bin", kAnyRecord)));

    // Something that exists but cannot be read as a file must not be Absent, or a caller could
    // take it for a first start.
    std::filesystem::create_directory(dir / "a-folder");
    const auto got = read(dir.path(), "a-folder", kAnyRecord);
    ASSERT_TRUE(std::holds_alternative<Unreadable>(got));
    EXPECT_EQ(std::get<Unreadable>(got).text,
              "cannot read " + (dir / "a-folder").string() + ": Is a directory (os error 21)");

    // A folder path that is a file is not "not found": that is an input/output problem.
    write_text(dir / "plain", "x");
    const auto under_file = read(dir / "plain", "x.bin", kAnyRecord);
    ASSERT_TRUE(std::holds_alternative<Unreadable>(under_file));
    EXPECT_EQ(std::get<Unreadable>(under_file).text,
              "cannot read " + (dir / "plain" / "x.bin").string() + ": Not a directory (os error 20)");

    // A link is never followed, even to a good record; a file of another user is not taken.
    write_text(dir / "real.bin", record_of("linked"));
    // The link's target is a good record owned by this user, so the link itself is the reason for
    // the refusal.
    std::filesystem::create_symlink(dir / "real.bin", dir / "link.bin");
    const auto linked = read(dir.path(), "link.bin", kAnyRecord);
    ASSERT_TRUE(std::holds_alternative<Unreadable>(linked));
    EXPECT_EQ(std::get<Unreadable>(linked).text, "cannot read " + (dir / "link.bin").string() +
                                                     ": Too many levels of symbolic links (os error 40)");
    write_text(dir / "planted.bin", record_of("planted"));
    // A group of -1 leaves the group unchanged. These ownership checks come last because the skip
    // ends the test, and the checks above should run without root as well.
    if (::chown((dir / "planted.bin").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const auto planted = read(dir.path(), "planted.bin", kAnyRecord);
    ASSERT_TRUE(std::holds_alternative<Unreadable>(planted));
    EXPECT_EQ(std::get<Unreadable>(planted).text, "cannot read " + (dir / "planted.bin").string() +
                                                      ": it belongs to another user (uid " +
                                                      std::to_string(::geteuid() + 1) + ")");
}

TEST(SecretStoreWrite, FolderOfAnotherUserIsRefused) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "device");
    if (::chown((dir / "device").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    // The folder is refused on ownership even though root, which this test needs, could write to
    // it.
    const auto result = write(SecretStore::on_disk(dir / "device"), "keys.bin", bytes_of("k"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "refusing the private folder " + (dir / "device").string() +
                                  ": it belongs to another user (uid " + std::to_string(::geteuid() + 1) + ")");
    EXPECT_TRUE(entries(dir / "device").empty());
    // Called directly, the folder check gives the same text, so write passes its error on
    // unchanged.
    EXPECT_EQ(ensure_private_dir(dir / "device").error(), result.error());
}

TEST(SecretStoreWrite, CreatesPrivateFolderChainAndPrivateFile) {
    ScratchDir dir;
    // Three levels are missing, so a single write has to create the whole chain.
    const auto folder = dir / "a" / "b" / "device";
    const auto store = SecretStore::on_disk(folder);
    ::umask(022);
    ASSERT_TRUE(write(store, "keys.bin", bytes_of("{\"v\":1}")));
    EXPECT_EQ(mode_of(folder), 0700u);
    // The levels it had to create are private too, whatever the umask; the one that was there
    // is left as it was.
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
    // The file allows its owner to read and write, without the execute bit the folders need for
    // entry.
    EXPECT_EQ(mode_of(folder / "keys.bin"), 0600u);
    EXPECT_EQ(read_text(folder / "keys.bin"), record_of("{\"v\":1}"));
    // Listing the folder shows that the temporary was renamed and not copied.
    EXPECT_EQ(entries(folder), std::vector<std::string>{"keys.bin"});
    EXPECT_EQ(payload_text(read(folder, "keys.bin", kAnyRecord)), "{\"v\":1}");

    // Replacing keeps one file, with the new content.
    ASSERT_TRUE(write(store, "keys.bin", bytes_of("")));
    // An empty payload is a valid value and differs from Absent: the file still holds its
    // nine-byte record.
    EXPECT_EQ(payload_text(read(folder, "keys.bin", kAnyRecord)), "");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"keys.bin"});
}

TEST(SecretStoreWrite, ExistingOpenFolderBecomesPrivateContentsUntouched) {
    ScratchDir dir;
    const auto folder = dir / "device";
    std::filesystem::create_directory(folder);
    // Set explicitly, since the mode given at creation depends on the umask.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    write_text(folder / "other.txt", "keep me");
    ASSERT_EQ(::chmod((folder / "other.txt").c_str(), 0644), 0);

    ASSERT_TRUE(write(SecretStore::on_disk(folder), "identity.bin", bytes_of("pin")));
    // Only the folder's own mode is tightened; the neighbouring file keeps its 0644 and its text,
    // as the private folder already bars other users from reaching it.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(read_text(folder / "other.txt"), "keep me");
    EXPECT_EQ(mode_of(folder / "other.txt"), 0644u);
}

// Runs one write per failing step over an existing record. Until the rename succeeds the old
// record must survive; after it, the new one is there although write reports an error. A caller
// therefore must not take an error to mean that the old content is still in place.
TEST(SecretStoreWrite, FailureAtEachStep) {
    using Step = FaultyOps::Step;
    struct Case {
        Step step;
        std::string text;
        bool new_content_in_place;
    };
    const Case cases[] = {
        {Step::write_new, "injected write_new failure", false},
        {Step::replace, "injected replace failure", false},
        {Step::sync_dir, "injected sync_dir failure", true},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const auto folder = dir / "device";
        // The starting record is written with the real operations, so just the second write meets
        // the injected failure.
        ASSERT_TRUE(write(SecretStore::on_disk(folder), "session.bin", bytes_of("old")));

        auto ops = std::make_shared<FaultyOps>(c.step);
        const auto result = write(SecretStore{folder, ops}, "session.bin", bytes_of("new"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
        EXPECT_EQ(payload_text(read(folder, "session.bin", kAnyRecord)), c.new_content_in_place ? "new" : "old")
            << c.text;
        // No temporary is left behind.
        EXPECT_EQ(entries(folder), std::vector<std::string>{"session.bin"}) << c.text;
        // One temporary per write: a failed step is not retried under another name.
        ASSERT_EQ(ops->temporaries.size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(ops->temporaries[0]));
    }
}

TEST(SecretStoreWrite, TemporaryNameBesideTargetFromLittleEndianRandom) {
    ScratchDir dir;
    const auto folder = dir / "device";
    auto ops = std::make_shared<FaultyOps>();
    // Two groups of eight bytes, one for each write below. Read with the lowest byte first, 01 to
    // 08 become 0807060504030201, and ff followed by seven zeros becomes 00000000000000ff.
    ScriptedRandom random({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xff, 0, 0, 0, 0, 0, 0, 0});
    // The same random source serves both writes, so the second goes on at the ninth byte.
    ASSERT_TRUE(write(SecretStore{folder, ops}, "keys.bin", bytes_of("a"), random));
    ASSERT_TRUE(write(SecretStore{folder, ops}, "keys.bin", bytes_of("b"), random));
    const std::string pid = std::to_string(::getpid());
    ASSERT_EQ(ops->temporaries.size(), 2u);
    EXPECT_EQ(ops->temporaries[0], folder / (".keys.bin.tmp-" + pid + "-0807060504030201"));
    EXPECT_EQ(ops->temporaries[1], folder / (".keys.bin.tmp-" + pid + "-00000000000000ff"));
    // The number is padded to sixteen hex digits even when it is zero; the cleanup of old
    // temporaries relies on that fixed width.
    EXPECT_EQ(temporary_name("x", 7, 0), ".x.tmp-7-0000000000000000");
}

TEST(SecretStoreWrite, SuccessiveWritesUseDifferentTemporaries) {
    ScratchDir dir;
    auto ops = std::make_shared<FaultyOps>();
    const SecretStore store{dir / "device", ops};
    // No random source is passed here, so the names come from the default one and just their shape
    // and difference can be checked.
    ASSERT_TRUE(write(store, "keys.bin", bytes_of("1")));
    ASSERT_TRUE(write(store, "keys.bin", bytes_of("2")));
    ASSERT_EQ(ops->temporaries.size(), 2u);
    EXPECT_NE(ops->temporaries[0], ops->temporaries[1]);
    // A dot, the target's name, the process id in decimal and sixteen lower-case hex digits.
    const std::regex shape(R"(\.keys\.bin\.tmp-[0-9]+-[0-9a-f]{16})");
    for (const auto& t : ops->temporaries) {
        EXPECT_TRUE(std::regex_match(t.filename().string(), shape)) << t;
        // The temporary has to be in the target's folder, because a rename cannot cross file
        // systems.
        EXPECT_EQ(t.parent_path(), dir / "device");
    }
}

TEST(SecretStoreWrite, TemporaryNameAlreadyTakenLeavesTargetUnchanged) {
    ScratchDir dir;
    const auto folder = dir / "device";
    const auto store = SecretStore::on_disk(folder);
    ASSERT_TRUE(write(store, "keys.bin", bytes_of("old")));
    // Predicts the name the write will choose: this process's id and, from a source of zeros,
    // sixteen zero digits. With a live process's id in it, the file is not cleared away as a
    // leftover first.
    const std::string temp = ".keys.bin.tmp-" + std::to_string(::getpid()) + "-0000000000000000";
    write_text(folder / temp, "in the way");

    auto random = ScriptedRandom::repeating(0);
    const auto result = write(store, "keys.bin", bytes_of("new"), random);
    ASSERT_FALSE(result);
    // Creation is exclusive, so a taken name is an error: the file in the way is neither
    // overwritten nor replaced by a second attempt.
    EXPECT_EQ(result.error(), "cannot create " + (folder / temp).string() + ": File exists (os error 17)");
    EXPECT_EQ(payload_text(read(folder, "keys.bin", kAnyRecord)), "old");
}

TEST(SecretStoreWrite, RandomSourceFailureStopsBeforeAnyFile) {
    ScratchDir dir;
    const auto folder = dir / "device";
    auto ops = std::make_shared<FaultyOps>();
    // A name takes eight bytes, so a limit of seven fails at the first request.
    auto random = ScriptedRandom::failing_after(7);
    const auto result = write(SecretStore{folder, ops}, "keys.bin", bytes_of("x"), random);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cannot create " + (folder / "keys.bin").string() +
                                  ": no secure random bytes for a temporary name: Resource "
                                  "temporarily unavailable (os error 11)");
    // The name is drawn before any file operation, so write_new was never called.
    EXPECT_TRUE(ops->temporaries.empty());
    EXPECT_TRUE(entries(folder).empty());
}

// A writer killed between creating its temporary and renaming it leaves a copy of the secret
// bytes; the next write to the folder removes it once that process is gone, and only such files.
TEST(SecretStoreWrite, TemporariesOfKilledWritersGoAtTheNextWrite) {
    ScratchDir dir;
    const auto folder = dir / "device";
    const auto store = SecretStore::on_disk(folder);
    ASSERT_TRUE(write(store, "keys.bin", bytes_of("old")));

    // The writer dies by SIGKILL right before its rename.
    class DiesBeforeRename final : public FileOps {
    public:
        // A real write, so the bytes that stay behind after the kill are a complete record.
        FileResult write_new(const std::filesystem::path& p, std::span<const std::uint8_t> b) override {
            return write_new_file(p, b);
        }
        FileResult replace(const std::filesystem::path&, const std::filesystem::path&) override {
            ::raise(SIGKILL);
            // Not reached: SIGKILL cannot be caught or ignored, so no cleanup code runs in the
            // child.
            return {};
        }
        FileResult sync_dir(const std::filesystem::path&) override { return {}; }
    };
    // A real second process is needed, because the temporary's name carries the writer's process
    // id and the cleanup depends on whether that process still lives.
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        (void)write(SecretStore{folder, std::make_shared<DiesBeforeRename>()}, "session.bin", bytes_of("secret"));
        ::_exit(0);
    }
    int status = 0;
    // Waiting also reaps the child. Until then its id would still exist as a zombie, and the
    // cleanup could take the writer for a live one.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::string prefix = ".session.bin.tmp-" + std::to_string(writer) + "-";
    std::vector<std::string> left;
    for (const auto& name : entries(folder))
        if (name.starts_with(prefix)) left.push_back(name);
    // Shows that the leftover exists before the next write, without which its absence later would
    // prove nothing.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(read_text(folder / left[0]), record_of("secret"));

    const std::string dead = std::to_string(writer);
    const std::string self = std::to_string(::getpid());
    // Names that must outlive the cleanup, each missing at least one condition for removal. The
    // last three malformed ones have a leading zero in the process id, fifteen digits in place of
    // sixteen, and no leading dot.
    const std::vector<std::string> kept = {
        ".keys.bin.tmp-" + self + "-0123456789abcdef",    // this process may still be writing it
        ".keys.bin.tmp-1-0123456789abcdef",               // a live process, whoever's it is
        ".keys.bin.tmp-" + dead + "-0123456789ABCDEF",    // not a name this writer makes
        ".keys.bin.tmp-0" + dead + "-0123456789abcdef",
        ".keys.bin.tmp-" + dead + "-0123456789abcde",
        "keys.bin.tmp-" + dead + "-0123456789abcdef",
        "keys.bin",
    };
    for (const auto& name : kept)
        if (name != "keys.bin") write_text(folder / name, "x");
    // The name fits and its process is dead, but it is a folder, and the cleanup takes files
    // alone.
    const std::string dead_dir = ".identity.bin.tmp-" + dead + "-0000000000000000";
    std::filesystem::create_directory(folder / dead_dir);
    // Belongs to a different target than the one written next, so the cleanup has to cover the
    // whole folder and not just the temporaries of keys.bin.
    write_text(folder / (".identity.bin.tmp-" + dead + "-00000000000000aa"), "gone too");

    ASSERT_TRUE(write(store, "keys.bin", bytes_of("new")));
    auto expected = kept;
    // The comparison is exact: the child's leftover and the identity temporary must be gone, and
    // everything listed here must remain.
    expected.push_back(dead_dir);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(folder), expected);
    EXPECT_EQ(payload_text(read(folder, "keys.bin", kAnyRecord)), "new");
}

TEST(SecretStoreWrite, SymlinkedFolderIsRefusedBeforeAnythingIsWrittenThroughIt) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "real");
    // An open mode, so that tightening it through the link would show in the check further down.
    std::filesystem::permissions(dir / "real", std::filesystem::perms(0755));
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    const std::string refused = "refusing the private folder " + (dir / "link").string() + ": it is a symbolic link";
    const auto result = write(SecretStore::on_disk(dir / "link"), "keys.bin", bytes_of("k"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), refused);
    // Creating a file exclusively passes the same folder check, with the same text, as writing
    // one.
    const auto made = create_private_exclusively(dir / "link", "identity.json", bytes_of("p"), *real_file_ops(),
                                                 system_random());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), refused);
    // Not a file, not a temporary, not a mode change reached the folder the link points to.
    EXPECT_TRUE(entries(dir / "real").empty());
    EXPECT_EQ(mode_of(dir / "real"), 0755u);
    // A link further up the path is the user's own business (a home folder moved elsewhere).
    std::filesystem::create_directory(dir / "real" / "device");
    // Here the link is a middle part of the path and the last part is a true folder, so the write
    // goes through and the record lands under the real path.
    EXPECT_TRUE(write(SecretStore::on_disk(dir / "link" / "device"), "keys.bin", bytes_of("k")));
    EXPECT_EQ(payload_text(read(dir / "real" / "device", "keys.bin", kAnyRecord)), "k");
}

TEST(SecretStoreWrite, FolderCannotBeCreated) {
    ScratchDir dir;
    write_text(dir / "file", "x");
    // The parent exists but is a plain file, so the error comes from creating the folder and names
    // the folder, not keys.bin.
    const auto result = write(SecretStore::on_disk(dir / "file" / "device"), "keys.bin", bytes_of("k"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cannot create " + (dir / "file" / "device").string() +
                                  ": Not a directory (os error 20)");
}

TEST(FileOpsDirect, TextsOfEachOperation) {
    ScratchDir dir;
    const auto missing = dir / "nowhere" / "f";
    // Creating a file does not create its parent folders; in write that is done beforehand.
    auto w = write_new_file(missing, bytes_of("x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "cannot create " + missing.string() + ": No such file or directory (os error 2)");

    ASSERT_TRUE(write_new_file(dir / "made", bytes_of("data")));
    EXPECT_EQ(mode_of(dir / "made"), 0600u);
    EXPECT_EQ(read_text(dir / "made"), "data");

    // The target, not the temporary, is named.
    auto r = replace(dir / "absent", dir / "target");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot replace " + (dir / "target").string() +
                             ": No such file or directory (os error 2)");

    // A missing path fails at the inspection with the system's reason, while a plain file, tried
    // next, is refused by its type and has no system error to quote.
    auto s = sync_dir(dir / "nowhere");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "cannot inspect " + (dir / "nowhere").string() +
                             ": No such file or directory (os error 2)");
    auto on_file = sync_dir(dir / "made");
    ASSERT_FALSE(on_file);
    EXPECT_EQ(on_file.error(), "cannot synchronize unsafe private directory " + (dir / "made").string());
    EXPECT_TRUE(sync_dir(dir.path()));

    // Repeated calls return the same shared object, so the real operations hold no state of one
    // store.
    EXPECT_EQ(real_file_ops().get(), real_file_ops().get());
}

}  // namespace
}  // namespace zelk::common::secret_store
