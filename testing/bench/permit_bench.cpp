// Time from a permit request to the admitted request's answer, with the daemon stand-in (a Node
// executable of about 100 MiB) running from a signed payload and the desktop peer stand-in from a
// signed desktop release, sending through the verified runtime client. Set side by side, in
// alternation: a plain loopback POST of the same body to the same daemon on a kept-alive
// connection (the daemon refuses it for want of a permit, after reading it whole), and hashing
// the daemon image once (`sha256sum`). Prints the min and median of each and the ratios.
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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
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

// The body the desktop peer stand-in sends with its permit.
constexpr std::string_view kBody = R"({"session":"from the desktop stand-in"})";

// A kept-alive plain HTTP connection to the daemon; one POST of the peer's body at a time.
class PlainPost {
 public:
  PlainPost(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~PlainPost() { ::close(fd_); }

  // Milliseconds from the first byte sent to the whole reply received; the status in `status`.
  double post(int* status) {
    const std::string request = "POST /v1/licence/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nAuthorization: Bearer " + token_ +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody.size()) +
                                "\r\nConnection: keep-alive\r\n\r\n" + std::string(kBody);
    const auto start = Clock::now();
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::exit(1);
    std::string reply;
    std::size_t want = std::string::npos;
    char buffer[4096];
    while (reply.size() < want) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) std::exit(1);
      reply.append(buffer, static_cast<std::size_t>(n));
      const auto end = reply.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        const auto at = reply.find("ontent-Length: ");
        want = end + 4 + (at == std::string::npos ? 0 : std::stoul(reply.substr(at + 15)));
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    *status = std::stoi(reply.substr(9, 3));
    return ms;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_;
  std::string token_;
};

std::string read_token(const fs::path& file) {
  std::string text;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    char buffer[256];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    text.assign(buffer, n);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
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

  const auto port_at = listening.find("127.0.0.1:");
  const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(port_at + 10)));
  PlainPost plain(port, read_token(home / "zelkd.token"));

  // Alternating: one desktop peer run of a few permit rounds (its first round, which warms the
  // caches, is left out), then as many plain POSTs; `rounds` batches of each.
  constexpr int kPerBatch = 3;
  std::vector<double> permit_ms;
  std::vector<double> issue_ms;
  std::vector<double> post_ms;
  std::vector<double> hash_ms;
  int status = 0;
  for (int i = 0; i < 3; ++i) plain.post(&status);
  fx::run_checked({"sha256sum", zelkd.string()});
  for (int batch = 0; batch < rounds; ++batch) {
    auto peer = spawn({desktop.string(), "--socket", generation, "--release", release.dir.string(), "--gui",
                       desktop.string(), "--home", home.string(), "--rounds", std::to_string(kPerBatch + 1),
                       "--timing"});
    int seen = 0;
    for (std::string line = peer.line(); !line.empty(); line = peer.line()) {
      if (!line.starts_with("round_us ")) continue;
      if (line.find("status 200") == std::string::npos) {
        std::fprintf(stderr, "a round failed: %s\n", line.c_str());
        return 1;
      }
      if (seen++ == 0) continue;
      permit_ms.push_back(std::stod(line.substr(9)) / 1000.0);
      issue_ms.push_back(std::stod(line.substr(line.find("permit_us ") + 10)) / 1000.0);
    }
    peer.stop();
    if (seen != kPerBatch + 1) {
      std::fprintf(stderr, "only %d rounds finished\n", seen);
      return 1;
    }
    for (int i = 0; i < kPerBatch; ++i) {
      post_ms.push_back(plain.post(&status));
      if (status != 403) {
        std::fprintf(stderr, "the plain POST was answered %d, not refused for want of a permit\n", status);
        return 1;
      }
    }
    const auto start = Clock::now();
    fx::run_checked({"sha256sum", zelkd.string()});
    hash_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  daemon.stop();

  const auto image = fs::file_size(zelkd);
  std::printf("daemon image: %.1f MiB; %d batches of %d rounds, alternating, warm page cache\n", image / 1048576.0,
              rounds, kPerBatch);
  std::printf("permit request to admitted reply  min %.1f ms  median %.1f ms (window 3000 ms)\n",
              *std::min_element(permit_ms.begin(), permit_ms.end()), median(permit_ms));
  std::printf("  of which the permit's issue      min %.1f ms  median %.1f ms\n",
              *std::min_element(issue_ms.begin(), issue_ms.end()), median(issue_ms));
  std::printf("plain loopback POST, same body     min %.2f ms  median %.2f ms\n",
              *std::min_element(post_ms.begin(), post_ms.end()), median(post_ms));
  std::printf("sha256sum of the daemon image     min %.1f ms  median %.1f ms\n",
              *std::min_element(hash_ms.begin(), hash_ms.end()), median(hash_ms));
  std::printf("ratio permit/plain POST: median %.1f\n", median(permit_ms) / median(post_ms));
  std::printf("ratio permit/sha256sum: median %.2f\n", median(permit_ms) / median(hash_ms));
  if (!keep) fs::remove_all(dir);
  return 0;
}
