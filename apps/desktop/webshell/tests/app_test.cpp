// The shell's loop without windows (no display needed): run events, exit holding, restart,
// states, events and posting to the main thread.
#include "zelk/webshell/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zelk/common/json_write.hpp"
#include "zelk/common/random.hpp"

namespace zelk::webshell {
namespace {

Context headless_context() {
  Context context;
  context.config.product_name = "Test";
  context.config.version = "1.2.3";
  // The dereference is unchecked, so the text must stay a valid semantic version.
  context.package_info.version = *parse_semantic_version("1.2.3");
  return context;
}

Builder builder() {
  auto b = Builder::create();
  // EXPECT, because gtest's fatal ASSERT macros only compile in a function that returns void.
  EXPECT_TRUE(b);
  return std::move(*b);
}

// Names an event for comparison with an expected sequence. A request without a code reads
// "exit-requested none"; whatever is neither Ready nor ExitRequested reads "exit".
std::string kind(const RunEvent& e) {
  if (std::holds_alternative<run_event::Ready>(e)) return "ready";
  if (auto* r = std::get_if<run_event::ExitRequested>(&e)) {
    return "exit-requested " + (r->code ? std::to_string(*r->code) : std::string("none"));
  }
  return "exit";
}

// Exit code 3 is asked for before the loop starts, yet Ready still comes first. The callback holds
// that request and lets the second through, so run returns 0 and not 3.
TEST(Loop, AHeldExitRequestKeepsTheLoopUntilTheNextOne) {
  auto app = builder().build(headless_context());
  ASSERT_TRUE(app);
  std::vector<std::string> seen;
  bool held = false;
  app->handle().exit(3);
  const int code = app->run([&](const AppHandle& handle, RunEvent& event) {
    seen.push_back(kind(event));
    // Only the first request is held; holding the second too would leave run waiting. The thread
    // is joined inside the callback, so exit must queue its request and return: waiting there for
    // the loop would deadlock.
    if (auto* r = std::get_if<run_event::ExitRequested>(&event); r && !held) {
      held = true;
      r->prevent_exit();
      // From another thread, as a task would.
      std::thread([handle] { handle.exit(0); }).join();
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit-requested 3", "exit-requested 0", "exit"}));
}

// A restart travels as an exit request with code 2147483647. prevent_exit is called on it without
// effect: the exit event follows, and the relaunch callback runs last.
TEST(Loop, ARestartCannotBeHeldAndRelaunchesAfterTheExitEvent) {
  std::vector<std::string> order;
  auto app = builder().relaunch_with([&] { order.push_back("relaunch"); }).build(headless_context());
  ASSERT_TRUE(app);
  app->handle().restart();
  app->run([&](const AppHandle&, RunEvent& event) {
    order.push_back(kind(event));
    if (auto* r = std::get_if<run_event::ExitRequested>(&event)) r->prevent_exit();
  });
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "exit-requested 2147483647", "exit", "relaunch"}));
}

// Set-up runs inside run, not build: build succeeds, then run prints the error, returns 1 and
// sends no event, not even Ready.
TEST(Loop, AFailedSetUpEndsTheRunWithoutRunEvents) {
  auto app = builder()
                 .setup([](const AppHandle&) -> std::expected<void, std::string> { return std::unexpected("no"); })
                 .build(headless_context());
  ASSERT_TRUE(app);
  int events = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(app->run([&](const AppHandle&, RunEvent&) { ++events; }), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to setup app: no\n");
  EXPECT_EQ(events, 0);
}

// Both failures surface before there is an App to run. create fails when its random source does,
// and build starts the plugin and passes on its error with the plugin's name in front.
TEST(Builder, FailsWithoutRandomnessAndWhenAPluginCannotStart) {
  auto none = common::ScriptedRandom::failing_after(0);
  EXPECT_FALSE(Builder::create(none));

  struct Broken final : Plugin {
    std::string_view name() const override { return "broken"; }
    std::expected<void, std::string> start(const AppHandle&) override { return std::unexpected("no disk"); }
    bool handle(const AppHandle&, Invocation&, const Responder&) override { return false; }
  };
  auto app = builder().plugin(std::make_shared<Broken>()).build(headless_context());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "plugin broken failed to start: no disk");
}

// States are keyed by C++ type. The builder's Counter is there first, so manage returns false for
// a second one and the value stays 1. A type not yet managed gives null from try_state and can
// still be added.
TEST(States, OnePerTypeAndTheFirstStays) {
  struct Counter {
    int value = 0;
  };
  auto app = builder().manage(std::make_shared<Counter>(Counter{1})).build(headless_context());
  ASSERT_TRUE(app);
  auto handle = app->handle();
  EXPECT_FALSE(handle.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(handle.state<Counter>().value, 1);
  EXPECT_EQ(handle.try_state<std::string>(), nullptr);
  EXPECT_TRUE(handle.manage(std::make_shared<std::string>("x")));
  EXPECT_EQ(*handle.try_state<std::string>(), "x");
}

// last is a plain value written on the emitting thread; joining that thread before reading it
// keeps the access free of a race. The loop never runs here, so listeners are called without it.
TEST(Events, NativeListenersHearEmitsFromAnyThreadUntilUnlistened) {
  auto app = builder().build(headless_context());
  ASSERT_TRUE(app);
  auto handle = app->handle();
  std::atomic<int> heard{0};
  common::json::Value last;
  const auto id = handle.listen("daemon:status", [&](const Event& e) {
    last = e.payload;
    ++heard;
  });
  // Adds 100 so that a delivery to the wrong listener shows in the count.
  handle.listen("other", [&](const Event&) { heard += 100; });
  std::thread([&] { handle.emit("daemon:status", {{"state", "running"}}); }).join();
  EXPECT_EQ(heard.load(), 1);
  EXPECT_EQ(last["state"], "running");
  // A payload the program wrote itself: the value is built for a native listener, and only
  // when one hears the event.
  int built = 0;
  auto build_value = [&] {
    ++built;
    return common::json::Value{{"state", "stopped"}};
  };
  std::thread([&] { handle.emit_written("daemon:status", R"({"state":"stopped"})", build_value); }).join();
  EXPECT_EQ(heard.load(), 2);
  EXPECT_EQ(last["state"], "stopped");
  handle.emit_written("nobody:listens", R"({"state":"stopped"})", build_value);
  EXPECT_EQ(built, 1);
  handle.unlisten(id);
  handle.emit("daemon:status", nullptr);
  handle.emit_written("daemon:status", R"({"state":"stopped"})", build_value);
  EXPECT_EQ(heard.load(), 2);
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(is_valid_event_name("browser-auth:changed"));
  EXPECT_FALSE(is_valid_event_name("bad name"));
  EXPECT_FALSE(is_valid_event_name(""));
}

// A payload serialised by the caller goes to the pages as it is written, so it must be one JSON
// value and nothing more: anything else (it would be script text) is refused and reaches no one.
TEST(Events, SerialisedPayloadsMustBeOneJsonValue) {
  auto app = builder().build(headless_context());
  ASSERT_TRUE(app);
  auto handle = app->handle();
  int heard = 0;
  common::json::Value last;
  handle.listen("daemon:status", [&](const Event& e) {
    last = e.payload;
    ++heard;
  });
  EXPECT_TRUE(handle.emit_json_text("daemon:status", R"({"state":"running","base_url":"http://127.0.0.1:1"})"));
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(last["base_url"], "http://127.0.0.1:1");
  // In order: nothing, a cut-off object, two values in a row, a value followed by script, and
  // single quotes, which JSON does not allow.
  for (std::string_view bad : {"", "{", R"({"a":1} {"b":2})", R"("x"); window.close(); ("")", "{'a':1}"}) {
    EXPECT_FALSE(handle.emit_json_text("daemon:status", bad)) << bad;
  }
  EXPECT_EQ(heard, 1);
  // JSON the page reads although the reader's usual bounds would not: a lone surrogate escape,
  // and a value nested 127 deep (as deep as an event frame may be) inside an envelope.
  EXPECT_TRUE(handle.emit_json_text("daemon:status", R"({"message":"cut \ud83d"})"));
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(common::json::dump_compact(last), R"({"message":"cut \ud83d"})");
  // The object adds one level to the 127 arrays, 128 in all.
  const std::string deep = "{\"frame\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(handle.emit_json_text("daemon:status", deep));
  EXPECT_EQ(heard, 3);
}

// Posted work runs in the order it was posted: -1 was queued before run, then come 0, 1 and 2 from
// the task. The exit is posted last through the same queue, so the three are done before the loop
// ends.
TEST(Posting, WorkFromTasksRunsOnTheMainThreadInOrder) {
  auto app = builder().build(headless_context());
  ASSERT_TRUE(app);
  auto handle = app->handle();
  const auto main = std::this_thread::get_id();
  std::vector<int> order;
  bool all_on_main = true;
  EXPECT_TRUE(handle.run_on_main_thread([&] { order.push_back(-1); })) << "queued until the loop runs";
  app->run([&](const AppHandle& h, RunEvent& event) {
    if (!std::holds_alternative<run_event::Ready>(event)) return;
    // The lambda captures nothing and takes all it needs as parameters. Those are copied into the
    // coroutine frame, while the closure is a temporary that may be gone before the coroutine
    // runs.
    h.runtime().spawn([](AppHandle h, std::vector<int>* order, bool* ok, std::thread::id main) -> boost::asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        // Copies i and the two pointers; the pointers lead to the test's locals, which outlive
        // run.
        h.run_on_main_thread([=] {
          *ok = *ok && std::this_thread::get_id() == main;
          order->push_back(i);
        });
      }
      h.run_on_main_thread([h] { h.exit(0); });
      co_return;
    }(h, &order, &all_on_main, main));
  });
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 2}));
  EXPECT_TRUE(all_on_main);
  EXPECT_FALSE(handle.run_on_main_thread([] {})) << "nothing is taken once the loop has ended";
}

// A value and an exception come back the same way: out of run_blocking at the co_await, then out
// of block_on to the caller. Passing the runtime by reference holds because block_on waits for the
// coroutine to end.
TEST(Runtime, BlockingWorkResumesOnTheTaskThreadsWithItsResult) {
  AsyncRuntime runtime(2, 1);
  auto value = runtime.block_on([](AsyncRuntime& rt) -> boost::asio::awaitable<int> {
    int n = co_await rt.run_blocking([] { return 41; });
    co_return n + 1;
  }(runtime));
  EXPECT_EQ(value, 42);
  EXPECT_THROW(runtime.block_on([](AsyncRuntime& rt) -> boost::asio::awaitable<void> {
                 co_await rt.run_blocking([] { throw std::runtime_error("boom"); });
               }(runtime)),
               std::runtime_error);
}

}  // namespace
}  // namespace zelk::webshell
