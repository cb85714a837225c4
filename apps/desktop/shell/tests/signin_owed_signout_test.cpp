// A sign-in started while the daemon still owes a sign-out: the command, with the hooks the
// program's own set-up installs, makes that sign-out first and only then starts the attempt. The
// daemon is the zelkd stand-in run by the supervisor, the cloud the cloud stand-in; the window
// shell app has no window.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "handover_rig.hpp"
#include "signin_rig.hpp"
#include "support/command_rig.hpp"

namespace zelk::desktop::signin {
namespace {

namespace json = common::json;
using handover::testing::HandoverRig;
using handover::testing::password_session;

// The statuses the sign-in publishes, awaited by their stage.
class Published {
 public:
  void add(const BrowserAuthStatus& status) {
    std::lock_guard lock(mutex_);
    seen_.push_back(status);
    changed_.notify_all();
  }
  // The first published status past "finishing".
  BrowserAuthStatus settled() {
    std::unique_lock lock(mutex_);
    const bool found = changed_.wait_for(lock, std::chrono::seconds(120), [this] { return find() != nullptr; });
    if (!found) throw std::runtime_error("the attempt never left \"finishing\"");
    return *find();
  }

 private:
  const BrowserAuthStatus* find() const {
    for (const auto& s : seen_)
      if (s.status != SigninStage::finishing) return &s;
    return nullptr;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BrowserAuthStatus> seen_;
};

TEST(SigninOwedSignOut, TheDaemonSignOutALastSignOutLeftOwedIsMadeBeforeTheNewAttempt) {
  HandoverRig rig("signin-owed-sign-out");
  // The device as the cloud knows it, so the new attempt's transaction can be made.
  {
    auto& fresh = rig.open();
    auto identity = fresh.device_id();
    ASSERT_TRUE(identity) << identity.error();
    auto install = fresh.load();
    ASSERT_TRUE(install);
    rig.cloud().cloud().register_device((*identity)->keys, (*identity)->device_id, std::string(install->install_id.view()));
  }
  rig.put_session(password_session());
  rig.open();
  rig.step();
  ASSERT_EQ(rig.daemon_session()["signed_in"], true);

  // The user signs out while the daemon refuses its part: the app is signed out, the daemon's
  // sign-out owed.
  rig.daemon().control(R"({"live_session": true, "sign_out_status": 500})");
  auto signed_out = rig.run([](handover::Context ctx) -> boost::asio::awaitable<std::expected<session::AccountStatus, commands::CommandError>> {
    auto lock = co_await ctx.sessions->handover_lock().lock();
    co_return co_await handover::sign_out(ctx);
  }(rig.context()));
  ASSERT_TRUE(signed_out) << signed_out.error().text();
  ASSERT_TRUE(rig.sessions().daemon_logout_owed());
  ASSERT_EQ(rig.daemon_requests("POST", "/v1/licence/sign-out").size(), 1u);

  // The daemon answers again; the user clicks Sign in.
  rig.daemon().control(R"({"live_session": true})");
  Published published;  // outlives the program's states, which call it
  desktop::testing::CommandRig::Options options;
  options.sessions = rig.shared_sessions();
  desktop::testing::CommandRig commands(rig.daemon(), options);
  const webshell::AppHandle& app = commands.app();
  app.manage(std::shared_ptr<handover::SyncVault>(std::make_shared<handover::testing::TestVault>()));
  // The transport's blocking work runs on a pool that ends before the program does: a step still
  // queued there when the test ends then comes back to a program that is still there (on the
  // cloud rig's pool, which ends last, it came back to a program already freed).
  webshell::AsyncRuntime blocking(1, 2);
  auto transport = std::make_shared<signin::testing::FastTransport>(blocking);
  transport->prepare = [] { return std::expected<void, native_transport::PrepareFailure>{}; };
  transport->daemon_session = [] { return native_transport::DaemonSessionIdentity{std::nullopt, std::nullopt, true}; };
  transport->adopt = [] { return std::expected<void, cloud::NativeErrorCode>{}; };
  app.manage(std::shared_ptr<native_transport::NativeTransport>(transport));
  ASSERT_TRUE(register_signin(app));
  ASSERT_TRUE(app.state<Signin>().set_publisher([&published](const BrowserAuthStatus& s) { published.add(s); }));

  common::log::Capture capture;
  auto begun = commands.invoke("browser_auth_begin");
  ASSERT_TRUE(begun.ok) << begun.body;
  EXPECT_EQ(begun.value()["status"], "finishing");
  // The command answers only once the owed sign-out reached the daemon.
  EXPECT_FALSE(rig.sessions().daemon_logout_owed());
  EXPECT_EQ(rig.daemon_requests("POST", "/v1/licence/sign-out").size(), 2u);
  EXPECT_EQ(rig.daemon_session()["signed_in"], false);

  // The attempt passes the install fence and shows the user code.
  const BrowserAuthStatus shown = published.settled();
  EXPECT_EQ(shown.status, SigninStage::awaiting_browser) << shown.serialize() << [&] {
    std::string lines;
    for (const auto& e : capture.entries()) lines += "\n" + e.target + ": " + e.message;
    return lines;
  }();
  EXPECT_TRUE(shown.user_code.has_value());
  EXPECT_EQ(rig.cloud_requests("/v1/auth/native/transactions").size(), 1u);

  auto cancelled = commands.invoke("browser_auth_cancel");
  ASSERT_TRUE(cancelled.ok) << cancelled.body;
  // The cancel goes on in the background until the cloud has taken it; the test waits for that,
  // then stops the program's tasks before the pool they used goes.
  auto cancel_taken = [&] {
    for (const auto& e : capture.entries()) {
      if (e.message.starts_with("step=cancel ") && e.message.ends_with(" result=ok")) return true;
    }
    return false;
  };
  for (int i = 0; i < 3000 && !cancel_taken(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(cancel_taken());
  // The attempt itself ends after the cancel (it holds the attempt lock to its end): on a loaded
  // machine it may still be under way, and a task stopped part-way by the shutdown keeps the
  // program's states it holds alive for good.
  const auto attempt_ended = [&] { return app.state<Signin>().attempt_lock().try_lock().has_value(); };
  for (int i = 0; i < 3000 && !attempt_ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(attempt_ended());
  app.runtime().shutdown();
}

}  // namespace
}  // namespace zelk::desktop::signin
