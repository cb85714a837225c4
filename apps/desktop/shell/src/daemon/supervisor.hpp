// The daemon supervisor: the one shared state that knows everything the program knows about the
// background daemon `zelkd` (its data folder, the child this program started, the verified
// runtime connection of a daemon it did not start, the current status and the two counters that
// let callers tell that the daemon they talked to is gone), the trust check, the connection
// handed to every other area, and the operations that start, stop, monitor, watch and re-attach.
//
// Locks: "supervisor state" is held only for short steps and never across a wait; under it the
// "home" read lock and crash reporting's "daemon trail" may be taken, in that order. The
// asynchronous operation lock serialises start, stop, restart and each re-attach attempt and is
// never taken while "supervisor state" is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/proc/process.hpp"
#include "core/proc/tcp_table.hpp"
#include "daemon/child.hpp"
#include "daemon/launch.hpp"
#include "daemon/paths.hpp"
#include "daemon/status.hpp"
#include "settings/data_folder.hpp"
#include "zelk/common/sleep_clock.hpp"
#include "zelk/common/sync.hpp"
#include "zelk/webshell/runtime.hpp"

namespace zelk::desktop::daemon {

inline constexpr std::chrono::seconds HEALTH_WAIT{20};
inline constexpr std::chrono::milliseconds HEALTH_POLL{250};
inline constexpr std::chrono::seconds SLOW_START_POLL{1};
inline constexpr std::chrono::seconds SHUTDOWN_REQUEST_LIMIT{5};
inline constexpr std::chrono::seconds GRACEFUL_EXIT_WAIT{25};
inline constexpr std::chrono::milliseconds GRACEFUL_EXIT_POLL{100};
inline constexpr std::chrono::milliseconds MONITOR_POLL{100};
inline constexpr std::chrono::milliseconds LAST_WORDS_WAIT{250};
inline constexpr std::chrono::seconds WATCH_PERIOD{2};
inline constexpr std::size_t SHUTDOWN_REPLY_BOUND = 4096;
inline constexpr std::string_view HEALTH_PATH = "/v1/health";
inline constexpr std::string_view SHUTDOWN_PATH = "/v1/daemon/shutdown";

// The verified connection to a daemon this program did not start (opened by the runtime client).
class RuntimeConnection {
 public:
  virtual ~RuntimeConnection() = default;
  virtual std::uint32_t pid() const = 0;
  virtual std::string base_url() const = 0;
  virtual std::string version() const = 0;
  virtual std::string instance_identity() const = 0;
  // The connection's last proof passed and its daemon process has not ended. Cheap enough to ask
  // under "supervisor state" at every step of a request: it reads no table and no record. The
  // full proof is the instance check, which the watch loop runs off that lock.
  virtual bool still_proven() const = 0;
  // The daemon process is the same one and the home's instance record is unchanged.
  virtual std::expected<void, std::string> instance_check() const = 0;
  // After a passing recheck, the shared observation of the daemon process (the native peer pairs
  // with exactly that process).
  virtual std::expected<std::shared_ptr<const bridge::proc::ObservedProcess>, std::string> observed_process() const {
    return std::unexpected(std::string("runtime unavailable"));
  }
};

// Opens the verified runtime connection of a data folder (blocking; called on a worker).
class RuntimeConnector {
 public:
  virtual ~RuntimeConnector() = default;
  virtual std::expected<std::shared_ptr<RuntimeConnection>, std::string> connect(
      const std::filesystem::path& home) const = 0;
};

// What the supervisor needs of the program around it; the set-up step fills it, tests replace
// the clock, the folders and the sinks.
struct SupervisorEnv {
  webshell::AsyncRuntime* runtime = nullptr;  // tasks and blocking work
  const common::SleepClock* clock = &common::system_sleep_clock();
  // The installed application's resource folder, or the window shell's error.
  std::function<std::expected<std::filesystem::path, std::string>()> resource_folder;
  std::string version;  // the program's package version
  // The crash-reports setting; nothing when the settings store is not available.
  std::function<std::optional<bool>()> crash_reports_setting;
  std::string daemon_crash_endpoint;
  CrashReporter report;
  // Emits `daemon:status` with the status to every web view.
  std::function<void(const DaemonStatus&)> emit;
};

// The supervised child: what it was started to serve and its process.
struct ChildRecord {
  std::string base_url;
  bridge::proc::SocketAddress address;
  ChildProcess process;
  // Taken the first time the child answers: the child itself, pinned (unreaped, so its pid is
  // nobody else's).
  std::shared_ptr<const bridge::proc::ObservedProcess> observed;
  // Whether the latest proof found the child owning the one listener of its endpoint. Proofs read
  // the machine's TCP tables, so they run on a worker, never under "supervisor state": when the
  // child answers its health check and again on every turn of the watch loop. The trust check
  // reads this answer. `proofs_started` orders them, so an older answer never overwrites a newer.
  bool listener_proven = false;
  std::uint64_t proofs_started = 0;
  std::uint64_t proof_stored = 0;
};

struct Trusted {
  bool managed = false;
};

class Supervisor;

struct SupervisorState {
  DaemonStatus status;
  std::optional<ChildRecord> child;
  std::shared_ptr<RuntimeConnection> runtime_connection;
  std::uint64_t generation = 0;
  // Children ended by a hard kill: a graceful stop waiting for its child to go can tell that the
  // child went because it was killed, not because it shut down.
  std::uint64_t hard_kills = 0;
  std::uint64_t epoch = 0;

  // The trust check (lock held): the live supervised child, last proven to own the listener at
  // exactly this endpoint, that answered with its own pid, or the still proven runtime connection
  // of this endpoint and pid; otherwise a failed "daemon.untrusted" status. It reads no /proc
  // table, so every step of every request may ask it.
  std::variant<Trusted, DaemonStatus> verify_trusted(std::string_view endpoint, std::uint32_t pid);
  // A child record whose process has not ended.
  bool child_alive();
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  Supervisor(std::filesystem::path home, settings::HomeSource source, std::shared_ptr<RuntimeConnector> connector,
             SupervisorEnv env);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  std::filesystem::path home() const;
  settings::HomeSource home_source() const;
  // The data-folder change writes the pair.
  void set_home(std::filesystem::path home, settings::HomeSource source);

  std::expected<DaemonConnection, std::string> connection();
  bool connection_is_current(const DaemonConnection& connection);
  DaemonStatus health();
  // One hold of "supervisor state": the current status with the credential epoch, and whether a
  // child record is present (for the commands that act on the supervised daemon).
  struct Snapshot {
    DaemonStatus status;
    std::uint64_t epoch = 0;
    bool has_child = false;
  };
  Snapshot snapshot();
  // Trust check for the endpoint and the answer's pid; a running status or the failure.
  DaemonStatus set_running(std::string_view endpoint, const Health& health);
  DaemonStatus record_status(DaemonStatus status);
  DaemonStatus publish_status(DaemonStatus status);

  common::AsyncMutex& operation_lock() { return operation_lock_; }

  // With the operation lock held by the caller.
  boost::asio::awaitable<DaemonStatus> start();
  boost::asio::awaitable<StopOutcome> stop();
  boost::asio::awaitable<StopOutcome> stop_supervised();
  void kill_child_now();
  boost::asio::awaitable<std::optional<Health>> probe_health(std::string base_url);
  boost::asio::awaitable<DaemonStatus> wait_for_health(std::string base_url);
  boost::asio::awaitable<std::optional<DaemonStatus>> refresh_runtime();
  // Never returns while the program runs. `after_start` is the follow-up of a re-attach.
  boost::asio::awaitable<void> watch(std::function<boost::asio::awaitable<void>(DaemonStatus)> after_start);

  const SupervisorEnv& env() const { return env_; }

  // The device pin repair's check and step (pin_step.cpp). The refusal text when a daemon this
  // program did not start is running or untrusted, so it must not be stopped here.
  std::optional<std::string> require_own_daemon();
  // Under the operation lock: stops the supervised daemon, runs `write` on the blocking pool while
  // it is down, and starts it again; the failure text of any step, none on success.
  boost::asio::awaitable<std::optional<std::string>> with_daemon_stopped(
      std::function<std::expected<void, std::string>()> write);

  // Runs `fn` on the state with "supervisor state" held, for checks that must see the daemon
  // stay put while they run (the native peer's); `fn` must not wait on the run time.
  template <class Fn>
  decltype(auto) with_state_held(Fn&& fn) {
    return with_state(std::forward<Fn>(fn));
  }
  // Runs `fn` with the current connection (or the refusal to build one) while "supervisor state"
  // stays held, so a caller can compare it and act before the daemon can change.
  template <class Fn>
  decltype(auto) with_connection_held(Fn&& fn) {
    auto guard = state_mutex_.lock();
    const std::expected<DaemonConnection, std::string> current = connection_locked();
    return std::forward<Fn>(fn)(current);
  }

 private:
  template <class Fn>
  decltype(auto) with_state(Fn&& fn) {
    auto guard = state_mutex_.lock();
    return std::forward<Fn>(fn)(state_);
  }
  // Record without the trust check or the "daemon status" line (lock held).
  void store_status_locked(const DaemonStatus& status);
  std::expected<DaemonConnection, std::string> connection_locked();
  void emit(const DaemonStatus& status) const;
  boost::asio::awaitable<void> prove_child(std::string endpoint);
  boost::asio::awaitable<DaemonStatus> running_from(std::string endpoint, Health health);
  DaemonStatus spawn_slow_start_check(std::string base_url, DaemonStatus status);
  boost::asio::awaitable<void> slow_start_check(std::string base_url, std::uint64_t generation);
  boost::asio::awaitable<void> monitor_child(pid_t pid, std::uint64_t generation, std::shared_ptr<LastStderrLine> last);
  boost::asio::awaitable<std::expected<DaemonStatus, LaunchError>> launch(std::string base_url, std::uint16_t port);
  DaemonStatus launch_failed(std::string base_url, const LaunchError& error);
  boost::asio::awaitable<std::expected<std::uint32_t, std::string>> graceful_shutdown(std::string base_url, pid_t pid,
                                                                                        std::uint64_t generation);
  void spawn(boost::asio::awaitable<void> task);

  mutable std::shared_mutex home_mutex_;
  std::filesystem::path home_;
  settings::HomeSource home_source_;
  std::shared_ptr<RuntimeConnector> connector_;
  common::NamedMutex state_mutex_{"supervisor state"};
  SupervisorState state_;
  TokenReader token_reader_;  // under "supervisor state"
  common::AsyncMutex operation_lock_{"supervisor operation"};
  std::atomic<bool> watch_guard_{false};
  SupervisorEnv env_;
};

// The body of a shutdown reply: its `stopping` count, or the failure text.
std::expected<std::uint32_t, std::string> parse_shutdown_reply(unsigned status, std::string_view body);

// A connector for when no verified runtime client can be had: every attempt finds nothing.
std::shared_ptr<RuntimeConnector> unavailable_runtime_connector();

}  // namespace zelk::desktop::daemon
