// The state-file task after each keeper round, by a table of device stores: which inputs make it
// work at all, when it resumes a stored attempt or finishes an owed hand-over (and in which mode),
// and when it only removes a stale `signin.bin`. The session store and its files are real; the
// owed hand-over pass is counted and the attempt it would start is recorded.
#include <gtest/gtest.h>

#include <fstream>

#include "app/recover_sign_in_state.hpp"
#include "handover/handover.hpp"
#include "signin/legacy_journal.hpp"
#include "signin/migration.hpp"
#include "signin_rig.hpp"

namespace zelk::desktop::signin {
namespace {

using testing::SigninRig;

void write_raw(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A secret store file whose header is intact and whose payload is no sign-in record.
void write_foreign_payload(const std::filesystem::path& path) { write_raw(path, std::string("ZELKSEC1\0{}", 11)); }

struct Row {
  const char* name;
  std::function<void(SigninRig&)> arrange;
  bool works;                       // the owed hand-over pass and the migration ran
  std::optional<bool> started;      // an attempt started: background or main path
  bool signin_file_after;
  SigninStage stage_after;
};

TEST(SigninRecovery, WhatEachRunDoesFollowsFromTheStoreAndTheStage) {
  auto stage = [](SigninStage st) {
    return [st](SigninRig& rig) { rig.signin().with_state([st](SigninState& s) { s.stage = st; }); };
  };
  auto then = [](auto a, auto b) {
    return [a, b](SigninRig& rig) {
      a(rig);
      b(rig);
    };
  };
  auto stored = [](SigninRig& rig) { rig.write_stored_attempt(); };
  auto damaged = [](SigninRig& rig) { write_raw(rig.store_folder() / kSigninFile, "not a secret store file"); };
  auto foreign = [](SigninRig& rig) { write_foreign_payload(rig.store_folder() / kSigninFile); };
  auto journal = [](SigninRig& rig) { write_foreign_payload(rig.store_folder() / kLegacyJournalFile); };
  auto signed_in = [](SigninRig& rig) { rig.cloud().sign_in(rig.sessions()); };
  auto owed = [](SigninRig& rig) {
    rig.cloud().sign_in(rig.sessions());
    ASSERT_FALSE(handover::owe_fresh_handover(rig.sessions()));
  };
  auto running = [](SigninRig& rig) { rig.signin().with_state([](SigninState& s) { s.running = true; }); };

  const std::vector<Row> rows = {
      {"nothing stored", [](SigninRig&) {}, false, std::nullopt, false, SigninStage::idle},
      {"a stored attempt, idle", stored, true, false, true, SigninStage::finishing},
      {"a stored attempt while one runs", then(stored, running), false, std::nullopt, true, SigninStage::idle},
      {"a stored attempt, awaiting the browser", then(stored, stage(SigninStage::awaiting_browser)), true,
       std::nullopt, true, SigninStage::awaiting_browser},
      {"a damaged header alone", damaged, false, std::nullopt, true, SigninStage::idle},
      {"a damaged header beside an older journal", then(damaged, journal), true, std::nullopt, true, SigninStage::idle},
      {"an intact header, no record", foreign, true, std::nullopt, true, SigninStage::idle},
      {"signed in with a stored attempt", then(signed_in, stored), false, std::nullopt, true, SigninStage::idle},
      {"signed in, a stale attempt and a journal", then(then(signed_in, stored), journal), true, std::nullopt, false,
       SigninStage::idle},
      {"a hand-over owed, idle", owed, true, false, false, SigninStage::finishing},
      {"a hand-over owed, signed in", then(owed, stage(SigninStage::signed_in)), true, true, false,
       SigninStage::signed_in},
      {"a hand-over owed, failed", then(owed, stage(SigninStage::failed)), true, true, false, SigninStage::failed},
      {"a hand-over owed, finishing", then(owed, stage(SigninStage::finishing)), true, std::nullopt, false,
       SigninStage::finishing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SigninRig rig;
    row.arrange(rig);
    const std::uint64_t before = rig.signin().with_state([](const SigninState& s) { return s.attempt; });
    int passes = 0;
    std::vector<AttemptArgs> started;
    app::RecoveryEnv env;
    env.signin = rig.context();
    env.retry_owed_handover = [&passes]() -> boost::asio::awaitable<void> {
      ++passes;
      co_return;
    };
    auto s = rig.context().signin;
    auto sessions = rig.context().sessions;
    env.migrate_legacy_journal = [s, sessions]() -> boost::asio::awaitable<void> {
      (void)co_await migrate_legacy_journal(*s, *sessions);
    };
    env.start_attempt = [&started](AttemptArgs args) { started.push_back(args); };
    rig.cloud().run(app::recover_sign_in_state(std::move(env)));

    EXPECT_EQ(passes, row.works ? 1 : 0);
    const SigninState after = rig.signin().with_state([](const SigninState& st) {
      SigninState copy;
      copy.stage = st.stage;
      copy.attempt = st.attempt;
      copy.running = st.running;
      copy.problem = st.problem;
      if (st.attempt_id) copy.attempt_id.emplace(st.attempt_id->view());
      return copy;
    });
    if (row.started) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].attempt, before + 1);
      EXPECT_FALSE(started[0].fresh);
      EXPECT_EQ(started[0].background, *row.started);
      EXPECT_EQ(after.attempt, before + 1);
      EXPECT_TRUE(after.running);
      // The main path shows a new attempt id; the background mode changes nothing shown.
      EXPECT_EQ(after.attempt_id.has_value(), !*row.started);
    } else {
      EXPECT_TRUE(started.empty());
      EXPECT_EQ(after.attempt, before);
    }
    EXPECT_EQ(after.stage, row.stage_after);
    EXPECT_FALSE(after.problem);
    EXPECT_EQ(rig.has_signin_file(), row.signin_file_after);
  }
}

}  // namespace
}  // namespace zelk::desktop::signin
