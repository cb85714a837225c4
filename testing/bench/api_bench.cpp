// api_request with a 32 MiB daemon reply, set beside fetching the same bytes from the daemon
// stand-in with curl.
//
//   zelk_api_bench run <dir> [R]        lays out a signed payload of the stand-in in <dir> (which
//                                       must not exist; its parent must be private), starts the
//                                       daemon as this program's child, then R times (default 15)
//                                       times one api_request and one curl fetch of the same
//                                       route, alternating, and prints the medians and the ratio
//   zelk_api_bench serve <dir>          the same daemon, serving until standard input closes, with
//                                       <dir>/url and <dir>/auth (a curl header file) written
//   zelk_api_bench request <dir> [N]    attaches to a serving daemon as a second program does and
//                                       runs api_request N times (every step then re-proves a
//                                       daemon this program did not start)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>
#include <algorithm>
#include <chrono>

#include <sys/stat.h>

#include "api/client.hpp"
#include "bench/bench_support.hpp"
#include "api/proxy.hpp"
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
      R"({"replies":{"/v1/bench/blob":{"size":)" + std::to_string(kReply) + R"(,"content_type":"application/octet-stream"}}})");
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
  auto reply = runtime.block_on(api::api_request(client, supervisor, req));
  if (!reply || reply->size() < kReply) {
    std::cerr << "request failed: " << (reply ? "short reply" : reply.error()) << "\n";
    return false;
  }
  return true;
}

int run(const fs::path& dir, int rounds) {
  zelk::webshell::AsyncRuntime runtime(2, 2);
  auto supervisor = launch(dir, runtime);
  auto connection = supervisor->connection();
  if (!connection) return 1;
  const std::string url = connection->base_url + "/v1/bench/blob";
  zelk::desktop::test_support::write_file(dir / "auth", "Authorization: Bearer " + std::string(connection->token.view()) + "\n");
  ::chmod((dir / "auth").c_str(), 0600);
  const std::string curl = "curl -s -f -o /dev/null -H @" + (dir / "auth").string() + " " + url;
  const api::ApiClient client;
  std::vector<double> ours;
  std::vector<double> theirs;
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!fetch(client, *supervisor, runtime)) return 1;
    auto t1 = Clock::now();
    if (std::system(curl.c_str()) != 0) return 1;
    auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double a = zelk::test::bench::median(ours);
  const double b = zelk::test::bench::median(theirs);
  std::printf("api_request 32 MiB: median %.1f ms (min %.1f)\ncurl        32 MiB: median %.1f ms (min %.1f)\nratio %.2f\n", a,
              *std::min_element(ours.begin(), ours.end()), b, *std::min_element(theirs.begin(), theirs.end()), a / b);
  runtime.block_on(supervisor->stop());
  return 0;
}

int serve(const fs::path& dir) {
  zelk::webshell::AsyncRuntime runtime(2, 2);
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
  zelk::webshell::AsyncRuntime runtime(2, 2);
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
  if (argc >= 3 && std::string_view(argv[1]) == "serve") return serve(argv[2]);
  if (argc >= 3 && std::string_view(argv[1]) == "request") return request(argv[2], argc >= 4 ? std::atoi(argv[3]) : 10);
  std::fprintf(stderr, "usage: zelk_api_bench run <dir> [R] | serve <dir> | request <dir> [N]\n");
  return 2;
}
