// A supervisor over a private data folder whose installed payload is the zelkd stand-in from a
// signed payload tree, as the daemon supervisor tests need it: the real child, a free port, a
// registry home of its own, the statuses and crash reports the supervisor emits, and the
// stand-in's fault switches and launch record. Every child is killed when the rig goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/supervisor.hpp"
#include "fixtures/daemon_payload.hpp"
#include "fixtures/fixture_dir.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/sleep_clock.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::daemon::testing {

inline constexpr std::string_view kVersion = "0.3.21";

// A loopback port that was free a moment ago, below the kernel's ephemeral range.
std::uint16_t free_port();

class DaemonRig {
 public:
  struct Options {
    std::shared_ptr<RuntimeConnector> connector;
    std::optional<std::filesystem::path> home;  // default: <rig>/home
    bool crash_reports = false;
    // The build's daemon crash-report endpoint.
    std::string daemon_crash_endpoint = "https://0123456789abcdef0123456789abcdef@crash.invalid/3";
  };
  explicit DaemonRig(std::string_view name) : DaemonRig(name, Options{}) {}
  DaemonRig(std::string_view name, Options options);
  ~DaemonRig();

  Supervisor& supervisor() { return *supervisor_; }
  std::shared_ptr<Supervisor> shared() { return supervisor_; }
  common::FastForwardClock& clock() { return clock_; }
  webshell::AsyncRuntime& runtime() { return runtime_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& payload_root() const { return payload_root_; }
  // The signed payload the supervisor launches (its manifest names the version a desktop release
  // must match).
  const test::fixtures::Payload& payload() const { return payload_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The start under the operation lock, and the stop (of this supervisor, or of another one).
  DaemonStatus start();
  StopOutcome stop();
  DaemonStatus start(const std::shared_ptr<Supervisor>& supervisor);
  StopOutcome stop(const std::shared_ptr<Supervisor>& supervisor);
  // A second supervisor over the same data folder and payload, as the program has after a
  // restart; it publishes into `other_statuses`.
  std::shared_ptr<Supervisor> restarted_program();
  std::vector<DaemonStatus> other_statuses() const;
  // The stand-in's switches for its next start (written to its control file in the home).
  void control(const std::string& json_object);
  // Every line the stand-in appended to its launch record.
  std::vector<common::json::Value> launches() const;
  // The requests the stand-in recorded (one JSON object each), in arrival order, and those whose
  // path contains `fragment`.
  std::vector<common::json::Value> requests() const;
  std::vector<common::json::Value> requests_to(std::string_view fragment) const;
  std::vector<DaemonStatus> statuses() const;
  std::vector<telemetry::Event> reports() const;
  // Waits (real time) until a published status satisfies `done`.
  bool wait_for_status(const std::function<bool(const DaemonStatus&)>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void clear_statuses();

 private:
  test::fixtures::FixtureDir dir_;
  std::filesystem::path home_;
  std::filesystem::path payload_root_;
  test::fixtures::Payload payload_;
  std::uint16_t port_ = 0;
  common::FastForwardClock clock_{1};
  webshell::AsyncRuntime runtime_{2, 2};
  mutable std::mutex mutex_;
  std::vector<DaemonStatus> statuses_;
  std::vector<DaemonStatus> other_statuses_;
  SupervisorEnv env_;
  std::shared_ptr<RuntimeConnector> connector_;
  std::vector<std::shared_ptr<Supervisor>> others_;
  std::vector<telemetry::Event> reports_;
  std::shared_ptr<Supervisor> supervisor_;
};

}  // namespace zelk::desktop::daemon::testing
