// The exit path through the real window shell loop (no windows, so no display is needed).
#include "app/exit.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "zelk/common/log.hpp"

namespace zelk::desktop::app {
namespace {

namespace log = common::log;

struct Run {
  int code = -1;
  bool relaunched = false;
  std::vector<std::string> messages;
  std::shared_ptr<ExitGate> gate = std::make_shared<ExitGate>();
};

Run run_with(const std::function<void(const webshell::AppHandle&)>& trigger) {
  Run result;
  log::Capture capture;
  auto builder = webshell::Builder::create();
  EXPECT_TRUE(builder);
  auto app = builder->manage(result.gate).relaunch_with([&] { result.relaunched = true; }).build(webshell::Context{});
  EXPECT_TRUE(app);
  trigger(app->handle());
  result.code = app->run(on_run_event);
  result.messages = capture.messages();
  return result;
}

std::size_t count(const std::vector<std::string>& messages, std::string_view text) {
  return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m == text; });
}

TEST(ExitPath, TheFirstRequestIsHeldAndTheProgramExitsWithZeroAfterTheStop) {
  auto run = run_with([](const webshell::AppHandle& app) { app.exit(3); });
  EXPECT_EQ(run.code, 0);
  EXPECT_FALSE(run.relaunched);
  EXPECT_EQ(run.messages, (std::vector<std::string>{"exit requested; stopping the managed daemon first",
                                                    "daemon stop on exit: NotManaged", "Zelk desktop exiting"}));
  EXPECT_TRUE(run.gate->exit_requested);
  EXPECT_TRUE(run.gate->stop_started);
}

TEST(ExitPath, ASecondRequestGoesThroughWithoutASecondStop) {
  auto run = run_with([](const webshell::AppHandle& app) {
    app.exit(3);
    app.exit(4);
  });
  EXPECT_EQ(count(run.messages, "exit requested; stopping the managed daemon first"), 1u);
  EXPECT_LE(count(run.messages, "daemon stop on exit: NotManaged"), 1u);
  // The stop task of the first request may still be logging on the runtime's thread when the
  // second request ends the loop, so only the exit itself is certain, not the order.
  EXPECT_EQ(count(run.messages, "Zelk desktop exiting"), 1u);
}

TEST(ExitPath, ARestartIsNotHeldAndTheStopRunsAtTheExitEvent) {
  auto run = run_with([](const webshell::AppHandle& app) { app.restart(); });
  EXPECT_TRUE(run.relaunched);
  EXPECT_EQ(run.messages, (std::vector<std::string>{"restart requested; the daemon is stopped in the exit handler",
                                                    "daemon stop on exit: NotManaged", "Zelk desktop exiting"}));
  EXPECT_FALSE(run.gate->exit_requested) << "a restart leaves the gate's first flag alone";
  EXPECT_TRUE(run.gate->stop_started);
}

TEST(ExitPath, ARestartDuringAHeldExitDoesNotStopTwice) {
  auto run = run_with([](const webshell::AppHandle& app) {
    app.exit(0);
    app.restart();
  });
  EXPECT_EQ(count(run.messages, "restart requested; the daemon is stopped in the exit handler"), 1u);
  EXPECT_LE(count(run.messages, "daemon stop on exit: NotManaged"), 1u);
  // The stop task of the first request may still be logging on the runtime's thread when the
  // second request ends the loop, so only the exit itself is certain, not the order.
  EXPECT_EQ(count(run.messages, "Zelk desktop exiting"), 1u);
}

}  // namespace
}  // namespace zelk::desktop::app
