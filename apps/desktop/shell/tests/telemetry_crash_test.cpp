#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry/telemetry.hpp"
#include "telemetry_support.hpp"

extern char** environ;

namespace zelk::desktop::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::CrashStandin;
using testing::ScratchDir;

// The body of the child process: crash reporting on, a daemon failure in the trail, then a worker
// thread that crashes the way ZELK_TEST_CRASH_MODE says.
TEST(TelemetryCrashChild, Run) {
  const char* mode = std::getenv("ZELK_TEST_CRASH_MODE");
  if (!mode) GTEST_SKIP() << "run as a child by the crash tests";
  static Telemetry telemetry(std::nullopt, Telemetry::Options{
                                               .endpoints = {std::getenv("ZELK_TEST_CRASH_DSN"), ""}});
  const std::string data = std::getenv("ZELK_TEST_CRASH_DATA");
  telemetry.configure(true, std::filesystem::path(data));
  daemon_trail().record(DaemonState::Failed, "daemon.exited");
  const std::string what = mode;
  std::thread worker([what, data] {
    ::pthread_setname_np(::pthread_self(), "zelk-worker");
    if (what == "segv") {
      void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
    } else {
      throw std::runtime_error("cannot parse " + data + "/profiles/p1.json");
    }
  });
  worker.join();
  FAIL() << "the worker's crash did not end the process";
}

struct ChildResult {
  int status = 0;
  std::string output;
};

ChildResult run_child(const std::string& mode, const CrashStandin& standin,
                      const std::filesystem::path& data, const std::filesystem::path& log) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    if (!entry.starts_with("GTEST_") && !entry.starts_with("ZELK_TEST_CRASH_")) env_text.emplace_back(entry);
  }
  env_text.push_back("ZELK_TEST_CRASH_MODE=" + mode);
  env_text.push_back("ZELK_TEST_CRASH_DSN=" + standin.dsn());
  env_text.push_back("ZELK_TEST_CRASH_DATA=" + data.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=TelemetryCrashChild.Run";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the child");
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const pid_t done = ::waitpid(pid, &result.status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &result.status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  result.output = testing::read_file(log);
  return result;
}

class TelemetryCrash : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::filesystem::path data_ = dir_.path() / "data";
  CrashStandin standin_;
};

TEST_F(TelemetryCrash, SegmentationFaultInAWorkerThreadIsReportedBeforeTheProcessEnds) {
  const ChildResult child = run_child("segv", standin_, data_, dir_.path() / "child.log");
  EXPECT_FALSE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
  EXPECT_EQ(child.output.find("did not end the process"), std::string::npos) << child.output;

  // The report was flushed by the crashing process itself; nothing waits here but the reading.
  auto got = standin_.envelopes();
  ASSERT_EQ(got.size(), 1u) << child.output;
  const auto& ev = got[0].event;
  EXPECT_EQ(ev["level"], "fatal");
  const auto& ex = ev["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "SIGSEGV");
  EXPECT_EQ(ex["mechanism"]["type"], "signalhandler");
  EXPECT_EQ(ex["mechanism"]["handled"], false);
  EXPECT_EQ(ex["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  EXPECT_FALSE(ex["stacktrace"]["frames"].empty());
  const auto& thread = ev["threads"]["values"][0];
  EXPECT_EQ(thread["name"], "zelk-worker");
  EXPECT_EQ(thread["crashed"], true);
  EXPECT_EQ(ex["thread_id"], thread["id"]);
  EXPECT_EQ(ev["tags"]["daemon_state"], "failed");
  EXPECT_EQ(ev["tags"]["daemon_status_code"], "daemon.exited");
  EXPECT_EQ(ev["breadcrumbs"]["values"].back()["message"], "daemon failed (daemon.exited)");
}

TEST_F(TelemetryCrash, UncaughtExceptionInAWorkerThreadIsReportedScrubbed) {
  const ChildResult child = run_child("throw", standin_, data_, dir_.path() / "child.log");
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.output;
  EXPECT_EQ(WTERMSIG(child.status), SIGABRT) << child.output;

  auto got = standin_.envelopes();
  ASSERT_EQ(got.size(), 1u) << child.output;  // the abort that follows is not reported again
  const auto& ev = got[0].event;
  EXPECT_EQ(ev["level"], "fatal");
  const auto& ex = ev["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "std::runtime_error");
  EXPECT_EQ(ex["value"], "cannot parse <data-dir>/profiles/p1.json");
  EXPECT_EQ(ex["mechanism"]["type"], "terminate");
  EXPECT_EQ(ev["threads"]["values"][0]["name"], "zelk-worker");
  EXPECT_EQ(got[0].payload.find(data_.string()), std::string::npos);
}

}  // namespace
}  // namespace zelk::desktop::telemetry
