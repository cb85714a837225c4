// The vault store: which lock folder is chosen, the checked opening of the lock folder and file
// (refusing what someone else prepared in the predictable fallback folder, tightening what is
// the user's own), the bounded wait for another creator's lock, and the creation rules over a
// scripted backend.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "sync_vault/store.hpp"

namespace zelk::desktop::sync_vault {
namespace {

namespace fs = std::filesystem;
// The messages expected below spell this number out, so the two change together. Giving a path to
// another user takes root's rights, and the tests that do so fail without them.
constexpr uid_t kOther = 65534;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type:
// 0100600 becomes 0600. A path that doesn't exist gives 0, from the zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Answers loads from a script (the last answer repeats) and records stores.
class ScriptedBackend final : public SecretBackend {
 public:
  // Must hold at least one answer before a load, since front() of an empty deque is undefined.
  std::deque<std::function<SecretLoad()>> loads;
  // Success unless a test sets it: a default-made expected<void> holds a value.
  std::expected<void, VaultErrorKind> store_result;
  std::vector<std::string> stored;  // "service|account|label|bytes"

  SecretLoad load(std::string_view, std::string_view) override {
    ++load_calls;
    // Copied before the pop, which destroys the front element. With {absent, found} the loads
    // answer absent, found, found and so on.
    auto next = loads.front();
    if (loads.size() > 1) loads.pop_front();
    return next();
  }
  std::expected<void, VaultErrorKind> store(std::string_view service, std::string_view account, std::string_view label,
                                            std::span<const std::uint8_t> secret) override {
    // Recorded before the result is returned, so a refused store counts as an attempt too.
    stored.push_back(std::string(service) + "|" + std::string(account) + "|" + std::string(label) + "|" +
                     std::string(secret.begin(), secret.end()));
    return store_result;
  }
  int load_calls = 0;
};

// The lambda keeps its own copy of the bytes and builds a new buffer per call, so an answer can
// repeat and `bytes` need not outlive this call.
std::function<SecretLoad()> found(std::string_view bytes) {
  return [b = std::string(bytes)] { return SecretLoad{SecretFound{common::SecretBuffer(common::byte_view(b))}}; };
}
std::function<SecretLoad()> absent() {
  return [] { return SecretLoad{VaultAbsent{}}; };
}
std::function<SecretLoad()> locked() {
  return [] { return SecretLoad{SecretLocked{}}; };
}
std::function<SecretLoad()> failing(VaultErrorKind kind) {
  return [kind] { return SecretLoad{VaultError{kind}}; };
}

const std::string kRecord = "ZELKSVK1" + std::string(32, 'k');
// As well-formed as kRecord but with another key, so a test can tell the caller's record from one
// that someone else stored.
const std::string kOtherRecord = "ZELKSVK1" + std::string(32, 'o');

// What load_or_create answered, in one word (and the bytes of an existing record).
std::string outcome(const VaultCreate& c) {
  if (const auto* e = std::get_if<VaultError>(&c)) return std::string(kind_name(e->kind));
  if (std::holds_alternative<VaultStored>(c)) return "stored";
  const auto& bytes = std::get<VaultExisting>(c).bytes;
  return "existing " + std::string(bytes.begin(), bytes.end());
}

// For uid 1000 the choice is run/1000/zelk or tmp/zelk-1000. The run folder counts when it exists
// and belongs to the user. Missing first, then present, then given away, it takes the answer from
// the fallback to the run folder and back.
TEST(VaultLock, TheRunFolderWhenItIsTheUsersElseTheTemporaryFallback) {
  test_support::ScratchDir base("vault-lock");
  const uid_t me = ::geteuid();
  const std::string id = std::to_string(me);
  EXPECT_EQ(vault_lock_folder(me, base / "run", base / "tmp"), base / "tmp" / ("zelk-" + id));
  fs::create_directories(base / "run" / id);
  EXPECT_EQ(vault_lock_folder(me, base / "run", base / "tmp"), base / "run" / id / "zelk");
  ASSERT_EQ(::chown((base / "run" / id).c_str(), kOther, kOther), 0);
  EXPECT_EQ(vault_lock_folder(me, base / "run", base / "tmp"), base / "tmp" / ("zelk-" + id));
}

TEST(VaultLock, AFreshFolderAndFileAreMadePrivateAndOpenModesOfTheUsersOwnAreTightened) {
  test_support::ScratchDir base("vault-lock");
  // No backend is needed: opening the lock touches just the folder and the file.
  DeviceVaultStore store({base / "zelk-1" / "app.lock", "svc", ::geteuid()}, nullptr);
  auto fd = store.open_lock();
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(mode_of(base / "zelk-1"), 0700u);
  EXPECT_EQ(mode_of(base / "zelk-1" / "app.lock"), 0600u);
  ASSERT_EQ(::chmod((base / "zelk-1").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((base / "zelk-1" / "app.lock").c_str(), 0666), 0);
  // Opens again while the first descriptor is still held. The modes loosened above are repaired
  // here, not refused, because the owner is the user.
  EXPECT_TRUE(store.open_lock());
  EXPECT_EQ(mode_of(base / "zelk-1"), 0700u);
  EXPECT_EQ(mode_of(base / "zelk-1" / "app.lock"), 0600u);
}

TEST(VaultLock, WhatSomeoneElsePreparedIsRefusedWithItsCause) {
  struct Case {
    const char* what;
    // Receives a folder path that doesn't exist yet, inside a new scratch folder. An ASSERT in one
    // of these lambdas leaves the lambda, not the test.
    std::function<void(const fs::path& folder)> prepare;
    std::string why;
  };
  const Case cases[] = {
      {"folder is a link",
       [](const fs::path& f) {
         // The link's target is the user's own folder with mode 0700, so the link itself is the
         // one thing left to refuse.
         fs::create_directories(f.parent_path() / "elsewhere");
         ::chmod((f.parent_path() / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(f.parent_path() / "elsewhere", f);
       },
       "it is a link or not a folder"},
      {"folder is a file",
       [](const fs::path& f) { test_support::write_file(f, ""); },
       "it is a link or not a folder"},
      {"folder of another user, mode 0700",
       [](const fs::path& f) {
         // The mode is already right, so the refusal can come from the owner alone. The next case
         // opens the mode as well and expects the same cause: the owner is reported, and nothing
         // is tightened.
         fs::create_directory(f);
         ::chmod(f.c_str(), 0700);
         ASSERT_EQ(::chown(f.c_str(), kOther, kOther), 0);
       },
       "it belongs to another user (uid 65534)"},
      {"folder of another user, open to all",
       [](const fs::path& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0777);
         ASSERT_EQ(::chown(f.c_str(), kOther, kOther), 0);
       },
       "it belongs to another user (uid 65534)"},
      {"lock file is a link",
       [](const fs::path& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0700);
         // The target doesn't exist. An open that followed the link with O_CREAT would create it,
         // which the check for "target" below would catch.
         fs::create_symlink(f.parent_path() / "target", f / "app.lock");
       },
       "it is a link"},
      {"lock file is a folder",
       [](const fs::path& f) {
         // Here the cause is the system's own error text for opening a folder as a file, error 21,
         // and not a sentence of the store.
         fs::create_directories(f / "app.lock");
         ::chmod(f.c_str(), 0700);
       },
       "Is a directory (os error 21)"},
      {"lock file of another user",
       [](const fs::path& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0700);
         test_support::write_file(f / "app.lock", "");
         ::chmod((f / "app.lock").c_str(), 0600);
         ASSERT_EQ(::chown((f / "app.lock").c_str(), kOther, kOther), 0);
       },
       "it belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir base("vault-lock");
    const fs::path folder = base / "zelk-1";
    c.prepare(folder);
    // Taken after the preparation and compared after the refusal: a folder that is refused must
    // keep its mode, 0777 included.
    const auto mode_before = mode_of(folder);
    DeviceVaultStore store({folder / "app.lock", "svc", ::geteuid()}, nullptr);
    auto fd = store.open_lock();
    ASSERT_FALSE(fd) << c.what;
    // The message is a fixed beginning, then ": " and the cause. The rfind from position 0 on the
    // next line tests that the text starts with that beginning.
    EXPECT_NE(fd.error().find(": " + c.why), std::string::npos) << c.what << ": " << fd.error();
    EXPECT_EQ(fd.error().rfind("refusing the sync vault lock ", 0), 0u) << c.what;
    EXPECT_FALSE(fs::exists(base / "target")) << c.what;  // nothing was created through a link
    EXPECT_EQ(mode_of(folder), mode_before) << c.what;     // nor another user's folder changed
    // The creation that needs the lock is refused as inaccessible, and the backend never asked.
    auto backend = std::make_shared<ScriptedBackend>();
    // An answer that would let a creation go on. If the lock were passed over, load_calls would
    // rise above 0 and show it.
    backend->loads = {absent()};
    DeviceVaultStore creating({folder / "app.lock", "svc", ::geteuid()}, backend);
    EXPECT_EQ(outcome(creating.load_or_create(common::byte_view(kRecord))), "inaccessible") << c.what;
    EXPECT_EQ(backend->load_calls, 0) << c.what;
  }
}

TEST(VaultLock, ACreationGivesUpWhenAnotherHolderKeepsTheLockPastTheBound) {
  test_support::ScratchDir base("vault-lock");
  auto backend = std::make_shared<ScriptedBackend>();
  // Both answers serve the second attempt. The first gives up while waiting for the lock and takes
  // none of them, as the count of 0 confirms.
  backend->loads = {absent(), found(kRecord)};
  // The fourth option bounds the wait. At 200 milliseconds the refusal comes quickly; the other
  // tests leave it at its default.
  DeviceVaultStore store({base / "zelk-1" / "app.lock", "svc", ::geteuid(), std::chrono::milliseconds(200)}, backend);
  // Makes the folder and the file, which the plain open below needs because it passes no O_CREAT.
  // The descriptor returned here is dropped at once.
  ASSERT_TRUE(store.open_lock());
  // Another open file description of the same file: flock sees it as another holder.
  const int holder = ::open((base / "zelk-1" / "app.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_EQ(outcome(store.load_or_create(common::byte_view(kRecord))), "inaccessible");
  EXPECT_EQ(backend->load_calls, 0);
  ::close(holder);  // released: the creation goes ahead
  EXPECT_EQ(outcome(store.load_or_create(common::byte_view(kRecord))), "stored");
}

// A creation loads first, stores if the answer is absent, then loads again and compares. Two
// scripted answers are thus the look before the store and the read back after it.
TEST(VaultStoreCreate, EachBackendAnswerBecomesItsOutcome) {
  struct Case {
    const char* what;
    std::deque<std::function<SecretLoad()>> loads;
    std::expected<void, VaultErrorKind> store_result;
    std::string outcome;
    // Whether a store was attempted, not whether it worked: the refused store has true here.
    bool stores;
  };
  // A record already there is checked for shape before it is handed back: 39 bytes or another
  // magic is corrupt, and nothing is stored over it. After a store, the read back must equal what
  // was written. A well-formed record with another key is corrupt then, and an absent one is
  // inaccessible.
  const std::vector<Case> cases = {
      {"absent, stored, read back", {absent(), found(kRecord)}, {}, "stored", true},
      {"already there", {found(kOtherRecord)}, {}, "existing " + kOtherRecord, false},
      {"already there but 39 bytes", {found(kOtherRecord.substr(0, 39))}, {}, "corrupt", false},
      {"already there with another magic", {found("ZELKSVK2" + std::string(32, 'o'))}, {}, "corrupt", false},
      {"locked", {locked()}, {}, "locked", false},
      {"service unavailable", {failing(VaultErrorKind::unavailable)}, {}, "unavailable", false},
      {"store refused", {absent()}, std::unexpected(VaultErrorKind::locked), "locked", true},
      {"read back another record", {absent(), found(kOtherRecord)}, {}, "corrupt", true},
      {"read back 41 bytes", {absent(), found(kRecord + "x")}, {}, "corrupt", true},
      {"read back locked", {absent(), locked()}, {}, "locked", true},
      {"read back absent", {absent(), absent()}, {}, "inaccessible", true},
      {"read back failed", {absent(), failing(VaultErrorKind::inaccessible)}, {}, "inaccessible", true},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir base("vault-store");
    auto backend = std::make_shared<ScriptedBackend>();
    backend->loads = c.loads;
    backend->store_result = c.store_result;
    DeviceVaultStore store({base / "zelk-1" / "app.lock", "app.id.sync-vault", ::geteuid()}, backend);
    EXPECT_EQ(outcome(store.load_or_create(common::byte_view(kRecord))), c.outcome) << c.what;
    // An ASSERT, because the next check indexes the first entry and must not run on an empty list.
    ASSERT_EQ(backend->stored.size(), c.stores ? 1u : 0u) << c.what;
    if (c.stores) {
      EXPECT_EQ(backend->stored[0], "app.id.sync-vault|device-v1|Zelk device sync vault|" + kRecord) << c.what;
    }
  }
}

TEST(VaultStoreLoad, APlainLoadTakesNoLockAndLockedIsAnError) {
  test_support::ScratchDir base("vault-store");
  auto backend = std::make_shared<ScriptedBackend>();
  // Two folder levels are missing, so a load that tried to open the lock would fail or leave
  // folders behind. The last check confirms that "no-such" was never made.
  DeviceVaultStore store({base / "no-such" / "deeper" / "app.lock", "svc", ::geteuid()}, backend);
  backend->loads = {locked()};
  auto load = store.load();
  ASSERT_TRUE(std::holds_alternative<VaultError>(load));
  // The backend's locked answer is a type of its own; the store turns it into an error with the
  // kind `locked`, so its callers meet one error type.
  EXPECT_EQ(std::get<VaultError>(load).kind, VaultErrorKind::locked);
  backend->loads = {absent()};
  EXPECT_TRUE(std::holds_alternative<VaultAbsent>(store.load()));
  backend->loads = {found("short")};  // judging the record is the vault's business
  EXPECT_TRUE(std::holds_alternative<VaultRecord>(store.load()));
  EXPECT_FALSE(fs::exists(base / "no-such"));
}

}  // namespace
}  // namespace zelk::desktop::sync_vault
