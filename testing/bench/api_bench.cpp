// The daemon API path of the program set beside curl against the same daemon stand-in.
//
//   zelk_api_bench run <dir> [R]          lays out a signed payload of the stand-in in <dir> (which
//                                         must not exist; its parent must be private), starts the
//                                         daemon as this program's child, then R times (default 15)
//                                         times one api_request of a 32 MiB reply and one curl fetch
//                                         of the same route, alternating, and prints the medians and
//                                         the ratio
//   zelk_api_bench burst <dir> [R] [N]    the same daemon; R times (default 7), alternating, N
//                                         (default 200) small echo requests at once through
//                                         api_request, then the same N sent by one curl in parallel;
//                                         daemon_status is asked every 2 ms meanwhile and its
//                                         slowest answer during the program's bursts is printed
//   zelk_api_bench flood <dir> [N] [M]    N (default 500) api_requests at once of an M MiB reply
//                                         (1, the default, or 32); prints the time, the peak
//                                         resident size of this program and, where the client has
//                                         one, its reply budget's peak
//   zelk_api_bench serve <dir>            the same daemon, serving until standard input closes, with
//                                         <dir>/url and <dir>/auth (a curl header file) written
//   zelk_api_bench request <dir> [N]      attaches to a serving daemon as a second program does and
//                                         runs api_request N times (its steps then check the
//                                         verified runtime connection of a daemon it did not start)
//
// The program's requests run on a run time with the program's own thread counts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>

#include "api/client.hpp"
#include "app/api_request.hpp"
#include "bench/bench_support.hpp"
#include "daemon/paths.hpp"
#include "daemon/runtime_link.hpp"
#include "daemon/supervisor.hpp"
#include "fixtures/daemon_payload.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
using namespace zelk::desktop;

constexpr std::string_view kVersion = "0.3.21";
constexpr std::size_t kReply = 32 * 1024 * 1024;
constexpr std::size_t kFloodReply = 1024 * 1024;
using Clock = std::chrono::steady_clock;

// One side-by-side series: the program's time and curl's, round by round.
struct SideBySide {
  std::vector<double> ours;
  std::vector<double> theirs;
  void add(Clock::time_point t0, Clock::time_point t1, Clock::time_point t2) {
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  void print(const std::string& ours_label, const std::string& curl_label) const {
    const double a = zelk::test::bench::median(ours);
    const double b = zelk::test::bench::median(theirs);
    std::printf("%s: median %.1f ms (min %.1f)\n%s: median %.1f ms (min %.1f)\nratio %.2f\n", ours_label.c_str(), a,
                *std::min_element(ours.begin(), ours.end()), curl_label.c_str(), b,
                *std::min_element(theirs.begin(), theirs.end()), a / b);
  }
};

std::shared_ptr<daemon::Supervisor> supervisor_for(const fs::path& dir, zelk::webshell::AsyncRuntime& runtime) {
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  daemon::SupervisorEnv env;
  env.runtime = &runtime;
  env.resource_folder = [resources = dir / "resources"]() -> std::expected<fs::path, std::string> { return resources; };
  env.version = std::string(kVersion);
  env.crash_reports_setting = []() -> std::optional<bool> { return false; };
  env.report = [](zelk::desktop::telemetry::Event) {};
  env.emit = [](const daemon::DaemonStatus&) {};
  return std::make_shared<daemon::Supervisor>(dir / "home", settings::HomeSource::Setting,
                                              daemon::verified_runtime_connector(), std::move(env));
}

// A start under the operation lock: launches the daemon, or attaches to the one already running.
daemon::DaemonStatus start(zelk::webshell::AsyncRuntime& runtime, daemon::Supervisor& supervisor) {
  return runtime.block_on([&]() -> boost::asio::awaitable<daemon::DaemonStatus> {
    auto permit = co_await supervisor.operation_lock().lock();
    co_return co_await supervisor.start();
  }());
}

// The daemon of `dir` started as this program's child, with the reply route scripted.
std::shared_ptr<daemon::Supervisor> launch(const fs::path& dir, zelk::webshell::AsyncRuntime& runtime) {
  fs::create_directories(dir / "resources" / "runtime");
  fs::create_directory(dir / "xdg");
  ::chmod((dir / "xdg").c_str(), 0700);
  fx::build_daemon_payload(dir / "resources" / "runtime" / std::string(kVersion),
                           fx::daemon_payload_plan(std::string(kVersion)));
  (void)daemon::secure_home(dir / "home");
  zelk::desktop::test_support::write_file(
      dir / "home" / "zelkd-standin-control.json",
      R"({"echo":true,"replies":{"/v1/bench/blob":{"size":)" + std::to_string(kReply) +
          R"(,"content_type":"application/octet-stream"},"/v1/bench/mib":{"size":)" + std::to_string(kFloodReply) +
          R"(,"content_type":"application/octet-stream"}}})");
  auto supervisor = supervisor_for(dir, runtime);
  auto status = start(runtime, *supervisor);
  if (status.state != daemon::DaemonState::Running) {
    std::cerr << "daemon did not start: " << status.serialize() << "\n";
    std::exit(1);
  }
  return supervisor;
}

bool fetch(const api::ApiClient& client, daemon::Supervisor& supervisor, zelk::webshell::AsyncRuntime& runtime) {
  api::ApiRequest req;
  req.method = "GET";
  req.path = "/v1/bench/blob";
  auto reply = runtime.block_on(zelk::desktop::app::api_request(client, supervisor, req));
  if (!reply || reply->text.size() < kReply) {
    std::cerr << "request failed: " << (reply ? "short reply" : reply.error()) << "\n";
    return false;
  }
  return true;
}

int run(const fs::path& dir, int rounds) {
  zelk::webshell::AsyncRuntime runtime;
  auto supervisor = launch(dir, runtime);
  auto connection = supervisor->connection();
  if (!connection) return 1;
  const std::string url = connection->base_url + "/v1/bench/blob";
  zelk::desktop::test_support::write_file(dir / "auth", "Authorization: Bearer " + std::string(connection->token.view()) + "\n");
  ::chmod((dir / "auth").c_str(), 0600);
  const std::string curl = "curl -s -f -o /dev/null -H @" + (dir / "auth").string() + " " + url;
  const api::ApiClient client;
  SideBySide series;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!fetch(client, *supervisor, runtime)) return 1;
    auto t1 = Clock::now();
    if (std::system(curl.c_str()) != 0) return 1;
    series.add(t0, t1, Clock::now());
  }
  series.print("api_request 32 MiB", "curl        32 MiB");
  runtime.block_on(supervisor->stop());
  return 0;
}

// `count` api_requests of `path` at once; the number that answered with at least `least` bytes.
std::size_t at_once(const api::ApiClient& client, daemon::Supervisor& supervisor, zelk::webshell::AsyncRuntime& runtime,
                    std::string_view path, std::size_t count, std::size_t least) {
  std::vector<api::ApiRequest> requests(count);
  std::atomic<std::size_t> left{count};
  std::atomic<std::size_t> answered{0};
  std::promise<void> done;
  for (auto& req : requests) {
    req.method = "GET";
    req.path = std::string(path);
    boost::asio::co_spawn(runtime.io_context(), zelk::desktop::app::api_request(client, supervisor, req),
                          [&](std::exception_ptr error, std::expected<zelk::desktop::app::PageReply, std::string> reply) {
                            if (!error && reply && reply->text.size() >= least) answered.fetch_add(1);
                            else if (!error && !reply) std::fprintf(stderr, "request failed: %s\n", reply.error().c_str());
                            if (left.fetch_sub(1) == 1) done.set_value();
                          });
  }
  done.get_future().wait();
  return answered.load();
}

// The slowest daemon_status answer (the status read and serialised) while `busy` is set.
class StatusProbe {
 public:
  explicit StatusProbe(daemon::Supervisor& supervisor) : supervisor_(supervisor), thread_([this] { loop(); }) {}
  ~StatusProbe() {
    stop_ = true;
    thread_.join();
  }
  void busy(bool on) { busy_ = on; }
  double slowest_ms() const { return slowest_.load(); }

 private:
  void loop() {
    while (!stop_) {
      if (busy_) {
        const auto t0 = Clock::now();
        const auto text = supervisor_.health().serialize();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (text.empty() || ms > slowest_.load()) slowest_.store(ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  daemon::Supervisor& supervisor_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};
  std::atomic<double> slowest_{0};
  std::thread thread_;
};

int burst(const fs::path& dir, int rounds, std::size_t count) {
  zelk::webshell::AsyncRuntime runtime;
  auto supervisor = launch(dir, runtime);
  auto connection = supervisor->connection();
  if (!connection) return 1;
  zelk::desktop::test_support::write_file(dir / "auth", "Authorization: Bearer " + std::string(connection->token.view()) + "\n");
  ::chmod((dir / "auth").c_str(), 0600);
  {
    std::ofstream config(dir / "curl-burst.cfg");
    for (std::size_t i = 0; i < count; ++i)
      config << "url = \"" << connection->base_url << "/v1/bench/echo\"\noutput = \"/dev/null\"\n";
  }
  const std::string curl = "curl -s --no-progress-meter -f -Z --parallel-immediate --parallel-max " + std::to_string(count) + " -H @" +
                           (dir / "auth").string() + " -K " + (dir / "curl-burst.cfg").string();
  const api::ApiClient client;
  StatusProbe probe(*supervisor);
  SideBySide series;
  for (int i = 0; i < rounds; ++i) {
    probe.busy(true);
    auto t0 = Clock::now();
    const auto answered = at_once(client, *supervisor, runtime, "/v1/bench/echo", count, 100);
    auto t1 = Clock::now();
    probe.busy(false);
    if (answered != count) {
      std::fprintf(stderr, "only %zu of %zu requests answered\n", answered, count);
      return 1;
    }
    if (std::system(curl.c_str()) != 0) return 1;
    series.add(t0, t1, Clock::now());
  }
  series.print("api_request x" + std::to_string(count) + " at once", "curl x" + std::to_string(count) + " in parallel");
  std::printf("daemon_status slowest during the bursts: %.2f ms\n", probe.slowest_ms());
  runtime.block_on(supervisor->stop());
  return 0;
}

// The peak resident size of this process, in MiB.
double peak_resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

int flood(const fs::path& dir, std::size_t count, bool large) {
  zelk::webshell::AsyncRuntime runtime;
  auto supervisor = launch(dir, runtime);
  const double before = peak_resident_mib();
  const api::ApiClient client;
  const auto t0 = Clock::now();
  const auto answered = at_once(client, *supervisor, runtime, large ? "/v1/bench/blob" : "/v1/bench/mib", count,
                                large ? kReply : kFloodReply);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%zu of %zu api_requests of %d MiB answered in %.2f s; peak resident size %.0f MiB (%.0f MiB before)\n",
              answered, count, large ? 32 : 1, seconds, peak_resident_mib(), before);
#if __has_include("api/reply_budget.hpp")
  const auto figures = client.budget().shared_figures();
  std::printf("reply budget: peak %.1f MiB of %.0f MiB; %zu requests waited for room\n", figures.peak / 1048576.0,
              figures.capacity / 1048576.0, figures.waited);
#endif
  runtime.block_on(supervisor->stop());
  return answered == count ? 0 : 1;
}

int serve(const fs::path& dir) {
  zelk::webshell::AsyncRuntime runtime;
  auto supervisor = launch(dir, runtime);
  auto connection = supervisor->connection();
  if (!connection) return 1;
  zelk::desktop::test_support::write_file(dir / "url", connection->base_url + "/v1/bench/blob");
  zelk::desktop::test_support::write_file(dir / "auth", "Authorization: Bearer " + std::string(connection->token.view()) + "\n");
  ::chmod((dir / "auth").c_str(), 0600);
  std::cout << "ready" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  runtime.block_on(supervisor->stop());
  return 0;
}

int request(const fs::path& dir, int rounds) {
  zelk::webshell::AsyncRuntime runtime;
  auto supervisor = supervisor_for(dir, runtime);
  auto status = start(runtime, *supervisor);
  if (status.state != daemon::DaemonState::Running) {
    std::cerr << "no daemon to attach to: " << status.serialize() << "\n";
    return 1;
  }
  const api::ApiClient client;
  for (int i = 0; i < rounds; ++i)
    if (!fetch(client, *supervisor, runtime)) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "run") return run(argv[2], argc >= 4 ? std::atoi(argv[3]) : 15);
  if (argc >= 3 && std::string_view(argv[1]) == "burst")
    return burst(argv[2], argc >= 4 ? std::atoi(argv[3]) : 7, argc >= 5 ? std::strtoul(argv[4], nullptr, 10) : 200);
  if (argc >= 3 && std::string_view(argv[1]) == "flood")
    return flood(argv[2], argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 500, argc >= 5 && std::atoi(argv[4]) == 32);
  if (argc >= 3 && std::string_view(argv[1]) == "serve") return serve(argv[2]);
  if (argc >= 3 && std::string_view(argv[1]) == "request") return request(argv[2], argc >= 4 ? std::atoi(argv[3]) : 10);
  std::fprintf(stderr,
               "usage: zelk_api_bench run <dir> [R] | burst <dir> [R] [N] | flood <dir> [N] [1|32] | serve <dir> | request <dir> [N]\n");
  return 2;
}
