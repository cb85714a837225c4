// Writing the session file: the checked update, saves that fail through the fault-injecting file
// operations, and the stale-file discard, which never deletes the file of a loaded session.
#include <gtest/gtest.h>

#include "session_support.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::session {
namespace {

using namespace testing;
namespace log = common::log;
using Step = test_support::FaultyFileOps::Step;

// Gives the write tests a manager with a session already loaded, and lets them make chosen steps
// of its file operations fail. The constructor writes the session and a matching install record,
// keeps the stored payload as a baseline, and then opens the manager with the faulty operations.
// Tests change the record through the manager, then compare loaded_text with the file's payload to
// see whether memory and disk still agree. The setup writes bypass the faulty operations, and the
// manager is declared after the fixture so that it is destroyed before the folder.
struct Loaded {
  StoreFixture fixture;
  std::shared_ptr<test_support::FaultyFileOps> ops = std::make_shared<test_support::FaultyFileOps>();
  std::shared_ptr<SessionManager> manager;
  std::string on_disk;
  explicit Loaded(const json::Value& session = browser_json()) {
    put_json(fixture.folder(), "session.bin", session);
    put_json(fixture.folder(), kInstallFile, install_json());
    on_disk = *payload_of(fixture.folder(), "session.bin");
    manager = fixture.open(ops);
  }
  std::string loaded_text() const {
    return manager->with_state([](SessionState& s) { return std::string(s.session->serialize().view()); });
  }
};

TEST(SessionWrites, TheCheckedUpdateWritesBeforeItReplaces) {
  Loaded l;
  // Success is the empty optional; a value is the error code.
  EXPECT_EQ(l.manager->update_session([](SessionFile& f) { f.workspace->name = "Renamed"; }), std::nullopt);
  EXPECT_NE(payload_of(l.fixture.folder(), "session.bin")->find("Renamed"), std::string::npos);
  EXPECT_EQ(*payload_of(l.fixture.folder(), "session.bin"), l.loaded_text());

  // Refused by the check: nothing written, nothing changed.
  const std::string before = l.loaded_text();
  // The new value is judged on a copy before any writing, so a refusal does not mark the file out
  // of step, whereas a failed write does.
  EXPECT_EQ(l.manager->update_session([](SessionFile& f) { f.daemon_refresh = common::SecretString("x"); }),
            NativeErrorCode::invalid_proof);
  EXPECT_EQ(l.loaded_text(), before);
  EXPECT_EQ(*payload_of(l.fixture.folder(), "session.bin"), before);
  EXPECT_FALSE(l.manager->file_out_of_step());

  // A write that fails leaves the loaded record and the file as they were and marks them apart.
  for (Step step : {Step::write_new, Step::replace}) {
    // Armed anew in each round, so the update is stopped once while the new file is written and
    // once while it replaces the old one.
    l.ops->fail_at(step);
    EXPECT_EQ(l.manager->update_session([](SessionFile& f) { f.workspace->name = "Again"; }),
              NativeErrorCode::unavailable);
    EXPECT_EQ(l.loaded_text(), before);
    EXPECT_EQ(*payload_of(l.fixture.folder(), "session.bin"), before);
    EXPECT_TRUE(l.manager->file_out_of_step());
  }
  // The loaded session is intact, yet the status is locked because the file is marked out of step.
  EXPECT_EQ(l.manager->status().state, "locked");
}

TEST(SessionWrites, ARecordThatCannotBeReadBackIsNeverCopied) {
  Loaded l;
  // with_state changes the loaded record directly, without the check that update_session makes,
  // which is how a malformed id gets in.
  l.manager->with_state([](SessionState& s) { s.session->native->pair.commit_id = cloud::WireUuid("not-a-uuid"); });
  // The change is empty, so the failure comes from the record already loaded; it is reported as
  // unavailable, not as invalid_proof.
  EXPECT_EQ(l.manager->update_session([](SessionFile&) {}), NativeErrorCode::unavailable);
  EXPECT_EQ(*payload_of(l.fixture.folder(), "session.bin"), l.on_disk);
}

TEST(SessionWrites, AFailedSaveKeepsTheStoredSession) {
  Loaded l(password_json());
  // One arming covers both saves below: each reports the same injected failure.
  l.ops->fail_at(Step::replace);
  // The new address now exists in memory alone, so the file can be compared with the payload from
  // before the change.
  l.manager->with_state([](SessionState& s) { s.session->email = "new@example.com"; });
  auto saved = l.manager->save_session();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "injected replace failure");
  log::Capture capture;
  l.manager->save_session_logged();
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"cannot persist the cloud session: injected replace failure"});
  // Whatever the caller does after the failure, the file of the loaded session stays.
  l.manager->discard_stale_session_file();
  EXPECT_EQ(*payload_of(l.fixture.folder(), "session.bin"), l.on_disk);
  EXPECT_TRUE(l.manager->file_out_of_step());
  EXPECT_TRUE(l.manager->is_loaded());
}

TEST(SessionWrites, DiscardingAStaleFileWithNoSessionLoaded) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> lay_out;
    bool kept;
    bool out_of_step;
  };
  // Of the files present, the password session alone is deleted. A browser session, or anything
  // that cannot be read, is kept and marked out of step.
  const Case cases[] = {
      {"no file", [](const fs::path&) {}, false, false},
      {"password session", [](const fs::path& f) { put_json(f, "session.bin", password_json()); }, false, false},
      {"browser session", [](const fs::path& f) { put_json(f, "session.bin", browser_json()); }, true, true},
      {"unreadable payload", [](const fs::path& f) { put(f, "session.bin", "{"); }, true, true},
      {"not a store file", [](const fs::path& f) { test_support::write_file(f / "session.bin", "x"); }, true, true},
  };
  for (const auto& c : cases) {
    StoreFixture fixture;
    auto manager = fixture.open();  // started with nothing loaded
    c.lay_out(fixture.folder());
    // With nothing loaded, saving means discarding the stale file, and it succeeds even when the
    // file is kept.
    EXPECT_TRUE(manager->save_session()) << c.what;
    EXPECT_EQ(fs::exists(fixture.folder() / "session.bin"), c.kept) << c.what;
    EXPECT_EQ(manager->file_out_of_step(), c.out_of_step) << c.what;
  }
  // The logged save deletes whatever is there.
  StoreFixture fixture;
  auto manager = fixture.open();
  put_json(fixture.folder(), "session.bin", browser_json());
  // The same browser session file survives save_session in the table above, so the two calls are
  // not interchangeable when no session is loaded.
  manager->save_session_logged();
  EXPECT_FALSE(fs::exists(fixture.folder() / "session.bin"));
}

TEST(SessionWrites, WriteCheckedSessionForARecordTheCallerBuilt) {
  // The loaded session is the password one, so the browser record found on disk afterwards can
  // only be the caller's.
  Loaded l(password_json());
  auto record = read_session(browser_json());
  EXPECT_EQ(l.manager->write_checked_session(record), std::nullopt);
  EXPECT_EQ(*payload_of(l.fixture.folder(), "session.bin"), std::string(record.serialize().view()));
  // Emptying the token also parts it from the grant's copy, and the check refuses the record.
  record.refresh = common::SecretString("");
  EXPECT_EQ(l.manager->write_checked_session(record), NativeErrorCode::invalid_proof);
}

}  // namespace
}  // namespace zelk::desktop::session
