// The install record and the markers beside it: strict reading, replace and create-only writes
// (two processes preparing the record at once agree on one), the fence check, the epoch
// rotation, write failures from the fault-injecting file operations, and the logout baseline.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "session_support.hpp"
#include "zelk/common/log.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::session {
namespace {

using namespace testing;
namespace log = common::log;
using Step = test_support::FaultyFileOps::Step;

// Checks the install record on disk and the small marker files beside it, mostly through a session
// manager opened on a scratch folder. Records are written in create-only or replace mode, read
// back strictly, and compared with a fence, the pair of install id and epoch that must match the
// disk; rotating the epoch makes older fences fail. Faulty file operations are passed in when the
// manager opens, to stop a write at a chosen step. After writes the folder is searched for
// temporaries, and after failures the log is compared word for word.
NativeInstallFile record(std::string_view install = kInstall, std::optional<std::string_view> epoch = kEpoch) {
  NativeInstallFile r;
  r.install_id = cloud::WireUuid(install);
  if (epoch) r.authority_epoch = cloud::WireUuid(*epoch);
  return r;
}

// The defaults match record(), so an unchanged fence passes against a default record. Just the
// epoch can be varied, which is the part that rotation replaces.
cloud::NativeAuthFence fence(std::string_view epoch = kEpoch) {
  return cloud::NativeAuthFence{cloud::WireUuid(kInstall), cloud::WireUuid(epoch)};
}

// Collects names that begin with a dot, the form the temporaries of a write take. The directory
// iterator skips the "." and ".." entries, so an empty result means no temporary was left.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
  return out;
}

TEST(InstallRecord, ReadingIsStrict) {
  struct Case {
    const char* what;
    std::string payload;
    bool readable;
    // Whether an epoch is expected after reading. It is looked at for readable records alone,
    // since an unreadable one has no fields to ask.
    bool epoch;
  };
  const std::string id(kInstall), epoch(kEpoch);
  // Optional means absent or null for the epoch, and the array form takes the fields by position:
  // version, install id, epoch. Everything else is refused, including an unknown or repeated
  // member and an id in uppercase.
  const Case cases[] = {
      {"object", R"({"v":1,"install_id":")" + id + R"(","authority_epoch":")" + epoch + R"("})", true, true},
      {"no epoch", R"({"v":1,"install_id":")" + id + R"("})", true, false},
      {"null epoch", R"({"v":1,"install_id":")" + id + R"(","authority_epoch":null})", true, false},
      {"array form", R"([1,")" + id + R"(",")" + epoch + R"("])", true, true},
      {"short array form", R"([1,")" + id + R"("])", true, false},
      {"version 2", R"({"v":2,"install_id":")" + id + R"("})", false, false},
      {"extra member", R"({"v":1,"install_id":")" + id + R"(","note":"x"})", false, false},
      {"repeated member", R"({"v":1,"v":1,"install_id":")" + id + R"("})", false, false},
      {"uppercase id", R"({"v":1,"install_id":"3F2A6C1E-9B4D-4E8A-A1C3-5D7E9F0B2C4D"})", false, false},
      {"no install id", R"({"v":1})", false, false},
  };
  for (const auto& c : cases) {
    StoreFixture fixture;
    put(fixture.folder(), kInstallFile, c.payload);
    auto read = read_install_file(fixture.folder());
    const auto* r = std::get_if<NativeInstallFile>(&read);
    EXPECT_EQ(r != nullptr, c.readable) << c.what;
    if (r) { EXPECT_EQ(r->authority_epoch.has_value(), c.epoch) << c.what; }
  }
  StoreFixture fixture;
  // An absent record is its own result, apart from an unreadable one. Rotation depends on the
  // difference: with no file there is nothing to do, but an unreadable file is an error.
  EXPECT_TRUE(std::holds_alternative<InstallAbsent>(read_install_file(fixture.folder())));
  // A missing epoch is left out of the written text instead of being written as null, although
  // reading accepts both.
  EXPECT_EQ(encode_install_file(record(kInstall, std::nullopt)).view(), R"({"v":1,"install_id":")" + id + R"("})");
}

TEST(InstallRecord, CreateOnlyKeepsTheFirstRecordAndLeavesNoTemporary) {
  StoreFixture fixture;
  auto manager = fixture.open();
  EXPECT_EQ(manager->write_install_file(record(), true), InstallWrite::created);
  EXPECT_EQ(manager->write_install_file(record(kInstall, kOtherEpoch), true), InstallWrite::already_exists);
  // The refused write carried another epoch, so comparing the payload shows that the first record
  // survived unchanged and was not merged or rewritten.
  EXPECT_EQ(payload_of(fixture.folder(), kInstallFile), std::string(encode_install_file(record()).view()));
  EXPECT_TRUE(leftovers(fixture.folder()).empty());
  // Finding a record already there is a normal outcome, not a failed write, so it does not set the
  // flag that locks the fence.
  EXPECT_FALSE(manager->file_out_of_step());
  // Replace mode overwrites.
  EXPECT_EQ(manager->write_install_file(record(kInstall, kOtherEpoch), false), InstallWrite::written);
  EXPECT_EQ(manager->check_install_fence(fence(kOtherEpoch)), std::nullopt);
}

TEST(InstallRecord, TwoProcessesPreparingAtOnceAgreeOnOneRecord) {
  // Each child races to create the record with its own install id; exactly one wins, and the
  // record on disk is the winner's, whole.
  StoreFixture fixture;
  const std::vector<std::string> ids = {"3f2a6c1e-9b4d-4e8a-a1c3-5d7e9f0b2c41", "3f2a6c1e-9b4d-4e8a-a1c3-5d7e9f0b2c42",
                                        "3f2a6c1e-9b4d-4e8a-a1c3-5d7e9f0b2c43", "3f2a6c1e-9b4d-4e8a-a1c3-5d7e9f0b2c44"};
  // The pipe serves as a starting gate. Nothing is ever written to it: a child's read returns at
  // end of file, once the parent and every child have closed their write ends.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (const auto& id : ids) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      // The byte is never filled in; the read is there just to block. The child has to close its
      // own write end first, or it would keep its own gate shut.
      char b;
      (void)::read(go[0], &b, 1);
      // The exit code carries the result to the parent: 0 created, 1 already there, 3 an error.
      // Leaving through _exit skips the exit handlers and buffered output the child inherited from
      // the test process.
      auto made = create_install_file(ss::SecretStore::on_disk(fixture.folder()), record(id));
      ::_exit(!made ? 3 : *made == CreateOutcome::created ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases every child at once
  int created = 0, existed = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Rules out a child ended by a signal, for which the exit code would mean nothing. A code of 3
    // adds to neither counter, so an error shows up as a wrong total below.
    ASSERT_TRUE(WIFEXITED(status));
    created += WEXITSTATUS(status) == 0;
    existed += WEXITSTATUS(status) == 1;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(existed, 3);
  auto read = read_install_file(fixture.folder());
  ASSERT_TRUE(std::holds_alternative<NativeInstallFile>(read));
  const std::string winner(std::get<NativeInstallFile>(read).install_id.view());
  EXPECT_NE(std::find(ids.begin(), ids.end(), winner), ids.end());
  EXPECT_TRUE(leftovers(fixture.folder()).empty());
}

TEST(InstallRecord, FenceCheckAndEpochRotation) {
  StoreFixture fixture;
  auto manager = fixture.open();
  EXPECT_EQ(manager->check_install_fence(fence()), NativeErrorCode::unavailable);  // no record
  EXPECT_EQ(manager->rotate_authority_epoch(), std::nullopt);                     // nothing to rotate

  put_json(fixture.folder(), kInstallFile, json::Value{{"v", 1}, {"install_id", kInstall}});
  // A readable record without an epoch cannot match any fence, so the answer is unauthorized,
  // while a missing record gave unavailable. Rotation succeeds without adding an epoch, and the
  // bytes stay the same.
  EXPECT_EQ(manager->check_install_fence(fence()), NativeErrorCode::unauthorized);
  EXPECT_EQ(manager->rotate_authority_epoch(), std::nullopt);
  EXPECT_EQ(payload_of(fixture.folder(), kInstallFile), text(json::Value{{"v", 1}, {"install_id", kInstall}}));

  put_json(fixture.folder(), kInstallFile, install_json());
  EXPECT_EQ(manager->check_install_fence(fence()), std::nullopt);
  EXPECT_EQ(manager->check_install_fence(fence(kOtherEpoch)), NativeErrorCode::unauthorized);
  EXPECT_EQ(manager->rotate_authority_epoch(), std::nullopt);
  // The fence that passed a moment ago now fails: rotation replaced the epoch on disk, which shuts
  // out holders of the old one while the install id stays.
  EXPECT_EQ(manager->check_install_fence(fence()), NativeErrorCode::unauthorized);
  auto read = read_install_file(fixture.folder());
  const auto& rotated = std::get<NativeInstallFile>(read);
  EXPECT_EQ(rotated.install_id, kInstall);
  ASSERT_TRUE(rotated.authority_epoch);
  EXPECT_TRUE(common::is_uuid_v4_text(rotated.authority_epoch->view()));

  put(fixture.folder(), kInstallFile, R"({"v":2})");
  EXPECT_EQ(manager->check_install_fence(fence()), NativeErrorCode::unavailable);
  // Unlike the absent record above, one that cannot be read makes rotation fail, so the caller
  // learns that the old epoch was not replaced.
  EXPECT_EQ(manager->rotate_authority_epoch(), NativeErrorCode::unavailable);
}

TEST(InstallRecord, AFailedWriteKeepsTheOldRecordAndLocksTheFence) {
  // The two steps cover both halves of a replacing write: creating the new file, and putting it in
  // the place of the old one. Either way the old record must stay whole.
  for (Step step : {Step::write_new, Step::replace}) {
    StoreFixture fixture;
    put_json(fixture.folder(), kInstallFile, install_json());
    auto ops = std::make_shared<test_support::FaultyFileOps>(step);
    auto manager = fixture.open(ops);
    EXPECT_EQ(manager->rotate_authority_epoch(), NativeErrorCode::unavailable);
    EXPECT_TRUE(manager->file_out_of_step());
    EXPECT_EQ(payload_of(fixture.folder(), kInstallFile), text(install_json()));
    EXPECT_TRUE(leftovers(fixture.folder()).empty());
    // Until restart the fence cannot be trusted, even though the record on disk matches.
    EXPECT_EQ(manager->check_install_fence(fence()), NativeErrorCode::unavailable);
  }
  StoreFixture fixture;
  auto manager = fixture.open(std::make_shared<test_support::FaultyFileOps>(Step::write_new));
  EXPECT_EQ(manager->write_install_file(record(), true), std::unexpected(NativeErrorCode::unavailable));
  // With no earlier record, a failed create-only write has to leave the folder as it was, with
  // neither a partial record nor a temporary.
  EXPECT_FALSE(fs::exists(fixture.folder() / kInstallFile));
  EXPECT_TRUE(leftovers(fixture.folder()).empty());
}

TEST(InstallRecord, UuidTextsFromTheRandomSource) {
  auto ones = common::ScriptedRandom::repeating(0xff);
  // With all bits set, the fixed bits stand out: byte 6 becomes (0xff & 0x0f) | 0x40 = 0x4f for
  // version 4, and byte 8 becomes (0xff & 0x3f) | 0x80 = 0xbf for the variant. All zeros give 0x40
  // and 0x80 in the same places.
  EXPECT_EQ(new_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  auto zeros = common::ScriptedRandom::repeating(0);
  EXPECT_EQ(new_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
  // A UUID needs 16 random bytes, and this source gives out one too early. The result is empty,
  // not a UUID with a predictable tail.
  auto short_source = common::ScriptedRandom::failing_after(15);
  EXPECT_EQ(new_uuid_v4(short_source), std::nullopt);
}

TEST(LogoutBaseline, ReadingWritingAndItsWarnings) {
  const std::string damaged = "the daemon logout baseline is damaged; treating it as unset";
  struct Case {
    std::string payload;
    std::optional<std::uint64_t> value;
  };
  // Leading zeros and a plus sign are accepted; spaces, a line end, a minus sign and a lone plus
  // are not. The largest value is 2^64 - 1, and one more counts as damaged instead of wrapping to
  // 0.
  const Case cases[] = {{"00042", 42},      {"+7", 7},       {"0", 0},
                        {"18446744073709551615", 18446744073709551615ull},
                        {"42\n", std::nullopt}, {" 42", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
                        {"", std::nullopt},  {"18446744073709551616", std::nullopt}, {"\xff", std::nullopt}};
  for (const auto& c : cases) {
    StoreFixture fixture;
    put(fixture.folder(), kDaemonLogoutSeqFile, c.payload);
    log::Capture capture;
    EXPECT_EQ(read_daemon_logout_baseline(fixture.folder()), c.value) << c.payload;
    EXPECT_EQ(capture.messages(), c.value ? std::vector<std::string>{} : std::vector<std::string>{damaged}) << c.payload;
  }
  StoreFixture fixture;
  auto manager = fixture.open();
  // Zero is a real baseline and is stored as text, while an empty optional means unset and removes
  // the file. Treating the two alike would lose that difference.
  manager->write_daemon_logout_baseline(0);
  EXPECT_EQ(payload_of(fixture.folder(), kDaemonLogoutSeqFile), "0");
  manager->write_daemon_logout_baseline(std::nullopt);
  EXPECT_FALSE(fs::exists(fixture.folder() / kDaemonLogoutSeqFile));

  // A failed write never leaves the old baseline behind.
  StoreFixture failing;
  put(failing.folder(), kDaemonLogoutSeqFile, "5");
  auto broken = failing.open(std::make_shared<test_support::FaultyFileOps>(Step::replace));
  log::Capture capture;
  broken->write_daemon_logout_baseline(9);
  EXPECT_FALSE(fs::exists(failing.folder() / kDaemonLogoutSeqFile));
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"cannot persist the daemon logout baseline: injected replace failure"});
}

TEST(Markers, CommandLineLogoutNoteOncePerSequenceAndThePinRepairMarker) {
  StoreFixture fixture;
  auto manager = fixture.open();
  log::Capture capture;
  manager->note_cli_logout(3);
  manager->note_cli_logout(3);
  manager->note_cli_logout(4);
  // Three notes but two messages: the repeated 3 is silent, and the new sequence 4 is logged
  // again.
  EXPECT_EQ(capture.messages().size(), 2u);

  test_support::write_file(fixture.folder() / kPinRepairedFile, "not a store file");
  manager->clear_pin_repaired_marker();
  // A marker file the store cannot read is left in place; the one written through put below is
  // removed.
  EXPECT_TRUE(fs::exists(fixture.folder() / kPinRepairedFile));
  put(fixture.folder(), kPinRepairedFile, "");
  manager->clear_pin_repaired_marker();
  EXPECT_FALSE(fs::exists(fixture.folder() / kPinRepairedFile));

  // A marker that cannot be written is logged; the caller keeps its flag.
  auto broken = fixture.open(std::make_shared<test_support::FaultyFileOps>(Step::write_new));
  broken->mark_daemon_logout_owed();
  // The capture has been running since the start of the test and already holds the logout notes,
  // so just the newest message is compared.
  EXPECT_EQ(capture.messages().back(), "cannot persist the daemon logout marker: injected write failure");
  manager->mark_daemon_logout_owed();
  EXPECT_EQ(payload_of(fixture.folder(), kDaemonLogoutOwedFile), "1");
  clear_daemon_logout_marker(fixture.folder());
  EXPECT_FALSE(fs::exists(fixture.folder() / kDaemonLogoutOwedFile));
  clear_daemon_logout_marker(fixture.folder());  // nothing there: still fine
}

}  // namespace
}  // namespace zelk::desktop::session
