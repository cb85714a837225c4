// Runs test code as an unprivileged account against a systemd user manager, on a machine that was
// not booted with systemd and where the tests run as root. Each run forks a child that enters a
// private mount namespace and sets up there, as root:
//   - a tmpfs over /run with /run/user/<uid> (0700, the account's) and a socket at its "bus";
//   - the account's home: a fresh folder of the test bind-mounted over the account's home path;
//   - a tmpfs over /var/lib/systemd holding an empty linger folder, for the linger fixtures;
//   - the user manager: the real `systemd --user` in a delegated cgroup (Manager::Real), or the
//     stand-in of testing/systemd-standin bind-mounted over /usr/bin/systemctl (Manager::StandIn);
// then drops to the account and runs the body. GoogleTest failures in the child become its exit
// status, which the parent reports. Everything the child started is ended before it exits.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zelk::test {

// The unprivileged account the set-up creates once on the machine (no password, no login shell).
struct TestAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;  // the password database's home: the mount point of each run's home
};
const TestAccount& test_account();

enum class Manager { StandIn, Real };

struct RigOptions {
  Manager manager = Manager::StandIn;
  // Run as root inside the namespace once the mounts are in place (linger fixtures, a home whose
  // mode is wrong, …). Gets the source folder of the account's home.
  std::function<void(const std::filesystem::path& home_source)> prepare;
};

// The exit status of a run whose real manager could not be started.
inline constexpr int kNoRealManager = 77;

// Forks, sets up, runs `body` as the account and waits. Returns the child's exit status (0 when
// the body passed, kNoRealManager when Manager::Real could not start).
int run_as_account(const RigOptions& options, const std::function<void()>& body);

// Inside a body: the account's runtime folder, the stand-in's switches and what it recorded.
std::filesystem::path runtime_dir();
void standin_control(const std::string& json);
// One JSON text per recorded run, oldest first.
std::vector<std::string> standin_calls();

}  // namespace zelk::test
