// Time from a permit request to the admitted request's answer, with the daemon stand-in (a Node
// executable of about 100 MiB) running from a signed payload and the desktop peer stand-in from a
// signed desktop release. Every permit request re-observes the daemon and the desktop process,
// which hashes their images, so the figure is set side by side with hashing the daemon image once
// (`sha256sum`). Prints the min and median of each and their ratio.
//
//   zelk_permit_bench [--rounds R] [--dir D] [--keep]
//
// Needs a build with the test release settings (ZELK_RELEASE_TEST_SETTINGS=ON).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/daemon_payload.hpp"
#include "bench/bench_support.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/process.hpp"
#include "fixtures/release_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
using Clock = std::chrono::steady_clock;

// A child whose standard output is read line by line.
struct Spawned {
  pid_t pid = -1;
  FILE* out = nullptr;
  std::string line() {
    char buffer[4096];
    if (!std::fgets(buffer, sizeof buffer, out)) return {};
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out) std::fclose(out);
    out = nullptr;
  }
};

Spawned spawn(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  return Spawned{pid, ::fdopen(pipe_fds[0], "r")};
}

using zelk::test::bench::median;

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  fs::path dir = fx::fixture_base() / "permit-bench";
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (arg == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: zelk_permit_bench [--rounds R] [--dir D] [--keep]\n");
      return 2;
    }
  }
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "app");
  ::chmod(dir.c_str(), 0700);
  ::chmod((dir / "home").c_str(), 0700);
  ::chmod((dir / "data").c_str(), 0700);
  ::chmod((dir / "app").c_str(), 0755);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  auto payload = fx::build_daemon_payload(dir / "payload");
  const fs::path zelkd = payload.root / "zelkd";
  const fs::path home = dir / "home";
  fx::run_checked({zelkd.string(), "--runtime-setup", "--lifecycle", "desktop", "--home", home.string(), "--quiet"});
  const fs::path desktop = dir / "app" / "Zelk";
  fx::copy_file(ZELK_DESKTOP_PEER, desktop, 0755);
  auto release = fx::build_desktop_release(dir / "release", fx::release_plan_for(payload.manifest, desktop));

  auto daemon = spawn({zelkd.string(), "--home", home.string(), "--port", "0", "--host", "127.0.0.1"});
  const std::string listening = daemon.line();
  const auto at = listening.find(" generation ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "the daemon did not start: %s\n", listening.c_str());
    return 1;
  }
  const std::string generation = listening.substr(at + 12);

  // One extra round first, to warm the page cache.
  auto peer = spawn({desktop.string(), "--socket", generation, "--release", release.dir.string(), "--gui",
                     desktop.string(), "--home", home.string(), "--rounds", std::to_string(rounds + 1), "--timing"});
  std::vector<double> permit_ms;
  std::vector<double> issue_ms;
  for (std::string line = peer.line(); !line.empty(); line = peer.line()) {
    if (!line.starts_with("round_us ")) continue;
    if (line.find("status 200") == std::string::npos) {
      std::fprintf(stderr, "a round failed: %s\n", line.c_str());
      return 1;
    }
    permit_ms.push_back(std::stod(line.substr(9)) / 1000.0);
    issue_ms.push_back(std::stod(line.substr(line.find("permit_us ") + 10)) / 1000.0);
  }
  peer.stop();
  daemon.stop();
  if (permit_ms.size() != static_cast<std::size_t>(rounds) + 1) {
    std::fprintf(stderr, "only %zu rounds finished\n", permit_ms.size());
    return 1;
  }
  permit_ms.erase(permit_ms.begin());
  issue_ms.erase(issue_ms.begin());

  std::vector<double> hash_ms;
  for (int i = 0; i < rounds + 1; ++i) {
    const auto start = Clock::now();
    fx::run_checked({"sha256sum", zelkd.string()});
    hash_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  hash_ms.erase(hash_ms.begin());

  const auto image = fs::file_size(zelkd);
  std::printf("daemon image: %.1f MiB; %d rounds, warm page cache\n", image / 1048576.0, rounds);
  std::printf("permit request to admitted reply  min %.1f ms  median %.1f ms (window 3000 ms)\n",
              *std::min_element(permit_ms.begin(), permit_ms.end()), median(permit_ms));
  std::printf("  of which the permit's issue      min %.1f ms  median %.1f ms\n",
              *std::min_element(issue_ms.begin(), issue_ms.end()), median(issue_ms));
  std::printf("sha256sum of the daemon image     min %.1f ms  median %.1f ms\n",
              *std::min_element(hash_ms.begin(), hash_ms.end()), median(hash_ms));
  std::printf("ratio permit/sha256sum: median %.2f\n", median(permit_ms) / median(hash_ms));
  if (!keep) fs::remove_all(dir);
  return 0;
}
