// The key-conflict walk over a real device store and daemon device folder: the decision's pause,
// finish and step by table, then the roads a step takes (another device id for this key, the
// daemon's pair, a key replaced earlier, this OS user's own id) and what each leaves on disk.
#include <gtest/gtest.h>

#include "adoption_support.hpp"
#include "device/identity.hpp"
#include "signin/daemon_adoption.hpp"
#include "signin/kx_walk.hpp"

namespace zelk::desktop::signin {
namespace {

using namespace testing;

// Lets a test phrase a conflict through the fingerprint of a key set: the device's own set leads
// to the road of another device id, a daemon's set to the take-over.
std::string fingerprint_of(const device::DeviceKeys& keys) { return session::kx_fingerprint(keys); }

// Returns a copy of the recorded ids, so the list can be compared once with_kx_walk is done. These
// tests read an empty list as "no walk is under way".
std::vector<std::string> tried(session::SessionManager& s) {
  return s.with_kx_walk([](const std::vector<std::string>& t, bool) { return t; });
}
bool kept(session::SessionManager& s) {
  return s.with_kx_walk([](const std::vector<std::string>&, bool k) { return k; });
}

// Every candidate the walk could still move to, listed as tried.
void exhaust_candidates(AdoptionHome& home) {
  // The id in use goes in first and then the ids derived from the hardware hash, so the next
  // decision finds nothing left to step to.
  std::vector<std::string> all{home.own_device_id()};
  for (auto& id : device::candidate_device_ids(home.sessions(), home.current().hw_hash, {})) all.push_back(id);
  home.sessions().record_kx_walk(all, false);
}

// Turns a decision into one short text that a table row can hold. The Stop branch adds the
// problem's own word, as in "end device_not_matched". The last line catches what is neither a Stop
// nor a KxConflict, so a new kind of outcome would read as "signed_in" here until it gets its own
// branch.
std::string describe(const WalkDecision& d) {
  if (std::holds_alternative<WalkRepeat>(d)) return "repeat";
  const FlowOutcome& o = std::get<WalkEnd>(d).outcome;
  if (const auto* s = std::get_if<Stop>(&o)) return "end " + std::string(problem_word(s->problem));
  if (std::holds_alternative<KxConflict>(o)) return "end kx_conflict";
  return "end signed_in";
}

// The rows come in pairs that differ in one input. With walked set and a conflict at create, a
// count of 5 still steps while 6 pauses. The same count of 6 with no candidate left finishes
// instead, so running out outranks the step limit. A first conflict steps even when it is not at
// create; that flag matters once the task has walked.
TEST(KxWalkDecision, PauseFinishOrStepByTable) {
  struct Case {
    const char* name;
    TaskWalk task;
    bool at_create;
    bool exhausted;  // no untried candidate is left
    std::string expect;
    // A pause keeps the list of tried ids for a later attempt; a finish clears it.
    bool walk_state_kept;
  };
  const std::vector<Case> cases = {
      {"first conflict takes a step", {false, 0}, false, false, "repeat", true},
      {"walked, conflict not at create: paused", {true, 1}, false, false, "end kx_conflict", true},
      {"walked, at create: another step", {true, 1}, true, false, "repeat", true},
      {"six steps made: paused", {true, 6}, true, false, "end kx_conflict", true},
      {"five steps made: one more", {true, 5}, true, false, "repeat", true},
      {"paused with nothing left: finished", {true, 6}, true, true, "end device_not_matched", false},
      {"nothing left to step to: finished", {false, 0}, false, true, "end device_not_matched", false},
  };
  for (const auto& c : cases) {
    AdoptionHome home;
    const std::string start = home.own_device_id();
    // Both branches leave a non-empty list, so an empty one after the decision shows that the
    // decision itself cleared it.
    if (c.exhausted) exhaust_candidates(home);
    else home.sessions().record_kx_walk({start}, false);
    // The decision writes to the task it is given. Working on a copy keeps c.task as the starting
    // value for the count checks below.
    TaskWalk task = c.task;
    KxConflict conflict{fingerprint_of(home.current().keys), c.at_create};
    const auto decision = decide_kx_walk(home.sessions(), task, conflict);
    EXPECT_EQ(describe(decision), c.expect) << c.name;
    EXPECT_EQ(!tried(home.sessions()).empty(), c.walk_state_kept) << c.name;
    // A step marks the task as walked and adds one, for example 5 becomes 6. An ending leaves the
    // count as it was.
    if (std::holds_alternative<WalkRepeat>(decision)) {
      EXPECT_TRUE(task.walked) << c.name;
      EXPECT_EQ(task.walk_count, c.task.walk_count + 1) << c.name;
    } else {
      EXPECT_EQ(task.walk_count, c.task.walk_count) << c.name;
    }
    if (c.exhausted) {
      EXPECT_EQ(home.current().device_id, start) << c.name;
    }
  }
}

TEST(KxWalk, SameKeyUnderAnotherIdWalksThereThenComesBack) {
  AdoptionHome home;
  const std::string start = home.own_device_id();
  const std::string fp = fingerprint_of(home.current().keys);
  TaskWalk task;
  // The conflict is marked as at create, since a task that has already walked would otherwise
  // pause at its second conflict.
  KxConflict conflict{fp, true};
  // Each step moves to the next candidate id with the same key pair, until none is left.
  int steps = 0;
  // One task goes through all the decisions, so its count grows with each step, and the loop ends
  // at the step limit if the candidates do not run out first.
  WalkDecision d = decide_kx_walk(home.sessions(), task, conflict);
  while (std::holds_alternative<WalkRepeat>(d)) {
    ++steps;
    EXPECT_NE(home.current().device_id, start);
    EXPECT_TRUE(home.files_match_memory());
    d = decide_kx_walk(home.sessions(), task, conflict);
  }
  EXPECT_GE(steps, 1);
  EXPECT_LE(steps, 6);
  // This ending, and not "kx_conflict", shows that the candidates ran out. The device then returns
  // to the id it started from, with no walk state left behind.
  EXPECT_EQ(describe(d), "end device_not_matched");
  EXPECT_EQ(home.current().device_id, start);
  EXPECT_TRUE(tried(home.sessions()).empty());
  EXPECT_TRUE(home.files_match_memory());
}

TEST(KxWalk, DaemonsKeyIsTakenOverWithABackup) {
  AdoptionHome home;
  home.daemon_keys(2);
  // Both the keys and the text of keys.bin are saved before the decision, because the take-over
  // replaces them.
  const auto old_keys = home.current().keys.copy();
  const std::string old_text = home.files().at("keys.bin");
  TaskWalk task;
  auto d = decide_kx_walk(home.sessions(), task, KxConflict{fingerprint_of(AdoptionHome::keys_of(2)), true});
  ASSERT_EQ(describe(d), "repeat");
  EXPECT_EQ(home.current().keys.kx_public, AdoptionHome::keys_of(2).kx_public);
  // This road changes the key pair and leaves the device id alone, the reverse of a step to
  // another id.
  EXPECT_EQ(home.current().device_id, home.own_device_id());
  // The backup is named after the fingerprint of the replaced keys and holds the former keys.bin
  // unchanged.
  EXPECT_EQ(home.files().at(key_backup_name(fingerprint_of(old_keys))), old_text);
  EXPECT_TRUE(home.files_match_memory());
}

TEST(KxWalk, DaemonStandinsCurrentKeyIsTakenItsReplacedOneIsNot) {
  AdoptionHome home;
  const DaemonDevice old_pair = home.daemon_identity(std::nullopt);
  // The second call, with true, makes the daemon replace its first pair, so old_pair is now a
  // former key.
  const DaemonDevice current = home.daemon_identity(std::nullopt, true);
  // A key the daemon replaced earlier: its own backup shows it, so nothing moves.
  const auto before = home.files();
  TaskWalk task;
  EXPECT_EQ(describe(decide_kx_walk(home.sessions(), task, KxConflict{old_pair.kx_fingerprint, true})),
            "end kx_conflict");
  EXPECT_EQ(home.files(), before);
  // The key it holds now is taken over.
  TaskWalk again;
  EXPECT_EQ(describe(decide_kx_walk(home.sessions(), again, KxConflict{current.kx_fingerprint, true})), "repeat");
  EXPECT_EQ(session::kx_fingerprint(home.current().keys), current.kx_fingerprint);
  // The signing key is compared as well as the key-exchange key, so a half-taken pair would fail
  // here.
  EXPECT_EQ(common::base64_encode(home.current().keys.verifying_key), current.sign_pub);
  EXPECT_TRUE(home.files_match_memory());
}

TEST(KxWalk, RefusedInstallAfterTheTakeOverPutsKeysBinBack) {
  AdoptionHome home;
  home.daemon_keys(2);
  const auto before = home.files();
  home.ops().after_replace_of = "keys.bin";
  // The hook runs once the new keys.bin is in place and closes the identity chain, so the refusal
  // comes when the disk already holds the daemon's key.
  home.ops().after_replace = [&home] {
    home.ops().after_replace = nullptr;
    home.sessions().identity_chain().close();
  };
  TaskWalk task;
  auto d = decide_kx_walk(home.sessions(), task, KxConflict{fingerprint_of(AdoptionHome::keys_of(2)), true});
  EXPECT_EQ(describe(d), "end kx_conflict");
  // Comparing the whole folder also shows that no key backup stays behind after the rollback.
  EXPECT_EQ(home.files(), before);
  EXPECT_EQ(common::base64_encode(home.current().keys.verifying_key), home.own_sign_pub());
  EXPECT_TRUE(home.files_match_memory());
}

TEST(KxWalk, StepsThatChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(AdoptionHome&)> arrange;
    std::optional<std::string> fingerprint;
  };
  // Key set 1 is the one in conflict, while the backup rows give the daemon key set 2, so the
  // daemon's current pair does not match it.
  const std::string other = fingerprint_of(AdoptionHome::keys_of(1));
  const std::vector<Case> cases = {
      {"a key replaced earlier (our backup)",
       [&](AdoptionHome& h) {
         h.daemon_keys(2);
         test_support::write_file(h.folder() / key_backup_name(other), "ZELKSEC1");
       },
       other},
      {"a key replaced earlier (the daemon's backup)",
       [&](AdoptionHome& h) {
         h.daemon_keys(2);
         h.daemon_file("keys.prev-" + other + ".json", "{}");
       },
       other},
      {"no daemon keys.json", [](AdoptionHome&) {}, other},
      {"daemon keys.json unreadable", [](AdoptionHome& h) { h.daemon_file(device::kDaemonKeysFile, "not json"); }, other},
      {"fingerprint of another form", [](AdoptionHome&) {}, std::string(64, 'A')},
      // A fresh install already uses its own per-user id.
      {"no fingerprint, already this user's id", [](AdoptionHome&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    AdoptionHome home;
    c.arrange(home);
    // Taken after arrange, so the files a row sets up belong to the expected state.
    const auto before = home.files();
    TaskWalk task;
    auto d = decide_kx_walk(home.sessions(), task, KxConflict{c.fingerprint, true});
    EXPECT_EQ(describe(d), "end kx_conflict") << c.name;
    EXPECT_EQ(home.files(), before) << c.name;
    EXPECT_EQ(home.current().device_id, home.own_device_id()) << c.name;
    // A step that cannot be taken must not leave a walk recorded either.
    EXPECT_TRUE(tried(home.sessions()).empty()) << c.name;
  }
}

TEST(KxWalk, OwnUserIdIsKeptWhenTheWalkEnds) {
  AdoptionHome home;
  // An older install: the machine-wide id of no OS user.
  auto machine_wide = device::device_id_from_hw_hash(home.current().hw_hash);
  ASSERT_TRUE(machine_wide);
  // Moves the fresh install to the machine-wide id; the pin version of 1 on the next line confirms
  // the older form before the walk starts.
  ASSERT_TRUE(home.sessions().resolve_key_under_other_id(home.current(), *machine_wide));
  ASSERT_EQ(std::get<device::DevicePin>(device::load_pin(home.folder())).v, 1);
  // The cloud holds another OS user's key under that id: this user gets its own, and keeps it.
  TaskWalk task;
  // With no fingerprint in the conflict, the step goes to this user's own id and the pin rises
  // from version 1 to 2.
  ASSERT_EQ(describe(decide_kx_walk(home.sessions(), task, KxConflict{std::nullopt, true})), "repeat");
  EXPECT_TRUE(kept(home.sessions()));
  const std::string own = home.current().device_id;
  EXPECT_NE(own, *machine_wide);
  EXPECT_EQ(std::get<device::DevicePin>(device::load_pin(home.folder())).v, 2);
  // Finishing here reports the conflict itself and stays on the new id, where an ordinary walk
  // goes back to its start. The outcome is wrapped in a WalkEnd so that describe can word it.
  EXPECT_EQ(describe(WalkEnd{finish_kx_walk(home.sessions(), KxConflict{std::nullopt, true})}), "end kx_conflict");
  EXPECT_EQ(home.current().device_id, own);
  EXPECT_TRUE(tried(home.sessions()).empty());
  EXPECT_TRUE(home.files_match_memory());
}

}  // namespace
}  // namespace zelk::desktop::signin
