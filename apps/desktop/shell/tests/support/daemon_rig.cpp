#include "support/daemon_rig.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "daemon/paths.hpp"

namespace zelk::desktop::daemon::testing {

namespace fs = std::filesystem;
namespace fx = test::fixtures;

namespace {

// Binds a loopback socket to `port` (0: any) and gives the port it got, or 0; the socket is closed.
std::uint16_t bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::uint16_t got = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    got = ntohs(addr.sin_port);
  }
  ::close(fd);
  return got;
}

// Holds `port` for this process until it ends, by an abstract socket named after it, unless
// another process holds it already. A port is free only for the moment it is checked: two tests
// running side by side (C++ or the window tests' harness, which holds the same names) could
// otherwise pick the same one before either daemon binds it, and one of them would find the
// other's daemon at its port.
bool reserve(std::uint16_t port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "zelk-test-port-" + std::to_string(port);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  // The whole path, zeros after the name, as Node binds an abstract name: the same socket.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open for the life of the process
}

}  // namespace

// Chosen below the kernel's ephemeral range: a port from that range, free when it was chosen, can
// be handed to an outgoing connection of a test running beside this one before the daemon binds
// it, and the daemon then fails to start.
std::uint16_t free_port() {
  constexpr unsigned kLowest = 10000;
  unsigned ephemeral_low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral_low;
  if (ephemeral_low > kLowest + 1000 && ephemeral_low <= 65536) {
    std::random_device random;
    std::uniform_int_distribution<unsigned> pick(kLowest, ephemeral_low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto candidate = static_cast<std::uint16_t>(pick(random));
      if (!reserve(candidate)) continue;
      if (auto port = bind_loopback(candidate)) return port;
    }
  }
  return bind_loopback(0);
}

DaemonRig::DaemonRig(std::string_view name, Options options) : dir_(name) {
  home_ = options.home ? *options.home : dir_ / "home";
  const fs::path xdg = dir_ / "xdg";
  fs::create_directory(xdg);
  ::chmod(xdg.c_str(), 0700);
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  ::unsetenv("ZELKD_STANDIN_CONTROL");
  ::unsetenv("ZELKD_STANDIN_RECORD");
  port_ = free_port();
  ::setenv("ZELKD_PORT", std::to_string(port_).c_str(), 1);
  fs::create_directories(dir_ / "resources" / "runtime");
  payload_root_ = dir_ / "resources" / "runtime" / std::string(kVersion);
  payload_ = fx::build_daemon_payload(payload_root_, fx::daemon_payload_plan(std::string(kVersion)));
  (void)secure_home(home_);

  SupervisorEnv env;
  env.runtime = &runtime_;
  env.clock = &clock_;
  env.resource_folder = [resources = dir_ / "resources"]() -> std::expected<fs::path, std::string> { return resources; };
  env.version = std::string(kVersion);
  env.crash_reports_setting = [on = options.crash_reports]() -> std::optional<bool> { return on; };
  env.daemon_crash_endpoint = options.daemon_crash_endpoint;
  env.report = [this](telemetry::Event event) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(event));
  };
  env.emit = [this](const DaemonStatus& status) {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
  };
  env_ = env;
  connector_ = options.connector;
  supervisor_ = std::make_shared<Supervisor>(home_, settings::HomeSource::Setting, options.connector, std::move(env));
}

std::shared_ptr<Supervisor> DaemonRig::restarted_program() {
  SupervisorEnv env = env_;
  env.emit = [this](const DaemonStatus& status) {
    std::lock_guard lock(mutex_);
    other_statuses_.push_back(status);
  };
  auto other = std::make_shared<Supervisor>(home_, settings::HomeSource::Setting, connector_, std::move(env));
  others_.push_back(other);
  return other;
}

std::vector<DaemonStatus> DaemonRig::other_statuses() const {
  std::lock_guard lock(mutex_);
  return other_statuses_;
}

DaemonRig::~DaemonRig() {
  supervisor_->kill_child_now();
  for (auto& other : others_) other->kill_child_now();
  runtime_.shutdown();
}

DaemonStatus DaemonRig::start() { return start(supervisor_); }
StopOutcome DaemonRig::stop() { return stop(supervisor_); }

DaemonStatus DaemonRig::start(const std::shared_ptr<Supervisor>& supervisor) {
  return runtime_.block_on([](std::shared_ptr<Supervisor> s) -> boost::asio::awaitable<DaemonStatus> {
    auto permit = co_await s->operation_lock().lock();
    co_return co_await s->start();
  }(supervisor));
}

StopOutcome DaemonRig::stop(const std::shared_ptr<Supervisor>& supervisor) {
  return runtime_.block_on([](std::shared_ptr<Supervisor> s) -> boost::asio::awaitable<StopOutcome> {
    co_return co_await s->stop();
  }(supervisor));
}

void DaemonRig::control(const std::string& json_object) {
  // Replaced whole, so a running stand-in that reads it at that moment never sees half a file.
  const fs::path file = home_ / "zelkd-standin-control.json";
  const fs::path part = home_ / "zelkd-standin-control.json.part";
  fx::write_file(part, json_object, 0600);
  fs::rename(part, file);
}

namespace {
std::vector<common::json::Value> json_lines(const fs::path& file) {
  std::vector<common::json::Value> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (auto v = common::json::read_value(line)) out.push_back(*v);
  }
  return out;
}
}  // namespace

std::vector<common::json::Value> DaemonRig::launches() const { return json_lines(home_ / "zelkd-standin-launches.jsonl"); }

std::vector<common::json::Value> DaemonRig::requests() const { return json_lines(home_ / "zelkd-standin-requests.jsonl"); }

std::vector<common::json::Value> DaemonRig::requests_to(std::string_view fragment) const {
  std::vector<common::json::Value> out;
  for (auto& r : requests())
    if (r["path"].get<std::string>().find(fragment) != std::string::npos) out.push_back(r);
  return out;
}

std::vector<DaemonStatus> DaemonRig::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

std::vector<telemetry::Event> DaemonRig::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

void DaemonRig::clear_statuses() {
  std::lock_guard lock(mutex_);
  statuses_.clear();
}

bool DaemonRig::wait_for_status(const std::function<bool(const DaemonStatus&)>& done, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& s : statuses())
      if (done(s)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace zelk::desktop::daemon::testing
