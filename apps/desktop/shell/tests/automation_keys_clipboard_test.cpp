// Copy-once through the real GTK clipboard on an Xvfb screen, read and taken by xclip as a second
// X client: the six targets and the password-manager hint, the key text, the clear after 60 s
// only while the copy is still ours (another program copying, a newer copy), a second copy
// refused, and the 900-second window. The command runs against the zelkd stand-in; the window's
// age and the clipboard's lifetime count on a hand-moved clock, and the main thread is this
// test's, spun while the command or xclip waits on it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "app/exit.hpp"
#include "automation_keys/key_commands.hpp"
#include "automation_keys_support.hpp"
#include "support/command_rig.hpp"
#include "support/window_session.hpp"

namespace zelk::desktop::automation_keys {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using daemon::testing::DaemonRig;
using desktop::testing::Answer;
using namespace testing;
using namespace std::chrono_literals;

// A clock moved by the test; a sleep ends once the clock has been moved past its end.
class HandClock final : public common::SleepClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return start_ + offset_;
  }
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) const override {
    const auto until = now() + duration;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (now() < until) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mutex_);
    offset_ += by;
  }
  std::vector<std::chrono::steady_clock::duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration offset_{};
  mutable std::vector<std::chrono::steady_clock::duration> sleeps_;
};

// Work for the default main context, which this test's thread spins.
bool post_to_test_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

struct Ran {
  int status = -1;
  std::string out;
};

// A shell command run beside the main loop, which keeps serving the clipboard meanwhile.
Ran run_spinning(const std::string& command) {
  auto done = std::async(std::launch::async, [command] {
    Ran run;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
    run.status = ::pclose(pipe);
    return run;
  });
  window::testing::spin_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 30s);
  return done.get();
}

Ran xclip_out(std::string_view target) {
  return run_spinning("timeout 10 xclip -o -selection clipboard -t '" + std::string(target) + "'");
}

class AutomationClipboardTest : public ::testing::Test {
 protected:
  HandClock clock;
  DaemonRig zelkd{"automation-clipboard"};
  std::optional<desktop::testing::CommandRig> rig;
  std::shared_ptr<TestAccount> account = std::make_shared<TestAccount>();

  void SetUp() override {
    std::string why;
    if (!window::testing::ensure_gtk_session(&why)) GTEST_FAIL() << "no desktop session for the test: " << why;
    // Nothing of an earlier test stays on the clipboard.
    gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    const auto started = zelkd.start();
    ASSERT_EQ(started.state, daemon::DaemonState::Running) << started.serialize();
    rig.emplace(zelkd);
    rig->app().manage(std::static_pointer_cast<SignedInAccount>(account));
    rig->app().manage(std::make_shared<KeyCommands>(clock, post_to_test_main));
  }

  void TearDown() override {
    // Every clear task still asleep runs out, so none outlives the test.
    pass(CLIPBOARD_LIFETIME + 1s);
  }

  std::string create() {
    const std::string args = R"({"input":{"expected":)" + write_context(context()) +
                             R"(,"name":"CI","lifetime_seconds":3600,"scopes":["status:read"]}})";
    const Answer created = rig->invoke("api_keys_create", args);
    EXPECT_TRUE(created.ok) << created.body;
    return created.value()["record"]["id"].get<std::string>();
  }
  Answer copy(std::string_view id) {
    auto done = std::async(std::launch::async,
                           [&] { return rig->invoke("api_key_copy_once", R"({"id":")" + std::string(id) + R"("})"); });
    window::testing::spin_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 60s);
    return done.get();
  }
  std::string key_of(std::string_view id) const {
    const auto sent = zelkd.requests_to("/provision");
    for (const auto& r : sent) {
      const auto body = json::read_value(r["body"].get<std::string>()).value();
      if (body["create"]["id"] == std::string(id)) return body["create"]["credential"].get<std::string>();
    }
    return {};
  }
  // Moves the clock and lets the clear task and the main thread act on it.
  void pass(std::chrono::seconds by) {
    clock.advance(by);
    window::testing::spin_for(300ms);
  }
  bool clipboard_holds(std::string_view text) {
    const Ran read = xclip_out("UTF8_STRING");
    return read.status == 0 && read.out == text;
  }
  bool clipboard_empty() { return xclip_out("TARGETS").status != 0 || xclip_out("UTF8_STRING").out.empty(); }
};

TEST_F(AutomationClipboardTest, CopiesOnceWithTheSecretHintAndClearsAfterAMinute) {
  const std::string id = create();
  const std::string key = key_of(id);
  ASSERT_TRUE(valid_key_text(key, id));

  const Answer copied = copy(id);
  ASSERT_TRUE(copied.ok) << copied.body;
  EXPECT_EQ(copied.body, R"({"copied":true})");

  const Ran targets = xclip_out("TARGETS");
  ASSERT_EQ(targets.status, 0);
  for (std::string_view target : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT",
                                  "x-kde-passwordManagerHint"})
    EXPECT_NE(targets.out.find(target), std::string::npos) << target << " in " << targets.out;
  for (std::string_view target : {"UTF8_STRING", "text/plain", "text/plain;charset=utf-8", "STRING"})
    EXPECT_EQ(xclip_out(target).out, key) << target;
  EXPECT_EQ(xclip_out("x-kde-passwordManagerHint").out, "secret");

  // Copy-once: the second request finds nothing to copy.
  EXPECT_EQ(copy(id).body, R"({"copied":false})");

  pass(59s);
  EXPECT_TRUE(clipboard_holds(key));
  pass(1s);
  EXPECT_TRUE(window::testing::spin_until([&] { return clipboard_empty(); }, 10s));
  const auto sleeps = clock.sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.back(), std::chrono::steady_clock::duration(60s));
}

// The program's exit event, on an app of its own whose daemon stop has run already: the copy goes
// with the program, not 60 seconds later.
void exit_event() {
  auto builder = webshell::Builder::create();
  ASSERT_TRUE(builder);
  auto gate = std::make_shared<app::ExitGate>();
  gate->stop_started = true;
  auto exiting = builder->manage(gate).build(webshell::Context{});
  ASSERT_TRUE(exiting);
  webshell::RunEvent event = webshell::run_event::Exit{};
  app::on_run_event(exiting->handle(), event);
}

TEST_F(AutomationClipboardTest, TheProgramsExitTakesItsCopyOffTheClipboardButNoOneElses) {
  const std::string first = create();
  const std::string key = key_of(first);
  ASSERT_TRUE(valid_key_text(key, first));
  ASSERT_EQ(copy(first).body, R"({"copied":true})");
  ASSERT_TRUE(window::testing::spin_until([&] { return clipboard_holds(key); }, 10s));
  exit_event();
  EXPECT_TRUE(window::testing::spin_until([&] { return clipboard_empty(); }, 10s));

  // Another program's content at exit is not ours to clear.
  const std::string second = create();
  ASSERT_EQ(copy(second).body, R"({"copied":true})");
  const fs::path text = zelkd.folder() / "other-program.txt";
  { std::ofstream(text) << "from another program"; }
  auto other = window::testing::Child::spawn({"xclip", "-quiet", "-i", "-selection", "clipboard", text.string()});
  ASSERT_TRUE(window::testing::spin_until([&] { return clipboard_holds("from another program"); }, 20s));
  exit_event();
  window::testing::spin_for(300ms);
  EXPECT_TRUE(clipboard_holds("from another program"));
  other.stop();
}

TEST_F(AutomationClipboardTest, AnotherProgramsCopyIsLeftAlone) {
  const std::string id = create();
  ASSERT_EQ(copy(id).body, R"({"copied":true})");
  // xclip takes the clipboard as another program copying would, and keeps serving it.
  const fs::path text = zelkd.folder() / "other-program.txt";
  { std::ofstream(text) << "from another program"; }
  auto other = window::testing::Child::spawn({"xclip", "-quiet", "-i", "-selection", "clipboard", text.string()});
  ASSERT_TRUE(window::testing::spin_until([&] { return clipboard_holds("from another program"); }, 20s));
  pass(61s);
  EXPECT_TRUE(clipboard_holds("from another program"));
  other.stop();
}

TEST_F(AutomationClipboardTest, ANewerCopyReplacesTheFirstAndKeepsItsOwnMinute) {
  const std::string first = create();
  const std::string second = create();
  ASSERT_EQ(copy(first).body, R"({"copied":true})");
  pass(30s);
  ASSERT_EQ(copy(second).body, R"({"copied":true})");
  EXPECT_TRUE(clipboard_holds(key_of(second)));
  pass(30s);  // the first copy's minute is over: it was replaced, so nothing is cleared
  EXPECT_TRUE(clipboard_holds(key_of(second)));
  pass(30s);
  EXPECT_TRUE(window::testing::spin_until([&] { return clipboard_empty(); }, 10s));
}

TEST_F(AutomationClipboardTest, TheCopyWindowAndItsRefusals) {
  EXPECT_EQ(copy("not a key id").body, R"({"copied":false})");
  EXPECT_EQ(copy(kKeyId).body, R"({"copied":false})");

  const std::string late = create();
  pass(901s);
  const std::string in_time = create();
  pass(899s);
  EXPECT_EQ(copy(late).body, R"({"copied":false})");
  EXPECT_EQ(copy(in_time).body, R"({"copied":true})");

  // Revoked at the daemon meanwhile: refused, and still copyable for the rest of its window.
  const std::string revoked = create();
  const Answer revoke = rig->invoke(
      "api_keys_revoke", R"({"id":")" + revoked + R"(","expected":)" + write_context(context()) + "}");
  ASSERT_TRUE(revoke.ok) << revoke.body;
  EXPECT_EQ(copy(revoked).text(), NOT_READY);
  EXPECT_EQ(copy(revoked).text(), NOT_READY);

  // A key whose provisioning failed is in the window but not ready; resumed, it copies.
  zelkd.control(R"({"replies":{"POST /v1/automation/api-keys/provision":{"status":500,"text":"{}"}}})");
  const std::string failed = create();
  EXPECT_EQ(copy(failed).text(), NOT_READY);
  zelkd.control("{}");
  ASSERT_TRUE(rig->invoke("api_keys_resume", R"({"id":")" + failed + R"("})").ok);
  EXPECT_EQ(copy(failed).body, R"({"copied":true})");
}

}  // namespace
}  // namespace zelk::desktop::automation_keys
