/*
 * Starts a daemon process for a test and collects what a client needs to reach it. The constructor
 * runs in a fixed order: payload, a set-up run that must finish, the serving child, then a wait
 * for the pid file, from which the port is read. Both runs go through env, so they share one data
 * folder.
 */
#include "support/served_daemon.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "fixtures/daemon_payload.hpp"

namespace zelk::test {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;

ServedDaemon::ServedDaemon(const fs::path& dir) : root_(dir / "payload"), home_(dir / "home"), xdg_(dir / "xdg") {
  fs::create_directory(xdg_);
  fx::build_daemon_payload(root_);
  fx::run_checked(env({(root_ / "zelkd").string(), "--runtime-setup", "--lifecycle", "desktop", "--home",
                       home_.string(), "--quiet"}));
  // Port 0 lets the kernel pick a free port, so the number is known only from the pid file.
  child_.emplace(env({(root_ / "zelkd").string(), "--home", home_.string(), "--port", "0", "--host", "127.0.0.1",
                      "--quiet"}));
  // The pid file is written once the daemon listens and has published itself; a start takes
  // well under a second, the bound only keeps a broken start from hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(home_ / "zelkd.pid") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The wait also ends on the time limit, so the file is tested again.
  if (!fs::exists(home_ / "zelkd.pid")) throw std::runtime_error("the zelkd stand-in did not start");
  auto pid = common::json::read_value(fx::read_file(home_ / "zelkd.pid"));
  if (!pid) throw std::runtime_error("unreadable zelkd.pid");
  port_ = (*pid)["port"].get<std::uint16_t>();
  token_ = fx::read_file(home_ / "zelkd.token");
  // The file's last character is not kept as part of the token.
  token_.pop_back();
}

std::vector<std::string> ServedDaemon::env(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"env", "-u", "ZELKD_STANDIN_CONTROL", "XDG_DATA_HOME=" + xdg_.string()});
  return argv;
}

void ServedDaemon::control(const common::json::Value& switches) const {
  fx::write_file(home_ / "zelkd-standin-control.json", switches.dump(), 0600);
}

}  // namespace zelk::test
