/*
 * Exercises what a run leaves in the home's local folder, its instance record and its lock file,
 * and who may take them away. The disk tests lay out a private tree through Local, open it, and
 * compare the returned result with what is really on disk, so a refusal that still removed or
 * created something would fail. The lock test depends on its order: the first holder must stay
 * alive while a second descriptor and a forked child are turned away, and must be gone before the
 * last attempt.
 */
#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/home/protected_home.hpp"
#include "support/private_tree.hpp"

using namespace zelk::bridge;
using namespace zelk::bridge::protected_files;
using namespace zelk::test;

namespace {

constexpr std::string_view kGeneration = "5d2c1f0e-9b8a-4c7d-8e6f-5a4b3c2d1e0f";

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Creates just home and home/local, both 0700, which is enough for HomeFolder::Local. Opening the
// cloud or device folder of this home would end in a not-found error.
struct Local {
  PrivateTree tree;
  std::string path;
  Local() {
    make_dir(tree / "home", 0700);
    make_dir(tree / "home" / "local", 0700);
    path = (tree / "home").string();
  }
  std::filesystem::path file(std::string_view name) const { return tree / "home" / "local" / name; }
  ProtectedHome open() const { return std::move(ProtectedHome::open_named(path, HomeFolder::Local).value()); }
};

// The generation is pasted in without escaping, so it must not hold quotes or backslashes. The
// nested value under extra shows that unknown fields are passed over whatever they contain.
std::string instance(std::string_view generation) {
  return R"({"schema":"zelk-runtime-instance/v1","install_id":"x","generation":")" + std::string(generation) +
         R"(","pid":42,"extra":[1,{"a":null}]})";
}

}  // namespace

// False is kept for a well-formed record of another run. A text that is no proper record gives an
// error instead, so a caller can tell "not mine" from "cannot be judged".
TEST(HomeInstance, LooseGenerationCheck) {
  EXPECT_TRUE(instance_generation_matches(bytes(instance(kGeneration)), kGeneration).value());
  EXPECT_FALSE(instance_generation_matches(bytes(instance("other")), kGeneration).value());
  EXPECT_TRUE(instance_generation_matches(bytes(instance(kGeneration) + " \r\n\t"), kGeneration).value());

  // Most rows do hold the wanted generation g and are still refused, so a match never outweighs a
  // fault elsewhere in the text. The duplicate row repeats the same value twice and fails even
  // though both copies would match.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"schema":"zelk-runtime/v1","generation":"g"})", "unexpected runtime-instance schema"},
      {R"({"generation":"g"})", "missing field `schema`"},
      {R"({"schema":"zelk-runtime-instance/v1"})", "missing field `generation`"},
      {R"({})", "missing field `schema`"},
      {R"({"schema":"zelk-runtime-instance/v1","generation":"g","generation":"g"})", "duplicate field `generation`"},
      {R"({"schema":"zelk-runtime-instance/v1","generation":"g"}x)", "trailing characters"},
      {R"({"schema":"zelk-runtime-instance/v1","generation":7})", "invalid type: integer `7`, expected a string"},
      {R"(["zelk-runtime-instance/v1","g"])", "expected a runtime-instance JSON object"},
      {R"({"schema":"zelk-runtime-instance/v1","generation":"g","x":[})", ""},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    auto r = instance_generation_matches(bytes(text), "g");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_NE(r.error().text().find(message), std::string::npos) << r.error().text();
  }
}

TEST(HomeInstance, RemovesOnlyThisRunsRecord) {
  Local home;
  auto local = home.open();
  // With no record on disk the answer is an ordinary false, not a NotFound error.
  EXPECT_FALSE(local.remove_owned_instance(kGeneration).value());

  write_file(home.file("runtime-instance.json"), instance("another-run"), 0600);
  EXPECT_FALSE(local.remove_owned_instance(kGeneration).value());
  EXPECT_TRUE(std::filesystem::exists(home.file("runtime-instance.json")));

  write_file(home.file("runtime-instance.json"), instance(kGeneration), 0600);
  EXPECT_TRUE(local.remove_owned_instance(kGeneration).value());
  EXPECT_FALSE(std::filesystem::exists(home.file("runtime-instance.json")));

  write_file(home.file("runtime-instance.json"), R"({"schema":"zelk-runtime/v1","generation":"g"})", 0600);
  auto wrong = local.remove_owned_instance("g");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(ErrorKind::InvalidData, "unexpected runtime-instance schema"));
  EXPECT_TRUE(std::filesystem::exists(home.file("runtime-instance.json")));

  // A record that is not private is not trusted to decide anything.
  write_file(home.file("runtime-instance.json"), instance(kGeneration), 0644);
  // The generation matches here, so the 0644 mode alone causes the refusal, and the file has to
  // stay.
  auto open = local.remove_owned_instance(kGeneration);
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().is(ErrorKind::PermissionDenied, "unprotected runtime path"));
  EXPECT_TRUE(std::filesystem::exists(home.file("runtime-instance.json")));
}

TEST(HomeLock, CreatesOpensAndChecksTheLockFile) {
  Local home;
  auto local = home.open();
  auto missing = local.open_existing_lock();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  auto created = local.open_lock();
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(mode_of(home.file("runtime.lock")), 0600u);
  // Both opens succeed while created still holds its descriptor, so opening the file does not
  // claim the lock; HeldLock::acquire does that.
  EXPECT_TRUE(local.open_lock());
  EXPECT_TRUE(local.open_existing_lock());

  set_owner(home.file("runtime.lock"), kOtherUid);
  for (bool create : {true, false}) {
    auto r = create ? local.open_lock() : local.open_existing_lock();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::PermissionDenied, "unprotected runtime path"));
  }
  ASSERT_EQ(::unlink(home.file("runtime.lock").c_str()), 0);
  // The link's target does not exist, so a creating open that followed the link would make the
  // file elsewhere beside it. The last check shows that this did not happen.
  ASSERT_EQ(::symlink("elsewhere", home.file("runtime.lock").c_str()), 0);
  auto linked = local.open_lock();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().os_error(), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(home.file("elsewhere")));
}

TEST(HomeLock, ASecondHolderIsRefusedAtOnce) {
  Local home;
  auto local = home.open();
  // Declared outside the block so that the lock, moved out of first, outlives it and is still held
  // during both attempts below.
  std::optional<HeldLock> held;
  {
    auto first = HeldLock::acquire(std::move(local.open_lock().value()));
    ASSERT_TRUE(first) << first.error().debug();
    held.emplace(std::move(*first));
  }

  // Another open file description in this process.
  auto again = HeldLock::acquire(std::move(local.open_existing_lock().value()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::WouldBlock);

  // Another process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the file itself, because a descriptor inherited through fork would share the
    // parent's open file description. It leaves by _exit so that the inherited test objects are
    // not destroyed twice; status 2 means the file did not open, 1 that the lock was not refused
    // as WouldBlock.
    auto fd = local.open_existing_lock();
    if (!fd) ::_exit(2);
    auto other = HeldLock::acquire(std::move(*fd));
    ::_exit(!other && other.error().kind() == ErrorKind::WouldBlock ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Dropping the holder releases the lock.
  held.reset();
  EXPECT_TRUE(HeldLock::acquire(std::move(local.open_existing_lock().value())));
}
