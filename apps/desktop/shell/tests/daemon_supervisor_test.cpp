// The supervisor through the real child: the zelkd stand-in launched from a signed payload,
// started, trusted or refused, watched, stopped and killed, with the sequences and texts the
// program logs and publishes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "daemon/paths.hpp"
#include "daemon/runtime_link.hpp"
#include "support/daemon_rig.hpp"
#include "zelk/common/log.hpp"

namespace zelk::desktop::daemon {
namespace {

namespace fs = std::filesystem;
using testing::DaemonRig;
using namespace std::chrono_literals;

constexpr std::string_view kUntrusted =
    "Zelk cannot trust the background service that is running. If someone else on this computer has Zelk open, "
    "they need to close it first. Otherwise close other Zelk windows, then try again.";

bool contains(const std::vector<std::string>& lines, std::string_view text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::optional<common::json::Value> launch_of(const DaemonRig& rig, std::string_view mode) {
  for (const auto& l : rig.launches())
    if (l.value("mode", "") == mode) return l;
  return std::nullopt;
}

std::string token_in(const fs::path& home) { return std::string(read_token(home).value().value().view()); }

// A loopback listener of this process that answers every request with a health body naming
// `pid`, and keeps each request head it was sent.
class Impostor {
 public:
  Impostor(std::uint16_t port, std::function<std::uint32_t()> pid) : pid_(std::move(pid)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~Impostor() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  bool bound() const { return bound_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      const std::string body = R"({"ok":true,"version":"0.3.21","pid":)" + std::to_string(pid_()) + "}";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  std::function<std::uint32_t()> pid_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// A port a rig was given stays held for the test's process, under the name the window tests'
// harness holds too, so no test running beside it is given the same port before its daemon
// binds it.
TEST(DaemonRigPorts, APortGivenStaysHeldForTheProcess) {
  const std::uint16_t first = testing::free_port();
  const std::uint16_t second = testing::free_port();
  EXPECT_NE(first, second);
  for (const std::uint16_t port : {first, second}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "zelk-test-port-" + std::to_string(port);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(fd);
  }
}

TEST(DaemonSupervisor, StartsTheChildAsLaunchedAndStopsItGracefully) {
  DaemonRig rig("sup-start");
  // A live pid file naming another port is tried first; nothing answers there.
  const std::uint16_t other = testing::free_port();
  test::fixtures::write_file(rig.home() / "zelkd.pid",
                             "{\"pid\":" + std::to_string(::getpid()) + ",\"port\":" + std::to_string(other) + "}", 0600);
  rig.control(R"({"shutdown_stopping":2})");
  common::log::Capture capture;

  const DaemonStatus running = rig.start();
  ASSERT_EQ(running.state, DaemonState::Running) << running.serialize();
  EXPECT_TRUE(running.managed);
  EXPECT_EQ(running.base_url, rig.base_url());
  EXPECT_EQ(running.version, "0.3.21");
  const auto statuses = rig.statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front().serialize(), R"({"state":"starting","base_url":"http://127.0.0.1:)" + std::to_string(other) +
                                              R"(","managed":false})");
  EXPECT_EQ(statuses.back(), running);

  // The exact command line and environment, for the set-up run and the daemon.
  const auto setup = launch_of(rig, "setup");
  ASSERT_TRUE(setup);
  EXPECT_EQ((*setup)["argv"], (common::json::Value{"--runtime-setup", "--lifecycle", "desktop", "--home", rig.home().string()}));
  const auto serve = launch_of(rig, "serve");
  ASSERT_TRUE(serve);
  EXPECT_EQ((*serve)["pid"], *running.pid);
  EXPECT_EQ((*serve)["argv"], (common::json::Value{"--home", rig.home().string(), "--port", std::to_string(rig.port()),
                                                    "--host", "127.0.0.1", "--quiet"}));
  const auto& env = (*serve)["env"];
  EXPECT_EQ(env["ZELKD_SIDECAR_RESOURCES"], rig.payload_root().string());
  EXPECT_EQ(env["ZELK_APP_VERSION"], "0.3.21");
  EXPECT_EQ(env["ZELK_SENTRY_DSN_DAEMON"], "https://0123456789abcdef0123456789abcdef@crash.invalid/3");
  EXPECT_EQ(env["ZELK_CRASH_REPORTS"], "0");
  EXPECT_EQ(env["XDG_DATA_HOME"], std::getenv("XDG_DATA_HOME"));
  EXPECT_TRUE(contains(capture.messages(), "starting zelkd via sidecar (home " + rig.home().string() + ", app version 0.3.21)"));

  // The connection carries the daemon's token and stays current while nothing changes.
  auto connection = rig.supervisor().connection();
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(connection->token.view(), token_in(rig.home()));
  EXPECT_EQ(connection->pid, *running.pid);
  EXPECT_TRUE(connection->managed);
  EXPECT_TRUE(rig.supervisor().connection_is_current(*connection));

  const StopOutcome outcome = rig.stop();
  EXPECT_EQ(debug_text(outcome), "Graceful { stopping: 2 }");
  const std::string pid = std::to_string(*running.pid);
  const auto messages = capture.messages();
  for (const std::string& line : std::vector<std::string>{"stopping the supervised zelkd (pid " + pid + ")",
                                 "asking zelkd (pid " + pid + ") to shut down gracefully",
                                 std::string("zelkd accepted the shutdown, stopping 2 profile(s)"),
                                 "zelkd (pid " + pid + ") exited after the graceful shutdown"})
    EXPECT_TRUE(contains(messages, line)) << line;
  EXPECT_EQ(rig.supervisor().health().state, DaemonState::Stopped);
  EXPECT_FALSE(rig.supervisor().connection_is_current(*connection));
  EXPECT_EQ(rig.supervisor().connection().error(), "daemon is not running");
  EXPECT_FALSE(paths::pid_is_running(*running.pid));
  EXPECT_TRUE(rig.reports().empty());
  EXPECT_EQ(debug_text(rig.stop()), "NotManaged");
}

// Someone else holds the port before the child listens and answers with the child's pid: the
// health answer alone would make it "the child". It never counts as running, is never sent the
// token, and the stop kills the child instead of asking the impostor.
// The daemon's crash reporting comes from the build alone: the set-up run never gets the
// variables, nor does the daemon of a build with no daemon endpoint, even where this program's
// environment has them; with one, the build's values replace the inherited ones.
TEST(DaemonSupervisor, TheDaemonsCrashReportVariablesComeFromTheBuildOnly) {
  ::setenv("ZELK_SENTRY_DSN_DAEMON", "https://inherited@crash.invalid/9", 1);
  ::setenv("ZELK_CRASH_REPORTS", "1", 1);
  struct Case {
    std::string endpoint;
    std::optional<std::string> dsn;  // in the launch record; nothing: absent
    std::optional<std::string> enabled;
  };
  int round = 0;
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt, std::nullopt},
           {"  ", std::nullopt, std::nullopt},
           {"https://build@crash.invalid/3", "https://build@crash.invalid/3", "0"},
       }) {
    DaemonRig rig("sup-crash-env-" + std::to_string(round++), {.daemon_crash_endpoint = c.endpoint});
    const DaemonStatus running = rig.start();
    ASSERT_EQ(running.state, DaemonState::Running) << running.serialize();
    for (const char* mode : {"setup", "serve"}) {
      const auto launch = launch_of(rig, mode);
      ASSERT_TRUE(launch) << mode;
      const auto& env = (*launch)["env"];
      auto value = [&env](const char* name) -> std::optional<std::string> {
        if (!env.contains(name)) return std::nullopt;
        return env[name].get<std::string>();
      };
      const bool serve = std::string_view(mode) == "serve";
      EXPECT_EQ(value("ZELK_SENTRY_DSN_DAEMON"), serve ? c.dsn : std::nullopt) << mode << " endpoint \"" << c.endpoint << "\"";
      EXPECT_EQ(value("ZELK_CRASH_REPORTS"), serve ? c.enabled : std::nullopt) << mode << " endpoint \"" << c.endpoint << "\"";
    }
    rig.stop();
  }
  ::unsetenv("ZELK_SENTRY_DSN_DAEMON");
  ::unsetenv("ZELK_CRASH_REPORTS");
}

TEST(DaemonSupervisor, AnImpostorOnTheChildsPortIsRefusedAndNeverGetsTheToken) {
  DaemonRig rig("sup-impostor");
  rig.control(R"({"listen_delay_ms":600000})");
  std::optional<Impostor> impostor;
  std::thread placer([&] {
    // As soon as the child serves (its launch record names its pid), take its port.
    for (int i = 0; i < 1500 && !launch_of(rig, "serve"); ++i) std::this_thread::sleep_for(20ms);
    const auto serve = launch_of(rig, "serve");
    const std::uint32_t pid = serve ? (*serve)["pid"].get<std::uint32_t>() : 0;
    impostor.emplace(rig.port(), [pid] { return pid; });
  });
  const DaemonStatus refused = rig.start();
  placer.join();
  ASSERT_TRUE(impostor && impostor->bound());
  EXPECT_EQ(refused.state, DaemonState::Failed) << refused.serialize();
  EXPECT_EQ(refused.code, "daemon.untrusted");
  EXPECT_EQ(refused.message, std::string(kUntrusted));
  EXPECT_EQ(rig.supervisor().connection().error(), "daemon is not running");

  common::log::Capture capture;
  EXPECT_EQ(debug_text(rig.stop()), "Killed");
  EXPECT_TRUE(contains(capture.messages(),
                       "graceful shutdown request failed (daemon endpoint is not the live supervised child); falling back to a hard kill"));
  for (const auto& head : impostor->heads()) {
    EXPECT_TRUE(head.starts_with("GET /v1/health ")) << head;
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
  }
}

TEST(DaemonSupervisor, ADaemonNotOursAtTheAddressIsNotTrustedAndNothingIsLaunched) {
  DaemonRig rig("sup-foreign");
  Impostor impostor(rig.port(), [] { return static_cast<std::uint32_t>(::getpid()); });
  ASSERT_TRUE(impostor.bound());
  const DaemonStatus status = rig.start();
  EXPECT_EQ(status.state, DaemonState::Failed);
  EXPECT_EQ(status.code, "daemon.untrusted");
  EXPECT_TRUE(rig.launches().empty());
  EXPECT_EQ(debug_text(rig.stop()), "NotManaged");
}

// Health never answers within 20 s: starting and slow, then the follow-up publishes running
// once the child answers. The 20 s pass on the fast clock; the child listens when told to. The
// clock runs ten times fast, not more: the set-up run before the spawn is bounded on the same
// clock, and a busy machine needs more than a couple of real seconds for it.
TEST(DaemonSupervisor, ASlowStartIsFollowedUntilTheChildAnswers) {
  DaemonRig rig("sup-slow");
  rig.control(R"({"listen_delay_ms":600000})");
  rig.clock().set_divisor(10);
  common::log::Capture capture;
  const DaemonStatus slow = rig.start();
  EXPECT_EQ(slow.serialize(), R"({"state":"starting","base_url":")" + rig.base_url() + R"(","managed":false,"slow":true})");
  EXPECT_TRUE(contains(capture.messages(), "zelkd did not answer " + rig.base_url() + "/v1/health within 20s; still starting"));

  rig.control(R"({"listen_delay_ms":0})");
  ASSERT_TRUE(rig.wait_for_status([](const DaemonStatus& s) { return s.state == DaemonState::Running && s.managed; }));
  EXPECT_TRUE(contains(capture.messages(), "daemon status after a slow start: Running"));
  EXPECT_EQ(rig.supervisor().health().state, DaemonState::Running);
  EXPECT_TRUE(rig.supervisor().connection());
}

// How the child ended decides what the user sees and whether a crash report goes out.
TEST(DaemonSupervisor, ExitDiagnosis) {
  DaemonRig rig("sup-exits");
  const std::string refusal =
      "zelkd: prepare refused: Verified native runtime is unavailable. [op=runtimePrepare check=home.repair "
      "class=runtime.home_repair_failed reason=repair_denied]";
  struct Case {
    std::string control;
    std::string final_code;  // "" for stopped
    std::optional<std::string> report;
  };
  const std::vector<Case> cases = {
      {R"({"exit_after_ms":4000,"exit_code":3,"stderr_lines":["boom"]})", "daemon.exited", "zelkd exited with code 3: boom"},
      {R"({"signal_after_ms":4000,"signal":"SIGKILL"})", "daemon.exited", std::nullopt},
      {R"({"exit_after_ms":4000,"exit_code":0})", "", std::nullopt},
      {R"({"exit_after_ms":4000,"exit_code":1,"stderr_lines":[")" + refusal + R"("]})", "runtime.home_repair_denied",
       "zelkd exited with code 1: " + refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    rig.control(c.control);
    rig.clear_statuses();
    const std::size_t reports_before = rig.reports().size();
    common::log::Capture capture;
    (void)rig.start();
    // The monitor's final part logs the status it leaves, in its own form, once the record is gone.
    auto final_logged = [&] {
      for (const auto& m : capture.messages())
        if (m.starts_with("daemon status: ") && (m.ends_with("(None)") || m.ends_with("\"))"))) return true;
      return false;
    };
    for (int i = 0; i < 1500 && !final_logged(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(final_logged()) << ::testing::PrintToString(capture.messages());
    const DaemonStatus last = rig.supervisor().health();
    if (c.final_code.empty()) {
      EXPECT_EQ(last.state, DaemonState::Stopped) << last.serialize();
    } else {
      EXPECT_EQ(last.code, c.final_code) << last.serialize();
    }
    EXPECT_EQ(debug_text(rig.stop()), "NotManaged");
    const auto reports = rig.reports();
    if (c.report) {
      ASSERT_EQ(reports.size(), reports_before + 1);
      const auto& r = reports.back();
      EXPECT_EQ(r.message, c.report);
      EXPECT_EQ(*r.tag("component"), "zelkd");
    } else {
      EXPECT_EQ(reports.size(), reports_before);
    }
    if (!c.final_code.empty() && c.final_code != "daemon.exited") {
      EXPECT_EQ(last.message, "The background service could not start.");
    }
  }
  const auto reports = rig.reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(*reports[0].tag("exit_code"), "3");
  EXPECT_EQ(*reports[1].tag("class"), "runtime.home_repair_failed");
  EXPECT_EQ(*reports[1].tag("reason"), "repair_denied");
  EXPECT_EQ(reports[1].fingerprint, (std::vector<std::string>{"native-refusal", "runtimePrepare", "home.repair"}));
}

// After a requested stop the daemon may end with any code: the status stays stopped, no crash
// report goes out, and the warning says it was asked for.
TEST(DaemonSupervisor, ARequestedStopStaysStoppedWhateverTheExitCode) {
  DaemonRig rig("sup-stop-code");
  rig.control(R"({"shutdown_exit_code":1})");
  const DaemonStatus running = rig.start();
  ASSERT_EQ(running.state, DaemonState::Running) << running.serialize();
  rig.clear_statuses();
  common::log::Capture capture;
  EXPECT_EQ(debug_text(rig.stop()), "Graceful { stopping: 0 }");
  // The monitor's final part comes after the stop has seen the record go.
  std::this_thread::sleep_for(500ms);
  for (const auto& s : rig.statuses()) EXPECT_EQ(s.state, DaemonState::Stopped) << s.serialize();
  EXPECT_EQ(rig.supervisor().health().state, DaemonState::Stopped);
  EXPECT_TRUE(rig.reports().empty());
  EXPECT_TRUE(contains(capture.messages(), "zelkd (pid " + std::to_string(*running.pid) +
                                               ") ended with code 1 (0x00000001) by an external or requested termination; "
                                               "not reported as a crash"));
}

// A child that accepts the shutdown but stays is killed when the 25 s are up (on the fast clock).
TEST(DaemonSupervisor, AChildThatStaysAfterTheShutdownIsKilled) {
  DaemonRig rig("sup-stays");
  rig.control(R"({"shutdown_exit_code":null})");
  const DaemonStatus running = rig.start();
  ASSERT_EQ(running.state, DaemonState::Running) << running.serialize();
  rig.clock().set_divisor(100);
  common::log::Capture capture;
  EXPECT_EQ(debug_text(rig.stop()), "Killed");
  const std::string pid = std::to_string(*running.pid);
  EXPECT_TRUE(contains(capture.messages(), "zelkd (pid " + pid + ") still running 25s after the shutdown request; hard kill"));
  EXPECT_TRUE(contains(capture.messages(), "hard-killed managed zelkd (pid " + pid + ")"));
  EXPECT_FALSE(paths::pid_is_running(*running.pid));
  EXPECT_FALSE(fs::exists(rig.home() / "zelkd.pid"));
  EXPECT_EQ(rig.supervisor().health().state, DaemonState::Stopped);
}

// A stop waiting for a child that accepted the shutdown, overtaken by a hard kill (a second exit
// request): the child went because it was killed, so the stop says so and never that it shut
// down gracefully.
TEST(DaemonSupervisor, AStopOvertakenByAKillIsNotAGracefulShutdown) {
  DaemonRig rig("sup-overtaken");
  rig.control(R"({"shutdown_exit_code":null})");
  const DaemonStatus running = rig.start();
  ASSERT_EQ(running.state, DaemonState::Running) << running.serialize();
  const std::string pid = std::to_string(*running.pid);
  common::log::Capture capture;
  std::promise<StopOutcome> outcome;
  auto stopped = outcome.get_future();
  std::thread stopping([&] { outcome.set_value(rig.stop()); });
  for (int i = 0; i < 3000 && !contains(capture.messages(), "zelkd accepted the shutdown, stopping 0 profile(s)"); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(contains(capture.messages(), "zelkd accepted the shutdown, stopping 0 profile(s)"));
  rig.supervisor().kill_child_now();
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  stopping.join();
  EXPECT_EQ(debug_text(stopped.get()), "Killed");
  EXPECT_TRUE(contains(capture.messages(), "hard-killed managed zelkd (pid " + pid + ")"));
  EXPECT_FALSE(contains(capture.messages(), "zelkd (pid " + pid + ") exited after the graceful shutdown"));
  EXPECT_FALSE(paths::pid_is_running(*running.pid));
}

// The set-up run's exit codes, and a run that never ends (180 s on the fast clock).
TEST(DaemonSupervisor, RuntimeSetupRunOutcomes) {
  DaemonRig rig("sup-setup");
  struct Case {
    std::string control;
    DaemonState state;
    std::string code;
    std::optional<std::string> log;
  };
  const std::vector<Case> cases = {
      {R"({"setup_exit_code":6})", DaemonState::Failed, "runtime.home_registered_elsewhere",
       "runtime.home_registered_elsewhere: runtime setup refused (exit code 6)"},
      {R"({"setup_exit_code":7})", DaemonState::Failed, "runtime.home_repair_denied",
       "runtime.home_repair_denied: runtime setup refused (exit code 7)"},
      {R"({"setup_exit_code":8})", DaemonState::Failed, "runtime.home_repair_failed", std::nullopt},
      {R"({"setup_exit_code":1})", DaemonState::Stopped, "daemon.start_failed", "zelkd could not be started: runtime setup refused"},
      {R"({"setup_delay_ms":600000})", DaemonState::Stopped, "daemon.start_failed", "zelkd could not be started: runtime setup timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    rig.control(c.control);
    rig.clock().set_divisor(c.control.find("delay") != std::string::npos ? 1000 : 1);
    common::log::Capture capture;
    const DaemonStatus status = rig.start();
    EXPECT_EQ(status.state, c.state) << status.serialize();
    EXPECT_EQ(status.code, c.code);
    if (c.state == DaemonState::Failed) {
      EXPECT_EQ(status.message, "Zelk's runtime did not pass its startup security checks; the runtime diagnostics report says which one");
    }
    if (c.log) { EXPECT_TRUE(contains(capture.messages(), *c.log)); }
    EXPECT_FALSE(launch_of(rig, "serve"));
  }
}

TEST(DaemonSupervisor, ADataFolderThatIsNotUtf8IsRefusedBeforeTheLaunch) {
  test::fixtures::FixtureDir outer("sup-bytes");
  DaemonRig rig("sup-bytes-rig", {.home = outer / "zelk-\xff"});
  common::log::Capture capture;
  const DaemonStatus status = rig.start();
  EXPECT_EQ(status.state, DaemonState::Stopped);
  EXPECT_EQ(status.code, "daemon.start_failed");
  EXPECT_EQ(status.message, "The background service could not start.");
  EXPECT_TRUE(contains(capture.messages(), "zelkd could not be started: the data folder " + (outer / "zelk-\xEF\xBF\xBD").string() +
                                               " is not valid UTF-8 and cannot be handed to zelkd"));
  EXPECT_TRUE(rig.launches().empty());
}

TEST(DaemonSupervisor, ARefusedPayloadFailsWithItsRuntimeCode) {
  DaemonRig rig("sup-tampered");
  test::fixtures::write_file(rig.payload_root() / "zelkd", "#!/bin/false\nnot the signed daemon\n", 0755);
  const DaemonStatus status = rig.start();
  EXPECT_EQ(status.state, DaemonState::Failed);
  ASSERT_TRUE(status.code);
  EXPECT_TRUE(status.code->starts_with("runtime.")) << *status.code;
  ASSERT_EQ(rig.reports().size(), 1u);
  EXPECT_EQ(rig.reports()[0].message, "runtime check failed: " + *status.code);
}

}  // namespace
}  // namespace zelk::desktop::daemon

namespace zelk::desktop::daemon {
namespace {

boost::asio::awaitable<void> watch_with(std::shared_ptr<Supervisor> supervisor, std::shared_ptr<std::atomic<int>> follow_ups) {
  std::function<boost::asio::awaitable<void>(DaemonStatus)> follow_up = [follow_ups](DaemonStatus) -> boost::asio::awaitable<void> {
    ++*follow_ups;
    co_return;
  };
  co_await supervisor->watch(std::move(follow_up));
}

// After the child has failed and no runtime records name a daemon, the watch loop retries with
// back-off and publishes nothing; it never launches a daemon itself.
TEST(DaemonWatch, BacksOffWithoutPublishingWhileNothingIsFound) {
  DaemonRig rig("watch-backoff");
  DaemonStatus exited{DaemonState::Failed};
  exited.code = "daemon.exited";
  exited.message = "The background service stopped unexpectedly.";
  rig.supervisor().record_status(exited);
  rig.clock().set_divisor(1000);
  auto follow_ups = std::make_shared<std::atomic<int>>(0);
  rig.runtime().spawn(watch_with(rig.shared(), follow_ups));
  using std::chrono::seconds;
  const std::vector<std::chrono::steady_clock::duration> expected = {seconds(2), seconds(1),  seconds(2),  seconds(4), seconds(8),
                                                                     seconds(16), seconds(30), seconds(30), seconds(30)};
  for (int i = 0; i < 1500 && rig.clock().sleeps().size() < expected.size(); ++i) std::this_thread::sleep_for(10ms);
  auto sleeps = rig.clock().sleeps();
  ASSERT_GE(sleeps.size(), expected.size());
  sleeps.resize(expected.size());
  EXPECT_EQ(sleeps, expected);
  EXPECT_TRUE(rig.statuses().empty());
  EXPECT_EQ(*follow_ups, 0);
  EXPECT_TRUE(rig.launches().empty());
}

// Whether anything accepts connections on the loopback port.
bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// The child is proven to own its listener when it answers and again on every turn of the watch
// loop, both off the state lock; the trust check that every step of every request runs reads
// the stored answer and no /proc table. A child that stops listening while it keeps running is
// no longer trusted after the next turn, so nothing else taking its port could be sent the token.
TEST(DaemonWatch, AChildThatGivesUpItsListenerStopsBeingTrustedAtTheNextTurn) {
  DaemonRig rig("watch-unlisten");
  rig.control(R"({"unlisten_signal":"SIGUSR2"})");
  const DaemonStatus running = rig.start();
  ASSERT_EQ(running.state, DaemonState::Running) << running.serialize();
  auto connection = rig.supervisor().connection();
  ASSERT_TRUE(connection) << connection.error();

  ASSERT_EQ(::kill(static_cast<pid_t>(*running.pid), SIGUSR2), 0);
  for (int i = 0; i < 1500 && listening(rig.port()); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(listening(rig.port()));
  // Until the next proof the stored answer stands: a request's steps never scan the tables.
  EXPECT_TRUE(rig.supervisor().connection_is_current(*connection));

  auto follow_ups = std::make_shared<std::atomic<int>>(0);
  rig.runtime().spawn(watch_with(rig.shared(), follow_ups));
  for (int i = 0; i < 1500 && rig.supervisor().connection(); ++i) std::this_thread::sleep_for(20ms);
  auto refused = rig.supervisor().connection();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUntrusted);
  EXPECT_FALSE(rig.supervisor().connection_is_current(*connection));
  EXPECT_TRUE(paths::pid_is_running(*running.pid));
  EXPECT_EQ(debug_text(rig.stop()), "Killed");
}

}  // namespace
}  // namespace zelk::desktop::daemon

namespace zelk::desktop::daemon {
namespace {

// The program restarts while its daemon keeps running: the new run attaches to that daemon
// through the home's runtime records, never launches a second one, and leaves it running at
// its stop.
TEST(DaemonReattach, ANewRunAttachesToTheDaemonOfTheSameHome) {
  DaemonRig rig("reattach-restart", {.connector = verified_runtime_connector()});
  const DaemonStatus first = rig.start();
  ASSERT_EQ(first.state, DaemonState::Running) << first.serialize();
  ASSERT_TRUE(first.managed);

  auto again = rig.restarted_program();
  const DaemonStatus attached = rig.start(again);
  ASSERT_EQ(attached.state, DaemonState::Running) << attached.serialize();
  EXPECT_FALSE(attached.managed);
  EXPECT_EQ(attached.pid, first.pid);
  EXPECT_EQ(attached.base_url, first.base_url);
  EXPECT_EQ(attached.version, "0.3.21");
  EXPECT_EQ(rig.other_statuses(), std::vector<DaemonStatus>{attached});
  std::size_t serving = 0;
  for (const auto& l : rig.launches()) serving += l.value("mode", "") == "serve";
  EXPECT_EQ(serving, 1u);

  auto connection = again->connection();
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_FALSE(connection->managed);
  EXPECT_EQ(connection->token.view(), token_in(rig.home()));

  EXPECT_EQ(debug_text(rig.stop(again)), "NotManaged");
  EXPECT_TRUE(paths::pid_is_running(*first.pid));

  // Once that daemon has ended, the attached run's connection is no longer current at once,
  // before any watch turn proves the runtime again: the trust check sees the process gone.
  EXPECT_TRUE(again->connection_is_current(*connection));
  EXPECT_NE(debug_text(rig.stop()), "NotManaged");
  EXPECT_FALSE(paths::pid_is_running(*first.pid));
  EXPECT_EQ(again->health().state, DaemonState::Running);
  EXPECT_FALSE(again->connection_is_current(*connection));
  EXPECT_EQ(again->connection().error(), "The connection to the background service changed. Try again.");
}

// The watch loop of a run that did not start the daemon: it re-attaches when a daemon appears
// for its folder, notices when that daemon goes (starting with the old address, then stopped),
// and attaches to the next instance with a new credential epoch. Real time: the loop's own
// periods are short.
TEST(DaemonReattach, TheWatchLoopFollowsTheHomesDaemon) {
  DaemonRig rig("reattach-watch", {.connector = verified_runtime_connector()});
  auto watcher = rig.restarted_program();
  DaemonStatus stopped{DaemonState::Stopped};
  watcher->record_status(stopped);
  auto follow_ups = std::make_shared<std::atomic<int>>(0);
  common::log::Capture capture;
  rig.runtime().spawn(watch_with(watcher, follow_ups));

  const DaemonStatus first = rig.start();
  ASSERT_EQ(first.state, DaemonState::Running) << first.serialize();
  auto attached_to = [&](std::uint32_t pid) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& s : rig.other_statuses())
        if (s.state == DaemonState::Running && !s.managed && s.pid == pid) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(attached_to(*first.pid));
  EXPECT_TRUE(contains(capture.messages(), "reattached to the background service"));
  for (int i = 0; i < 200 && *follow_ups < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*follow_ups, 1);
  const auto before = watcher->connection();
  ASSERT_TRUE(before) << before.error();

  EXPECT_NE(debug_text(rig.stop()), "NotManaged");
  const DaemonStatus second = rig.start();
  ASSERT_EQ(second.state, DaemonState::Running) << second.serialize();
  ASSERT_TRUE(attached_to(*second.pid));
  const auto statuses = rig.other_statuses();
  DaemonStatus starting;
  starting.base_url = first.base_url;
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), starting), statuses.end());
  const auto after = watcher->connection();
  ASSERT_TRUE(after) << after.error();
  EXPECT_GT(after->epoch, before->epoch);
  EXPECT_FALSE(watcher->connection_is_current(*before));
  for (int i = 0; i < 200 && *follow_ups < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*follow_ups, 2);
}

}  // namespace
}  // namespace zelk::desktop::daemon

namespace zelk::desktop::daemon {
namespace {

// A shutdown that is not accepted ends in the hard kill; the 5 s bound is real time.
TEST(DaemonStop, AShutdownNotAcceptedEndsInTheHardKill) {
  DaemonRig rig("stop-refused");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"none", "no answer within 5s"},
      {"wrong_status", "unexpected status 201 from /v1/daemon/shutdown"},
  };
  for (const auto& [fault, reason] : cases) {
    SCOPED_TRACE(fault);
    rig.control(R"({"shutdown_exit_code":null,"reply_fault_route":"POST /v1/daemon/shutdown","reply_fault":")" + fault + "\"}");
    const DaemonStatus running = rig.start();
    ASSERT_EQ(running.state, DaemonState::Running) << running.serialize();
    common::log::Capture capture;
    EXPECT_EQ(debug_text(rig.stop()), "Killed");
    EXPECT_TRUE(contains(capture.messages(), "graceful shutdown request failed (" + reason + "); falling back to a hard kill"))
        << ::testing::PrintToString(capture.messages());
    EXPECT_FALSE(paths::pid_is_running(*running.pid));
  }
}

// A data folder registered to another home is a start failure that names the folder.
TEST(DaemonSupervisor, AFolderRegisteredElsewhereIsAStartFailure) {
  DaemonRig rig("sup-registered");
  fs::create_directories(rig.home() / "local");
  ::chmod((rig.home() / "local").c_str(), 0700);
  const std::string record = std::string(R"({"schema":"zelk-runtime/v1","install_id":"0a1b2c3d-0000-4000-8000-000000000000",)") +
                             R"("app_version":"0.3.21","target":"linux-x64","manifest_path":"/x/runtime-manifest.json",)" +
                             R"("manifest_sha256":")" + std::string(64, 'a') + R"(","home":"/somewhere/else",)" +
                             R"("protocol":"zelk-runtime/v1","auth_protocol":"zelk-native-auth/v1","lifecycle":"desktop"})";
  test::fixtures::write_file(rig.home() / "local" / "runtime.json", record, 0600);
  common::log::Capture capture;
  const DaemonStatus status = rig.start();
  EXPECT_EQ(status.state, DaemonState::Stopped);
  EXPECT_EQ(status.code, "daemon.start_failed");
  EXPECT_TRUE(contains(capture.messages(), "zelkd could not be started: the data folder " + rig.home().string() +
                                               " is registered to another Zelk runtime (runtime unavailable)"));
  EXPECT_TRUE(rig.launches().empty());
}

}  // namespace
}  // namespace zelk::desktop::daemon

namespace zelk::desktop::daemon {
namespace {

// Without its token the daemon cannot be reached: the connection says which file is missing,
// and the stop cannot ask for a shutdown, so it kills the child.
TEST(DaemonSupervisor, AMissingTokenRefusesTheConnectionAndTheGracefulStop) {
  DaemonRig rig("sup-token");
  const DaemonStatus running = rig.start();
  ASSERT_EQ(running.state, DaemonState::Running) << running.serialize();
  fs::remove(rig.home() / "zelkd.token");
  EXPECT_EQ(rig.supervisor().connection().error(), "token file " + (rig.home() / "zelkd.token").string() + " is missing or empty");
  common::log::Capture capture;
  EXPECT_EQ(debug_text(rig.stop()), "Killed");
  EXPECT_TRUE(contains(capture.messages(),
                       "graceful shutdown request failed (daemon token missing during shutdown); falling back to a hard kill"));
  EXPECT_FALSE(paths::pid_is_running(*running.pid));
}

}  // namespace
}  // namespace zelk::desktop::daemon
