// api_request with a 32 MiB daemon reply, to set beside fetching the same bytes from the daemon
// stand-in with curl. Two modes, so that each side runs as its own command:
//
//   zelk_api_bench serve <dir>          lays out a signed payload of the stand-in in <dir> (which
//                                       must not exist; its parent must be private), starts the
//                                       daemon under a supervisor, writes <dir>/url and
//                                       <dir>/auth (a curl header file), prints "ready" and
//                                       serves until its standard input closes
//   zelk_api_bench request <dir> [N]    attaches to that daemon as a second program does and
//                                       runs api_request N times (default 10)
//
// Baseline: for i in $(seq N); do curl -s -o /dev/null -H @<dir>/auth "$(cat <dir>/url)"; done
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <sys/stat.h>

#include "api/client.hpp"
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

int serve(const fs::path& dir) {
  fs::create_directories(dir / "resources" / "runtime");
  fs::create_directory(dir / "xdg");
  ::chmod((dir / "xdg").c_str(), 0700);
  fx::build_daemon_payload(dir / "resources" / "runtime" / std::string(kVersion),
                           fx::daemon_payload_plan(std::string(kVersion)));
  (void)daemon::secure_home(dir / "home");
  zelk::desktop::test_support::write_file(
      dir / "home" / "zelkd-standin-control.json",
      R"({"replies":{"/v1/bench/blob":{"size":)" + std::to_string(kReply) + R"(,"content_type":"application/octet-stream"}}})");
  zelk::webshell::AsyncRuntime runtime(2, 2);
  auto supervisor = supervisor_for(dir, runtime);
  auto status = start(runtime, *supervisor);
  if (status.state != daemon::DaemonState::Running) {
    std::cerr << "daemon did not start: " << status.serialize() << "\n";
    return 1;
  }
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
  for (int i = 0; i < rounds; ++i) {
    api::ApiRequest req;
    req.method = "GET";
    req.path = "/v1/bench/blob";
    auto reply = runtime.block_on(api::api_request(client, *supervisor, req));
    if (!reply || reply->size() < kReply) {
      std::cerr << "request failed: " << (reply ? "short reply" : reply.error()) << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "serve") return serve(argv[2]);
  if (argc >= 3 && std::string_view(argv[1]) == "request") return request(argv[2], argc >= 4 ? std::atoi(argv[3]) : 10);
  std::fprintf(stderr, "usage: zelk_api_bench serve <dir> | request <dir> [N]\n");
  return 2;
}
