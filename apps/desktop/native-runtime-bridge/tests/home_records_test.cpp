/*
 * Pins down how records are read from a protected home and replaced in it, and what is on disk
 * after a failure. A replacement writes a temporary, syncs it, renames it over the record and
 * syncs the folder; FailingOps breaks one of these steps, and the tests then look at both the
 * record and the folder listing. Up to the rename the old record must survive, and after it the
 * new one is in place even though an error comes back. The random source is passed in too, so that
 * names can be made to collide.
 */
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/home/protected_home.hpp"
#include "support/private_tree.hpp"
#include "zelk/common/random.hpp"

using namespace zelk::bridge;
using namespace zelk::bridge::protected_files;
using namespace zelk::test;

namespace {

// All three subfolders exist, so one test can work in local and cloud of the same home. Names
// given to in are joined without a check, which lets the tests put any file in a record's place.
struct Home {
  PrivateTree tree;
  std::string path;
  Home() {
    make_dir(tree / "home", 0700);
    for (auto name : {"local", "cloud", "device"}) make_dir(tree / "home" / name, 0700);
    path = (tree / "home").string();
  }
  std::filesystem::path in(std::string_view folder, std::string_view name) const {
    return tree / "home" / folder / name;
  }
  // Throws where a test would assert, because gtest's ASSERT macros return without a value and
  // this function has one to give. The exception then fails the test that called it. record below
  // does the same.
  ProtectedHome open(HomeFolder folder) const {
    auto h = ProtectedHome::open_named(path, folder);
    if (!h) throw std::runtime_error(h.error().debug());
    return std::move(*h);
  }
};

// The pattern fits names such as .runtime.json. followed by hex digits and .tmp. Change it
// together with the naming of temporaries, or the tests that expect an empty list would no longer
// notice a leftover.
std::vector<std::string> temporaries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& name : entries(dir))
    if (name.starts_with(".") && name.ends_with(".tmp")) out.push_back(name);
  return out;
}

RecordBytes record(RecordKind kind, std::string_view text) {
  auto r = RecordBytes::make(kind, text);
  if (!r) throw std::runtime_error(r.error().debug());
  return std::move(*r);
}

// Fails one chosen step of a replacement, optionally doing something first.
struct FailingOps : RecordFileOps {
  // An override returns its error before it calls the base, so the failing step has no effect on
  // disk, while the steps around it do their real work. One step at a time can be chosen.
  enum class Step { None, Write, Sync, Rename, SyncDir } step = Step::None;
  // Runs at the start of write, even when the write is then made to fail, and gets the descriptor
  // about to be written.
  std::function<void(int)> before_write;
  IoResult<void> write(int fd, std::span<const std::uint8_t> bytes) override {
    if (before_write) before_write(fd);
    if (step == Step::Write) return fail(IoError::os(ENOSPC));
    return RecordFileOps::write(fd, bytes);
  }
  IoResult<void> sync(int fd) override {
    if (step == Step::Sync) return fail(IoError::os(EIO));
    return RecordFileOps::sync(fd);
  }
  IoResult<void> rename(int dirfd, const std::string& from, const std::string& to) override {
    if (step == Step::Rename) return fail(IoError::os(EIO));
    return RecordFileOps::rename(dirfd, from, to);
  }
  IoResult<void> sync_dir(int dirfd) override {
    if (step == Step::SyncDir) return fail(IoError::os(EIO));
    return RecordFileOps::sync_dir(dirfd);
  }
};

}  // namespace

TEST(HomeRecords, KindsNamesAndBounds) {
  const std::tuple<RecordKind, std::string_view, std::size_t> rows[] = {
      {RecordKind::Runtime, "runtime.json", 16384},       {RecordKind::RuntimeInstance, "runtime-instance.json", 16384},
      {RecordKind::AuthPending, "auth-pending.json", 1048576}, {RecordKind::Session, "session.json", 1048576},
      {RecordKind::DeviceKeys, "keys.json", 16384},       {RecordKind::DaemonToken, "zelkd.token", 16384},
      {RecordKind::DaemonPid, "zelkd.pid", 16384},
  };
  for (auto [kind, name, bound] : rows) {
    EXPECT_EQ(record_file_name(kind), name);
    EXPECT_EQ(record_bound(kind), bound) << name;
    // The bound is the largest accepted size: 16384 bytes pass and 16385 fail, and likewise
    // 1048576 and 1048577 for the two larger kinds.
    EXPECT_TRUE(RecordBytes::make(kind, std::string(bound, 'x'))) << name;
    auto over = RecordBytes::make(kind, std::string(bound + 1, 'x'));
    ASSERT_FALSE(over) << name;
    EXPECT_TRUE(over.error().is(ErrorKind::InvalidInput, bound == 16384 ? "runtime record must contain at most 16 KiB"
                                                                        : "runtime record must contain at most 1 MiB"));
    auto empty = RecordBytes::make(kind, std::string_view());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidInput);
  }
}

TEST(HomeRecords, ReadsWithinTheKindsBound) {
  Home home;
  auto local = home.open(HomeFolder::Local);
  auto cloud = home.open(HomeFolder::Cloud);

  // A missing record is a success that holds nothing, so value() is taken first and the inner
  // optional is what is tested. Other reads in this test check both layers, the call and the
  // record.
  EXPECT_FALSE(local.read_record(RecordKind::Runtime).value());

  write_file(home.in("local", "runtime.json"), std::string(16384, 'a'), 0600);
  auto exact = local.read_record(RecordKind::Runtime);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->size(), 16384u);
  write_file(home.in("local", "runtime.json"), std::string(16385, 'a'), 0600);
  auto over = local.read_record(RecordKind::Runtime);
  ASSERT_FALSE(over);
  // An overlong file is InvalidData, since the fault lies in what was stored. RecordBytes::make
  // calls the same excess InvalidInput, because there it comes from the caller.
  EXPECT_TRUE(over.error().is(ErrorKind::InvalidData, "runtime record exceeds 16 KiB")) << over.error().debug();

  write_file(home.in("cloud", "session.json"), std::string(1048576, 's'), 0600);
  auto session = cloud.read_record(RecordKind::Session);
  ASSERT_TRUE(session && *session) << (session ? "" : session.error().debug());
  EXPECT_EQ((*session)->size(), 1048576u);
  // One byte above 1 MiB, to show that this kind has the same limit as the session but is still
  // held to it.
  write_file(home.in("cloud", "auth-pending.json"), std::string(1048577, 'j'), 0600);
  auto journal = cloud.read_record(RecordKind::AuthPending);
  ASSERT_FALSE(journal);
  EXPECT_TRUE(journal.error().is(ErrorKind::InvalidData, "runtime record exceeds 1 MiB"));

  write_file(home.in("local", "runtime-instance.json"), "", 0600);
  auto empty = local.read_record(RecordKind::RuntimeInstance);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(ErrorKind::InvalidData, "runtime record is empty"));

  // The token lies in the home itself and is read through the home's own descriptor.
  write_file(home.tree / "home" / "zelkd.token", "secret", 0600);
  auto token = home.open(HomeFolder::Home).read_record(RecordKind::DaemonToken);
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->view(), "secret");
}

TEST(HomeRecords, RefusesRecordsThatAreNotPrivate) {
  struct Case {
    const char* name;
    void (*arrange)(const std::filesystem::path&);
  };
  // The 0400 row gives less access than 0600 and is refused as well, so a mode that is merely
  // strict enough does not do. The second link leaves mode and owner right and raises just the
  // link count to two.
  const Case cases[] = {
      {"mode 0644", [](const std::filesystem::path& p) { write_file(p, "{}", 0644); }},
      {"mode 0400", [](const std::filesystem::path& p) { write_file(p, "{}", 0400); }},
      {"two links",
       [](const std::filesystem::path& p) {
         write_file(p, "{}", 0600);
         ASSERT_EQ(::link(p.c_str(), (p.string() + ".other").c_str()), 0);
       }},
      {"another owner",
       [](const std::filesystem::path& p) {
         write_file(p, "{}", 0600);
         set_owner(p, kOtherUid);
       }},
      {"a fifo", [](const std::filesystem::path& p) { make_fifo(p, 0600); }},
      {"a directory", [](const std::filesystem::path& p) { make_dir(p, 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    auto target = home.in("local", "runtime.json");
    c.arrange(target);
    auto local = home.open(HomeFolder::Local);
    // A FIFO must be refused at once, not wait for a writer.
    auto read = std::async(std::launch::async, [&] { return local.read_record(RecordKind::Runtime); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = read.get();
    ASSERT_FALSE(r);
    expect_unprotected(r.error());
    // Nor is such a record ever replaced.
    auto w = local.replace_record(RecordKind::Runtime, record(RecordKind::Runtime, "{\"new\":1}"));
    ASSERT_FALSE(w);
    expect_unprotected(w.error());
    // The refused replacement must not leave a temporary either. The listing is filtered here
    // because some cases put other files in the folder, such as runtime.json.other.
    EXPECT_TRUE(temporaries(home.tree / "home" / "local").empty());
  }
}

TEST(HomeRecords, ALinkInARecordsPlaceIsAnError) {
  Home home;
  write_file(home.in("local", "target"), "{}", 0600);
  ASSERT_EQ(::symlink("target", home.in("local", "runtime.json").c_str()), 0);
  auto local = home.open(HomeFolder::Local);
  auto r = local.read_record(RecordKind::Runtime);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error(), ELOOP);
  // A bare rename would quietly put the new file in the link's place, so the replacement has to
  // look at the existing entry first. It reports the link as ELOOP, and the target keeps its
  // bytes.
  auto w = local.replace_record(RecordKind::Runtime, record(RecordKind::Runtime, "{}"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().os_error(), ELOOP);
  EXPECT_EQ(read_file(home.in("local", "target")), "{}");
}

TEST(HomeRecords, ReplaceWritesAPrivateRecordAndLeavesNoTemporary) {
  Home home;
  auto local = home.open(HomeFolder::Local);
  ASSERT_TRUE(local.replace_record(RecordKind::Runtime, record(RecordKind::Runtime, "first")));
  EXPECT_EQ(read_file(home.in("local", "runtime.json")), "first");
  EXPECT_EQ(mode_of(home.in("local", "runtime.json")), 0600u);
  ASSERT_TRUE(local.replace_record(RecordKind::Runtime, record(RecordKind::Runtime, "second")));
  EXPECT_EQ(local.read_record(RecordKind::Runtime).value()->view(), "second");
  // The whole listing is compared, so a leftover under any name would show, not just one that
  // temporaries would recognise.
  EXPECT_EQ(entries(home.tree / "home" / "local"), std::vector<std::string>{"runtime.json"});

  // A whole 1 MiB session is written and read back.
  auto cloud = home.open(HomeFolder::Cloud);
  std::string big(1048576, 'q');
  ASSERT_TRUE(cloud.replace_record(RecordKind::Session, record(RecordKind::Session, big)));
  EXPECT_EQ(cloud.read_record(RecordKind::Session).value()->view(), big);

  // Too large for the kind: refused before anything is touched.
  auto over = local.replace_record(RecordKind::Runtime, std::span(reinterpret_cast<const std::uint8_t*>(big.data()),
                                                                  16385));
  // This overload takes raw bytes that never went through RecordBytes::make, so it has to check
  // the bound itself: 16385 is one byte above the limit for Runtime. It answers with the
  // unprotected error and not with the InvalidInput of make.
  ASSERT_FALSE(over);
  expect_unprotected(over.error());
  EXPECT_EQ(read_file(home.in("local", "runtime.json")), "second");
  EXPECT_EQ(entries(home.tree / "home" / "local"), std::vector<std::string>{"runtime.json"});
}

TEST(HomeRecords, InterruptedReplaceKeepsTheOldRecord) {
  // SyncDir is not in this list because the rename has already happened by then and the old record
  // is gone; the next test covers it.
  for (auto step : {FailingOps::Step::Write, FailingOps::Step::Sync, FailingOps::Step::Rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    Home home;
    auto local = home.open(HomeFolder::Local);
    ASSERT_TRUE(local.replace_record(RecordKind::Runtime, record(RecordKind::Runtime, "old")));
    FailingOps ops;
    ops.step = step;
    auto bytes = record(RecordKind::Runtime, "new");
    auto r = local.replace_record(RecordKind::Runtime, bytes.bytes(), ops, zelk::common::system_random());
    ASSERT_FALSE(r);
    // The injected ENOSPC has a kind of its own, StorageFull, while the EIO used for the other two
    // steps maps to Uncategorized.
    EXPECT_EQ(r.error().kind(), step == FailingOps::Step::Write ? ErrorKind::StorageFull : ErrorKind::Uncategorized);
    EXPECT_EQ(read_file(home.in("local", "runtime.json")), "old");
    EXPECT_EQ(entries(home.tree / "home" / "local"), std::vector<std::string>{"runtime.json"});
  }
}

TEST(HomeRecords, FailedFolderSyncIsReportedWithTheNewRecordInPlace) {
  Home home;
  auto local = home.open(HomeFolder::Local);
  FailingOps ops;
  ops.step = FailingOps::Step::SyncDir;
  auto bytes = record(RecordKind::Runtime, "new");
  auto r = local.replace_record(RecordKind::Runtime, bytes.bytes(), ops, zelk::common::system_random());
  ASSERT_FALSE(r);
  // A caller must not read an error from replace_record as proof that the old record remains. Here
  // the rename is done, so the file holds the new text, and the error means that the folder's sync
  // failed.
  EXPECT_EQ(r.error().os_error(), EIO);
  EXPECT_EQ(read_file(home.in("local", "runtime.json")), "new");
  EXPECT_TRUE(temporaries(home.tree / "home" / "local").empty());
}

TEST(HomeRecords, CleanupNeverRemovesAFileThatReplacedTheTemporary) {
  Home home;
  auto local = home.open(HomeFolder::Local);
  ASSERT_TRUE(local.replace_record(RecordKind::Runtime, record(RecordKind::Runtime, "old")));
  const auto dir = home.tree / "home" / "local";
  std::string swapped;
  FailingOps ops;
  // Failing the rename forces the cleanup to run. It then finds the temporary's name in use by
  // another file and must leave that alone.
  ops.step = FailingOps::Step::Rename;
  // Someone puts another file under the temporary's name while it is being written.
  ops.before_write = [&](int) {
    auto names = temporaries(dir);
    ASSERT_EQ(names.size(), 1u);
    swapped = names[0];
    // The file is written under its own name and then renamed, which puts a different file in the
    // temporary's place. Writing straight to the temporary's name would just change the one that
    // the replacement created.
    write_file(dir / "planted", "planted", 0600);
    ASSERT_EQ(::rename((dir / "planted").c_str(), (dir / swapped).c_str()), 0);
  };
  auto bytes = record(RecordKind::Runtime, "new");
  ASSERT_FALSE(local.replace_record(RecordKind::Runtime, bytes.bytes(), ops, zelk::common::system_random()));
  EXPECT_EQ(read_file(home.in("local", "runtime.json")), "old");
  // An assertion that fails inside the lambda leaves the lambda and not the test, so swapped is
  // checked before it is used as a file name.
  ASSERT_FALSE(swapped.empty());
  EXPECT_EQ(read_file(dir / swapped), "planted");
}

TEST(HomeRecords, TemporaryNamesAreFreshAndBounded) {
  Home home;
  auto local = home.open(HomeFolder::Local);
  const auto dir = home.tree / "home" / "local";
  // Every draw gives the same 16 bytes, so once that name is taken no attempt can succeed.
  auto same = zelk::common::ScriptedRandom::repeating(0xab);
  std::string name = ".runtime.json.";
  // Sixteen bytes of 0xab become 32 hex digits, so this builds the one name that the repeating
  // source can lead to.
  for (int i = 0; i < 16; ++i) name += "ab";
  name += ".tmp";
  write_file(dir / name, "someone else's", 0600);
  auto bytes = record(RecordKind::Runtime, "new");
  auto r = local.replace_record(RecordKind::Runtime, bytes.bytes(), real_record_file_ops(), same);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::AlreadyExists, "could not allocate a unique runtime record temporary"));
  EXPECT_EQ(read_file(dir / name), "someone else's");
  // Sixteen attempts of 16 bytes make 256 bytes drawn. The call draws anew for each name and gives
  // up after the sixteenth, instead of looping or writing over the file that holds the name.
  EXPECT_EQ(same.consumed(), 16u * 16u);

  // A failing random source stops the write before anything is created.
  auto dry = zelk::common::ScriptedRandom::failing_after(0);
  auto r2 = local.replace_record(RecordKind::Runtime, bytes.bytes(), real_record_file_ops(), dry);
  ASSERT_FALSE(r2);
  // The listing holds the file planted above and nothing else, so the random bytes are needed
  // before a temporary exists.
  EXPECT_EQ(entries(dir), std::vector<std::string>{name});

  // A kernel that answers with no bytes is its own case, not an input/output error; an error it
  // reports is passed on as it is.
  zelk::common::SystemRandom no_bytes([](void*, std::size_t, unsigned) -> ssize_t { return 0; });
  auto r3 = local.replace_record(RecordKind::Runtime, bytes.bytes(), real_record_file_ops(), no_bytes);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().is(ErrorKind::UnexpectedEof, "getrandom returned no bytes")) << r3.error().debug();
  EXPECT_EQ(r3.error().text(), "getrandom returned no bytes");
  // The lambda stands in for the system call and fails the way one does, by setting errno and
  // returning -1. ENOSYS must come through unchanged.
  zelk::common::SystemRandom failing([](void*, std::size_t, unsigned) -> ssize_t {
    errno = ENOSYS;
    return -1;
  });
  auto r4 = local.replace_record(RecordKind::Runtime, bytes.bytes(), real_record_file_ops(), failing);
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error().os_error(), ENOSYS);
  EXPECT_EQ(entries(dir), std::vector<std::string>{name});
}
